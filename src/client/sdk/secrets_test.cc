// Name resolution and the secrets operations against scripted answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/sdk/paging.h"
#include "client/sdk/user_test_fixture.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"

namespace kx::client::sdk {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using ResolveTest = UserEndpointTest;

// A default answer with no Cache-Control header must come back cacheable with a max age of 300.
// "no-store" must turn caching off. A 404 must map to the not-implemented error with its fixed
// message, while a 500 must stay an ordinary failure.
TEST_F(ResolveTest, ServersCachingAndNotImplemented) {
  Script({{200, R"({"results":[{"name":"web","servers":[{"id":"s1","hostname":"web","labels":{"env":"prod"}}],
             "user_access_methods":[{"identity":"root","access_credential":"encrypted-ssh-password"}]}]})"}});
  // With false as the third argument, include_user_access_methods is left out of the body entirely
  // (checked below). The call with true sends it as true.
  auto r = client->Resolve(Context::Background(), {"web", "db"}, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->cache.cacheable);
  EXPECT_EQ(r->cache.max_age, 300);
  ASSERT_EQ(r->results.size(), 1u);
  ASSERT_EQ(r->results[0].Servers.size(), 1u);
  // The server is taken by value, and the dotted path "labels.env" must reach the nested label
  // value.
  const Server copy = r->results[0].Servers[0];
  EXPECT_EQ(copy.Get("labels.env"), "prod");
  EXPECT_EQ(r->results[0].UserAccessMethods[0].AccessCredential.value, "encrypted-ssh-password");
  auto body = json::parse(server.Requests().back().body);
  EXPECT_EQ(server.Requests().back().path, "/v1/resolve");
  EXPECT_FALSE(body.contains("include_user_access_methods"));
  EXPECT_EQ(body["names"], json::parse(R"(["web","db"])"));
  // The request must advertise every released client feature; only the count is compared.
  EXPECT_EQ(body["client_features"].size(), AllReleasedClientFeatures().size());

  Script({{200, R"({"results":[]})", {{"Cache-Control", "no-store"}}}});
  r = client->Resolve(Context::Background(), {"web"}, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->cache.cacheable);
  EXPECT_EQ(json::parse(server.Requests().back().body)["include_user_access_methods"], true);

  Script({{404, R"({"type":"not_found","code":404,"message":"nope"})"}});
  r = client->Resolve(Context::Background(), {"web"}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrResolveNotImplemented));
  EXPECT_EQ(r.error().Message(), "server resolution API not implemented by this platform");
  Script({{500, R"({"type":"internal","code":500,"message":"boom"})"}});
  r = client->Resolve(Context::Background(), {"web"}, false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrResolveNotImplemented));
}

