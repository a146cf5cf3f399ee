/*
 * Table-driven tests for the models readers and helpers. Show turns each kind of Result into an
 * "ok <value>" or "error <message>" string, so reads of strings, bools, lists and statuses can
 * share one table of expected text. Every case also compares the attribute map before and after
 * the read to prove that readers leave it unchanged. Separate tests cover the other record kinds,
 * the setters, the option flags, the merge of admin attributes, entitlements equality and JSON,
 * and the event texts.
 */
#include "osedit/models/models.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kx::osedit::models {
namespace {

using nlohmann::json;

// Converts a JSON object literal to Attributes through nlohmann's get, which relies on a
// conversion defined for that type.
Attributes Attrs(const json& obj) { return obj.get<Attributes>(); }

// "ok <value>" or "error <message>", so one table holds every accessor.
std::string Show(const Result<std::string>& r) {
  return r ? "ok " + *r : "error " + r.error().Message();
}
std::string Show(const Result<bool>& r) {
  return r ? std::string("ok ") + (*r ? "true" : "false") : "error " + r.error().Message();
}
std::string Show(const Result<std::vector<std::string>>& r) {
  if (!r) return "error " + r.error().Message();
  std::string s = "ok [";
  for (size_t i = 0; i < r->size(); ++i) s += (i ? "," : "") + (*r)[i];
  return s + "]";
}
// The constraint limits this template to enums so the string, bool and list overloads above are
// not shadowed; the text comes from the String overload for the status enum.
template <typename S>
std::string Show(const Result<S>& r)
  requires std::is_enum_v<S>
{
  return r ? "ok " + std::string(String(*r)) : "error " + r.error().Message();
}

TEST(ModelsTest, Accessors) {
  struct Case {
    const char* name;
    json attrs;
    std::function<std::string(const Attributes&)> read;
    std::string want;
  };
  // Wraps an accessor into a Case::read; User{a} copies the map into a temporary, and Show formats
  // the accessor's Result.
  auto user = [](auto f) { return [f](const Attributes& a) { return Show(f(User{a})); }; };
  auto group = [](auto f) { return [f](const Attributes& a) { return Show(f(Group{a})); }; };
  auto name = user([](const User& u) { return u.WindowsUserName(); });
  auto status = user([](const User& u) { return u.UserStatus(); });
  auto as_group = user([](const User& u) { return u.GroupStatus(); });
  auto revoke = user([](const User& u) { return u.RevokeSessions(); });
  // UserOnDemandPeriod returns a plain integer, so its expected values carry no "ok" prefix.
  auto period = [](const Attributes& a) { return std::to_string(User{a}.UserOnDemandPeriod()); };
  auto uid = user([](const User& u) { return u.UnixUID(); });
  auto extra = user([](const User& u) { return u.AuthorizedPrincipals("base"); });
  auto members = group([](const Group& g) { return g.GroupMembers(); });
  auto gstatus = group([](const Group& g) { return g.GroupStatus(); });
  auto builtin = group([](const Group& g) { return g.LocalValueWindowsGroupBuiltin(); });

  const Case cases[] = {
      {"name missing", json::object(), name, "error user: windows_user_name is empty"},
      {"name empty", {{"windows_user_name", ""}}, name, "error user: windows_user_name is empty"},
      {"name number", {{"windows_user_name", 5}}, name,
       "error user: windows_user_name is not a string (number)"},
      {"name float", {{"windows_user_name", 5.5}}, name,
       "error user: windows_user_name is not a string (number)"},
      {"name", {{"windows_user_name", "alice"}}, name, "ok alice"},
      {"status lower case", {{"user_status", "active"}}, status,
       "error user: user_status status is unknown: active"},
      {"status missing", json::object(), status, "error user: user_status status is unknown: "},
      {"status null", {{"user_status", nullptr}}, status,
       "error user: user_status is not a string (null)"},
      {"status revoked", {{"user_status", "ACCESS_REVOKED"}}, status, "ok ACCESS_REVOKED"},
      {"user status as group status", {{"user_status", "DISABLED"}}, as_group, "ok DISABLED"},
      {"unknown user status as group status", {{"user_status", "gone\n"}}, as_group,
       "error could not retrieve group status from user status \"gone\\n\""},
      {"revoke missing", json::object(), revoke, "ok false"},
      {"revoke as text", {{"revoke_sessions", "true"}}, revoke,
       "error user: revoke_sessions is not a bool (string)"},
      {"revoke null", {{"revoke_sessions", nullptr}}, revoke,
       "error user: revoke_sessions is not a bool (null)"},
      {"revoke", {{"revoke_sessions", true}}, revoke, "ok true"},
      {"period fraction", {{"user_on_demand_period", 3600.9}}, period, "3600"},
      {"period negative fraction", {{"user_on_demand_period", -5.5}}, period, "-5"},
      {"period as text", {{"user_on_demand_period", "3600"}}, period, "0"},
      {"period huge", {{"user_on_demand_period", 1e30}}, period, "0"},
      {"period above int64", {{"user_on_demand_period", 18446744073709551615u}}, period, "0"},
      {"period int64 max", {{"user_on_demand_period", INT64_MAX}}, period,
       std::to_string(INT64_MAX)},
      {"period missing", json::object(), period, "0"},
      {"uid", {{"unix_uid", 1001}}, uid, "ok 1001"},
      {"uid as double", {{"unix_uid", 1001.0}}, uid, "ok 1001"},
      {"uid fraction", {{"unix_uid", 1001.7}}, uid, "ok 1001"},
      {"uid huge", {{"unix_uid", 1e30}}, uid, "error user: unix_uid is not a numeric ID (number)"},
      {"uid as text", {{"unix_uid", "1001"}}, uid,
       "error user: unix_uid is not a numeric ID (string)"},
      {"uid missing", json::object(), uid, "error user: unix_uid is empty"},
      {"principals", {{"additional_authorized_principals", {"a", "b"}}}, extra, "ok [base,a,b]"},
      {"principals missing", json::object(), extra, "ok [base]"},
      {"principals bad element", {{"additional_authorized_principals", {"a", true}}}, extra,
       "error user: additional_authorized_principals[1] is not a string (boolean)"},
      {"members null", {{"group_members", nullptr}}, members, "ok []"},
      {"members", {{"group_members", {"u1", "u2"}}}, members, "ok [u1,u2]"},
      {"members holding a number", {{"group_members", {"u1", 7}}}, members,
       "error group: group_members[1] is not a string (number)"},
      {"members missing", json::object(), members, "error group: group_members is empty"},
      {"members object", {{"group_members", {{"u1", 1}}}}, members,
       "error group: group_members is not an array (object)"},
      {"group status", {{"group_status", "DELETED"}}, gstatus, "ok DELETED"},
      {"group status unknown", {{"group_status", "Deleted"}}, gstatus,
       "error group: group_status status is unknown: Deleted"},
      {"builtin missing", json::object(), builtin, "ok false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attributes a = Attrs(c.attrs);
    // The copy taken before the read is compared afterwards, so any reader that writes into the
    // map fails here.
    Attributes before = a;
    EXPECT_EQ(c.read(a), c.want);
    EXPECT_EQ(a, before);
  }
}

TEST(ModelsTest, OtherKindsNameThemselves) {
  // ca_type is absent, so it reads as empty; ssh_public_key holds a number, so the message names
  // that JSON type.
  Trust t{Attrs({{"ssh_public_key", 1}})};
  EXPECT_EQ(t.CAType().error().Message(), "trust: ca_type is empty");
  EXPECT_EQ(t.SSHPublicKey().error().Message(), "trust: ssh_public_key is not a string (number)");
  Entitlement e{Attrs({{"ent_type", "admin"}})};
  EXPECT_EQ(*e.EntType(), "admin");
}

TEST(ModelsTest, Setters) {
  User u;
  u.SetUserStatus(UserStatus::kDeleted);
  // The stored value is the status text, and reading it back gives the same enumerator.
  EXPECT_EQ(u.attrs.at("user_status"), "DELETED");
  EXPECT_EQ(*u.UserStatus(), UserStatus::kDeleted);
  u.SetAdditionalAuthorizedPrincipals({"p1"});
  EXPECT_EQ(*u.AuthorizedPrincipals("b"), (std::vector<std::string>{"b", "p1"}));
  auto pw = u.GeneratePassword();
  ASSERT_TRUE(pw) << pw.error().Message();
  // Only the length is checked, since the content is random.
  EXPECT_EQ(pw->size(), 64u);
}

TEST(ModelsTest, Options) {
  struct Case {
    std::map<std::string, std::string> values;
    bool principals, forward;
  };
  const Case cases[] = {
      {{}, false, false},
      {{{"authorized_principals.enable", "yes"}, {"forward_client_trust.enable", "ask"}}, true, true},
      {{{"authorized_principals.enable", "Yes"}, {"forward_client_trust.enable", "always"}}, false,
       true},
      {{{"forward_client_trust.enable", "never"}}, false, false},
  };
  for (const auto& c : cases) {
    Option o{c.values};
    EXPECT_EQ(o.AuthorizedPrincipalsEnabled(), c.principals);
    EXPECT_EQ(o.ForwardClientTrustEnabled(), c.forward);
  }
}

TEST(ModelsTest, UnionAccessAttribute) {
  // Named locals, so the cases can pass their addresses as the JSON pointers; null is a JSON null,
  // unlike a nullptr pointer.
  const json t = true, f = false, text = "true", null = nullptr;
  struct Case {
    std::string_view name;
    const json* older;
    const json* newer;
    std::string want;
  };
  const Case cases[] = {
      {"windows_admin", &t, &f, "ok true"},
      {"windows_admin", &f, &f, "ok false"},
      {"unix_admin", &f, &t, "ok true"},
      {"windows_admin", nullptr, &t, "error expecting a boolean value for \"windows_admin\" attribute"},
      {"windows_admin", &t, &null, "error expecting a boolean value for \"windows_admin\" attribute"},
      {"unix_admin", &text, &t, "error expecting a boolean value for \"unix_admin\" attribute"},
      {"admin", &t, &t, "error unknown access attribute: \"admin\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(UnionAccessAttribute(c.name, c.older, c.newer)), c.want) << c.name;
  }
}

TEST(ModelsTest, Entitlements) {
  // Aggregate order is HashValue, then Admin.
  LmxEntitlements a{"h1", true}, b{"h1", false}, c{"h2", true};
  EXPECT_TRUE(Equals(a, b));  // the admin flag does not count
  EXPECT_FALSE(Equals(a, c));
  EXPECT_TRUE(Equals(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equals(a, std::nullopt));
  EXPECT_FALSE(Equals(std::nullopt, a));

  EXPECT_EQ(a.ToJSON(), R"({"hash_value":"h1","admin":true})");
  // Keys in either order parse, and the serialized form is fixed as hash_value then admin.
  auto back = LmxEntitlements::Parse(R"({"admin":true,"hash_value":"h1"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HashValue, "h1");
  EXPECT_TRUE(back->Admin);
  EXPECT_EQ(LmxEntitlements::Parse(R"({"hash_value":1})").error().Message(),
            "entitlements: hash_value is not a string (number)");
  // Malformed JSON must fail instead of giving a default record.
  EXPECT_FALSE(LmxEntitlements::Parse("{"));
}

TEST(ModelsTest, Events) {
  const std::pair<int32_t, std::string> known[] = {
      {0, ""},
      {1, "user-created"},
      {2, "user-updated"},
      {3, "user-deleted"},
      {4, "group-created"},
      {5, "group-updated"},
      {6, "group-deleted"},
  };
  for (const auto& [v, text] : known) EXPECT_EQ(*String(static_cast<Event>(v)), text);
  // Event__MAX is one past the last event, so it is the first value rejected above the range.
  EXPECT_EQ(String(Event__MAX).error().Message(), "osedit/models: Invalid Event Type: 7");
  EXPECT_EQ(String(static_cast<Event>(-1)).error().Message(),
            "osedit/models: Invalid Event Type: -1");
}

}  // namespace
}  // namespace kx::osedit::models
