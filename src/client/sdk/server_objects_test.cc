/*
 * Checks ServerObjects parsing of every attribute kind, rejection of wrong kinds, independence of
 * copies, and the fixed key order of ToJSON together with a round trip.
 */
#include "client/sdk/server_objects.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kx::client::sdk {
namespace {

// Unknown top-level keys such as "extra" are dropped, and lists that are missing come back empty.
TEST(ServerObjects, ParsesAnyAttributeKindAndIgnoresUnknownKeys) {
  auto so = ServerObjects::Parse(R"({
    "users":[{"id":"u1","attributes":{"name":"ann","uid":1001,"admin":true,"g":["a"],"o":{"x":1},"n":null}}],
    "groups":[{"id":"g1","attributes":{"unix_gid":1001}},{"id":"g2","attributes":{}}],
    "options":{"k":"v"},"extra":42})");
  ASSERT_TRUE(so) << so.error().Message();
  ASSERT_EQ(so->Users.size(), 1u);
  EXPECT_EQ(so->Users[0].Attributes.at("name"), "ann");
  EXPECT_TRUE(so->Users[0].Attributes.at("n").json().is_null());
  EXPECT_TRUE(so->Trusts.empty());
  EXPECT_TRUE(so->Entitlements.empty());
  EXPECT_EQ(so->Options.at("k"), "v");
  EXPECT_EQ(so->Groups[0].GetGid(), std::make_pair(std::string("1001"), true));
  // A group with no unix_gid reports an empty text and false.
  EXPECT_EQ(so->Groups[1].GetGid(), std::make_pair(std::string(), false));
}

TEST(ServerObjects, RejectsWrongKinds) {
  // The cases are a non-text option, a numeric id, groups as an object, truncated JSON and empty
  // text, and each must fail.
  for (const char* doc : {R"({"options":{"k":1}})", R"({"users":[{"id":7}]})", R"({"groups":{}})", "[", ""}) {
    EXPECT_FALSE(ServerObjects::Parse(doc)) << doc;
  }
}

TEST(ServerObjects, CopyIsIndependentAndFillsAbsentMaps) {
  auto so = ServerObjects::Parse(R"({"users":[{"id":"u1","attributes":{"a":"1"}}]})");
  ASSERT_TRUE(so);
  ServerObjects c = so->Copy();
  // Writing into the copy's attribute map, both replacing and adding entries, must leave the
  // parsed original unchanged.
  c.Users[0].Attributes["a"] = "2";
  c.Users[0].Attributes["b"] = "3";
  EXPECT_EQ(so->Users[0].Attributes.at("a"), "1");
  EXPECT_EQ(so->Users[0].Attributes.size(), 1u);
  EXPECT_TRUE(c.Options.empty());
}

TEST(ServerObjects, WritesKeysInDocumentOrderAndRoundTrips) {
  ServerObjects so;
  // nlohmann's get converts a JSON object into the Attributes map.
  so.Users.push_back({"u1", nlohmann::json{{"name", "ann"}}.get<Attributes>()});
  so.Options["o"] = "v";
  std::string j = so.ToJSON();
  EXPECT_EQ(j, R"({"users":[{"id":"u1","attributes":{"name":"ann"}}],"groups":[],"trusts":[],)"
               R"("options":{"o":"v"},"entitlements":[]})");
  auto back = ServerObjects::Parse(j);
  ASSERT_TRUE(back);
  // Parsing the written text and writing it again must give the identical text.
  EXPECT_EQ(back->ToJSON(), j);
}

}  // namespace
}  // namespace kx::client::sdk