// Database resolution shares the /v1/resolve path and is told apart by resource_type "database".
// It always asks for access methods and carries the bearer token.
TEST_F(ResolveTest, DatabasesThroughTheRestClient) {
  // A max-age directive must set max_age, so 60 here rather than the default.
  Script({{200, R"({"results":[{"name":"db1","servers":[]}]})", {{"Cache-Control", "max-age=60"}}}});
  auto r = client->ResolveDB(Context::Background(), {"db1"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->cache.max_age, 60);
  ASSERT_EQ(r->answer.GetResults().size(), 1u);
  auto req = server.Requests().back();
  EXPECT_EQ(req.path, "/v1/resolve");
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer t");
  auto body = json::parse(req.body);
  EXPECT_EQ(body["resource_type"], "database");
  EXPECT_EQ(body["include_user_access_methods"], true);
}

// Each identifier kind must marshal to exact JSON. Unset names are still sent as empty text:
// by_name's empty ProjectName gives {"name":"","type":"project"}, and secret_by_name, which sets
// no resource group, sends "" for it.
TEST(SecretIdentifiers, ResolveRequests) {
  IDBasedSecretIdentifier by_id;
  by_id.ResourceGroupName = "rg";
  by_id.ProjectName = "p";
  by_id.SecretID = "s1";
  NameBasedSecretFolderIdentifier by_name;
  by_name.ResourceGroupName = "rg";
  by_name.ProjectName = "";
  by_name.SecretFolderName = "f";
  NameBasedSecretIdentifier secret_by_name;
  secret_by_name.ParentFolderPath = "/a/b";
  secret_by_name.SecretName = "db";
  struct Case {
    const ResolvableSecretOrFolder* id;
    std::string want;
  };
  const Case cases[] = {
      {&by_id, R"({"id":"s1","project":{"name":"p","type":"project"},"resource_group":{"name":"rg","type":"resource_group"}})"},
      {&by_name, R"({"parent_folder_path":"","project":{"name":"","type":"project"},"resource_group":{"name":"rg","type":"resource_group"},"secret_folder_name":"f"})"},
      {&secret_by_name, R"({"parent_folder_path":"/a/b","project":{"name":"","type":"project"},"resource_group":{"name":"","type":"resource_group"},"secret_name":"db"})"},
  };
  for (const auto& c : cases) {
    auto req = c.id->ToResolveRequest();
    // Only the first case reads by_id, and it is changed after its request was built. The expected
    // "s1" shows the request does not read the identifier again later.
    by_id.SecretID = "changed";  // the request holds its own copy
    // Parsed JSON is compared, so key order and spacing in the expected text do not matter.
    EXPECT_EQ(json::parse(*req.MarshalJSON()), json::parse(c.want));
  }
}

// Answers of the resolution request.
const std::string kResolvedSecret =
    R"({"id":"s1","name":"db","description":null,"path":[{"id":"root","name":"/"},{"id":"f1","name":"app"}],
        "resource_group":{"id":"rg1","name":"rg"},"project":{"id":"p1","name":"p"}})";
// The ids rg1 and p1 of this folder answer are what the items and secrets paths in later tests are
// built from.
const std::string kResolvedFolder = R"({"id":"f1","name":"app","resource_group":{"id":"rg1"},"project":{"id":"p1"}})";
// Built from the team acme and the ids rg1, p1 and s1 in kResolvedSecret.
const std::string kSecretPath = "/v1/teams/acme/resource_groups/rg1/projects/p1/secrets/s1";

// Each test gets a fresh RSA key as the vault key. jwks is its public key set, scripted as the
// answer to the vault key request, and Open decrypts sealed values with the private half.
class SecretsTest : public UserEndpointTest {
 protected:
  void SetUp() override {
    UserEndpointTest::SetUp();
    auto k = jose::Jwk::Generate("RSA", "2048");
    ASSERT_TRUE(k);
    // alg and kid are set before the copy and before Public(), so both the private copy and the
    // published set carry them.
    k->set_alg("RSA-OAEP-256");
    k->set_kid("v1");
    vault = std::make_unique<jose::Jwk>(*k);
    jwks = jose::JwkSet{{*k->Public()}}.ToJSON();
  }
  NameBasedSecretIdentifier Secret() {
    NameBasedSecretIdentifier s;
    s.ResourceGroupName = "rg";
    s.ProjectName = "p";
    s.ParentFolderPath = "/app";
    s.SecretName = "db";
    return s;
  }
  IDBasedSecretFolderIdentifier Folder() {
    IDBasedSecretFolderIdentifier f;
    f.SecretFolderID = "f1";
    return f;
  }
  // A failed parse or decryption comes back as its message in angle brackets, so a bad JWE shows
  // as a mismatching string instead of stopping the test.
  std::string Open(const std::string& jwe) {
    auto parsed = jose::Parse(jwe);
    if (!parsed) return "<" + parsed.error().Message() + ">";
    auto plain = jose::Decrypt(*parsed, *vault);
    return plain ? *plain : "<" + plain.error().Message() + ">";
  }
  std::unique_ptr<jose::Jwk> vault;
  std::string jwks;
};

// DescribeSecret first resolves the name through resolve_secret and then fetches by id. On
// success, resolved is empty and access_needed is false. A 403 on DeleteSecret is not an error: it
// sets access_needed, counts the access methods listed in the body, and keeps the resolved secret.
TEST_F(SecretsTest, DescribeAndTheAccessOutcome) {
  Script({{200, kResolvedSecret}, {200, R"({"id":"s1","name":"db"})"}});
  auto got = client->DescribeSecret(Context::Background(), Secret());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->value);
  EXPECT_EQ(got->value->Name, "db");
  EXPECT_FALSE(got->resolved);
  EXPECT_FALSE(got->access_needed);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/teams/acme/resolve_secret");
  EXPECT_EQ(json::parse(reqs[0].body)["secret_name"], "db");
  EXPECT_EQ(reqs[1].path, kSecretPath);

  // A body without "list" and a body with an empty list both give zero methods; one listed
  // identity gives one.
  for (const auto& [body, n] : std::vector<std::pair<std::string, size_t>>{
           {"{}", 0}, {R"({"list":[]})", 0}, {R"({"list":[{"identity":"alice","rule_ids":["r1"]}]})", 1}}) {
    SCOPED_TRACE(body);
    Script({{200, kResolvedSecret}, {403, body}});
    auto denied = client->DeleteSecret(Context::Background(), Secret());
    ASSERT_TRUE(denied) << denied.error().Message();
    EXPECT_TRUE(denied->access_needed);
    EXPECT_EQ(denied->access_methods.size(), n);
    ASSERT_TRUE(denied->resolved);
    EXPECT_EQ(denied->resolved->Id, "s1");
  }
  // Resolution itself knows no access outcome; neither does an unreadable 403.
  Script({{403, "{}"}});
  // Here the 403 answers the resolution request itself.
  EXPECT_FALSE(client->DescribeSecretFolder(Context::Background(), Folder()));
  Script({{200, kResolvedFolder}, {403, "not json"}});
  // The resolution succeeds, but the 403 body is not JSON, so no access outcome can be built.
  EXPECT_FALSE(client->DescribeSecretFolder(Context::Background(), Folder()));
}

// The three optional parts of an update are the new name, the description and the values.
TEST_F(SecretsTest, UpdateSendsResolvedValuesAndSealsAlways) {
  // A rename: no values, the resolved description (null) as "", the parent
  // from the path; the vault key set is still fetched.
  size_t before = server.Requests().size();
  Script({{200, kResolvedSecret}, {200, jwks}, {200, R"({"id":"s1","name":"db2"})"}});
  auto got = client->UpdateSecret(Context::Background(), Secret(), "db2", std::nullopt, std::nullopt);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->resolved);
  auto reqs = RequestsSince(before);
  ASSERT_EQ(reqs.size(), 3u);
  // The vault key set is fetched between the resolution and the write, even though nothing is
  // sealed in this call.
  EXPECT_EQ(reqs[1].path, "/v1/teams/acme/vault/jwks.json");
  EXPECT_EQ(reqs[2].method, "PUT");
  // With no values, secret_jwe is "". The null resolved description becomes "", and
  // parent_folder_id is the id of the last path entry, "f1".
  EXPECT_EQ(json::parse(reqs[2].body),
            json::parse(R"({"name":"db2","secret_jwe":"","description":"","parent_folder_id":"f1"})"));

  // An empty map is given values: "{}" sealed to the vault key.
  before = server.Requests().size();
  Script({{200, kResolvedSecret}, {200, jwks}, {200, R"({"id":"s1","name":"db"})"}});
  // An empty name keeps the resolved name "db". An empty SecretValues still counts as values and
  // is sealed as "{}".
  ASSERT_TRUE(client->UpdateSecret(Context::Background(), Secret(), "", "new text", SecretValues{}));
  reqs = RequestsSince(before);
  json body = json::parse(reqs.back().body);
  EXPECT_EQ(body["name"], "db");
  EXPECT_EQ(body["description"], "new text");
  EXPECT_EQ(Open(body["secret_jwe"]), "{}");

  // A vault that can't be read fails even a rename; an empty one doesn't.
  Script({{200, kResolvedSecret}, {500, R"({"message":"vault down"})"}});
  // A 500 on the key set fails the update even though there is nothing to seal.
  EXPECT_FALSE(client->UpdateSecret(Context::Background(), Secret(), "db2", std::nullopt, std::nullopt));
  Script({{200, kResolvedSecret}, {200, R"({"keys":[]})"}, {200, R"({"id":"s1","name":"db2"})"}});
  // An empty key set is accepted when no values are given.
  EXPECT_TRUE(client->UpdateSecret(Context::Background(), Secret(), "db2", std::nullopt, std::nullopt));
  before = server.Requests().size();
  Script({{200, kResolvedSecret}, {200, R"({"keys":[]})"}});
  // With values and an empty key set, the update fails after two requests, so the PUT is never
  // sent.
  EXPECT_FALSE(client->UpdateSecret(Context::Background(), Secret(), "", std::nullopt, SecretValues{{"a", "b"}}));
  EXPECT_EQ(RequestsSince(before).size(), 2u);  // nothing written

  // A resolved secret with an empty path has no parent folder id, so the update fails after the
  // key set fetch with a message naming the parent folder.
  Script({{200, R"({"id":"s1","name":"db","path":[]})"}, {200, jwks}});
  auto no_path = client->UpdateSecret(Context::Background(), Secret(), "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(no_path);
  EXPECT_THAT(no_path.error().Message(), HasSubstr("parent folder"));
}

// Creation resolves the folder, fetches the key set and posts to the secrets path of the folder's
// project. Values given as z then a must be sealed with sorted keys.
TEST_F(SecretsTest, CreateSealsSortedValues) {
  size_t before = server.Requests().size();
  Script({{200, kResolvedFolder}, {200, jwks}, {200, R"({"id":"s9","name":"n"})"}});
  auto got = client->CreateSecret(Context::Background(), Folder(), "n", "", SecretValues{{"z", "1"}, {"a", "2"}});
  ASSERT_TRUE(got) << got.error().Message();
  auto reqs = RequestsSince(before);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/v1/teams/acme/resource_groups/rg1/projects/p1/secrets");
  json body = json::parse(reqs[2].body);
  EXPECT_EQ(body["description"], "");
  EXPECT_EQ(body["parent_folder_id"], "f1");
  EXPECT_EQ(Open(body["secret_jwe"]), R"({"a":"2","z":"1"})");

  before = server.Requests().size();
  // An empty key set fails a create even with an empty map, since SecretValues{} is still sealed;
  // no POST follows.
  Script({{200, kResolvedFolder}, {200, R"({"keys":[]})"}});
  EXPECT_FALSE(client->CreateSecret(Context::Background(), Folder(), "n", "", SecretValues{}));
  EXPECT_EQ(RequestsSince(before).size(), 2u);
}

// With no key given, RevealSecret makes its own key pair. It sends only the public half with alg
// RSA-OAEP-256, so the same modulus n and no "d", and returns the private key so the caller can
// open secret_jwe.
TEST_F(SecretsTest, RevealKeys) {
  size_t before = server.Requests().size();
  Script({{200, kResolvedSecret}, {200, R"({"id":"s1","name":"db","secret_jwe":"x.y.z"})"}});
  auto got = client->RevealSecret(Context::Background(), Secret(), nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->private_key);
  EXPECT_EQ(got->value->SecretJwe, "x.y.z");
  json key = json::parse(RequestsSince(before).back().body)["public_key"];
  EXPECT_EQ(key["alg"], "RSA-OAEP-256");
  EXPECT_EQ(key["n"], json::parse(got->private_key->ToJSON())["n"]);
  EXPECT_FALSE(key.contains("d"));

  auto mine = jose::Jwk::Generate("RSA", "2048");
  mine->set_alg("RSA-OAEP-256");
  Script({{200, kResolvedSecret}, {200, R"({"id":"s1","name":"db","secret_jwe":"x.y.z"})"}});
  // When the caller supplies a public key, no private key is returned.
  got = client->RevealSecret(Context::Background(), Secret(), std::make_shared<const jose::Jwk>(*mine->Public()));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->private_key);

  // Public() is taken after this change, so the key sent carries RS256. It is refused before the
  // reveal request, leaving only the resolution.
  mine->set_alg("RS256");
  before = server.Requests().size();
  Script({{200, kResolvedSecret}});
  EXPECT_FALSE(client->RevealSecret(Context::Background(), Secret(), std::make_shared<const jose::Jwk>(*mine->Public())));
  EXPECT_EQ(RequestsSince(before).size(), 1u);  // the resolution only
}

// Next pages follow the Link header. The first page request has no query, the percent-encoded
// offset tok%2B1 must arrive decoded as tok+1, and a next link with an empty query ends the
// listing.
TEST_F(SecretsTest, ListingsFollowOffsets) {
  const std::string items = "/v1/teams/acme/resource_groups/rg1/projects/p1/secret_folders/f1/items";
  size_t before = server.Requests().size();
  Script({{200, kResolvedFolder},
          {200, R"({"list":[{"id":"a","name":"a","type":"folder"}]})", {{"Link", Link(items + "?offset=tok%2B1")}}},
          {200, R"({"list":[{"id":"b","name":"b","type":"key_value_secret"}]})", {{"Link", Link(items + "?")}}}});
  auto got = client->ListSecretFolderItems(Context::Background(), Folder());
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const auto& i : *got->value) ids.push_back(i.Id);
  EXPECT_THAT(ids, ElementsAre("a", "b"));
  auto reqs = RequestsSince(before);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, items);
  EXPECT_EQ(reqs[2].get_param_value("offset"), "tok+1") << reqs[2].target;

  Script({{200, R"({"list":[{"id":"t","name":"t","type":"folder"}]})",
           {{"Link", Link("/v1/teams/acme/secrets?offset=1&offset=2")}}}});
  auto top = client->ListTopLevelSecretFoldersForUser(Context::Background());
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Message(), "invalid offset");

  // A 403 on a later page gives the access outcome and drops what came before.
  Script({{200, kResolvedFolder},
          {200, R"({"list":[{"id":"a","name":"a","type":"folder"}]})", {{"Link", Link(items + "?offset=2")}}},
          {403, R"({"list":[{"identity":"x"}]})"}});
  got = client->ListSecretFolderItems(Context::Background(), Folder());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->access_needed);
  // The folder answer from the first page is dropped, so value is empty.
  EXPECT_FALSE(got->value);
}

// The secrets listings keep to the same rules for next links as the searches.
TEST_F(SecretsTest, ListingsRefuseUnsafeNextLinks) {
  // An absolute next link naming localhost and the test server's port must still be refused as
  // leaving the listing's origin, and it is never requested.
  const std::string other = "<http://localhost:" + std::to_string(server.port()) + "/v1/teams/acme/secrets?offset=2>; rel=\"next\"";
  size_t before = server.Requests().size();
  Script({{200, R"({"list":[{"id":"t","name":"t","type":"folder"}]})", {{"Link", other}}}});
  auto top = client->ListTopLevelSecretFoldersForUser(Context::Background());
  ASSERT_FALSE(top);
  EXPECT_TRUE(Is(top.error(), kErrNextPageRefused));
  EXPECT_THAT(top.error().Message(), HasSubstr("leaves the listing's origin"));
  EXPECT_EQ(RequestsSince(before).size(), 1u);

  const std::string items = "/v1/teams/acme/resource_groups/rg1/projects/p1/secret_folders/f1/items";
  before = server.Requests().size();
  // Three requests are counted, yet the listing fails with "was followed before". A next link
  // already followed stops the listing with an error instead of being fetched again.
  Script({{200, kResolvedFolder},
          {200, R"({"list":[{"id":"a","name":"a","type":"folder"}]})", {{"Link", Link(items + "?offset=2")}}}});
  auto got = client->ListSecretFolderItems(Context::Background(), Folder());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("was followed before"));
  EXPECT_EQ(RequestsSince(before).size(), 3u);  // the resolution and two pages
}

}  // namespace
}  // namespace kx::client::sdk
