#include "osedit/goals/goals.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/winsim/accounts.h"
#include "lib/winsim/testing.h"
#include "osedit/testutil.h"

namespace kx::osedit::goals {
namespace {

using nlohmann::json;
using winsim::ScopedHost;

template <typename T>
T Object(const json& attrs) {
  T t;
  for (auto& [k, v] : attrs.items()) t.attrs[k] = v;
  return t;
}

json Alice(std::string status = "ACTIVE", bool revoke = false) {
  return {{"windows_user_name", "alice"}, {"user_status", status}, {"windows_admin", true},
          {"revoke_sessions", revoke}};
}

// The model as the OS sync builds it on an English host: alice, the platform
// group devs listing her, and the two built-in groups.
models::OS Model(json alice = Alice()) {
  models::OS os;
  os.Users["u-alice"] = Object<models::User>(alice);
  os.Groups["g-devs"] = Object<models::Group>(
      {{"windows_group_name", "devs"}, {"group_status", "ACTIVE"}, {"group_members", {"u-alice"}}});
  for (auto [id, name] : {std::pair{"BUILTIN-A3FC-7CF8FAD6C251", "Administrators"},
                          std::pair{"BUILTIN--B750-50F1D33462FE", "Remote Desktop Users"}}) {
    os.Groups[id] = Object<models::Group>({{"windows_group_name", name}, {"group_status", "ACTIVE"},
                                           {"group_members", {"u-alice"}},
                                           {"__local_windows_group_builtin", true}});
  }
  return os;
}

struct Collected {
  std::vector<std::string> names, descriptions;
  Goals goals;
};

Collected Goals_(const Context& ctx, models::OS& model, bool execute = false) {
  Collected c;
  auto goals = Collect(ctx, model, nullptr, "", "srv");
  EXPECT_TRUE(goals) << goals.error().Message();
  if (!goals) return c;
  for (auto& g : *goals) {
    c.names.push_back(g->Name());
    c.descriptions.push_back(g->Description());
    if (execute) {
      EXPECT_TRUE(g->Execute(ctx)) << g->Description();
    }
  }
  c.goals = std::move(*goals);
  return c;
}

using Names = std::vector<std::string>;

TEST(Collect, NewUserIsCreatedThenJoinsItsGroups) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", ""));
  models::OS model = Model();
  Context ctx = Context::Background();
  Collected first = Goals_(ctx, model, true);
  EXPECT_EQ(first.names, Names{"user_create"});
  EXPECT_EQ(first.descriptions, Names{"Creating local user 'alice' based on user:'u-alice'"});

  model = Model();
  Collected second = Goals_(ctx, model, true);
  EXPECT_EQ(second.descriptions,
            (Names{"Adding local user 'alice' to local group 'Remote Desktop Users' based on "
                   "group:'BUILTIN--B750-50F1D33462FE'",
                   "Adding local user 'alice' to local group 'Administrators' based on group:'BUILTIN-A3FC-7CF8FAD6C251'",
                   "Adding local user 'alice' to local group 'devs' based on group:'g-devs'"}));
  EXPECT_EQ(second.names, Names(3, "group_member_add"));
  // Found on the host: its SID goes into the model for the executors.
  EXPECT_EQ(model.Users["u-alice"].WindowsSID().value(), winsim::Accounts().GetUser("alice")->sid);

  model = Model();
  EXPECT_TRUE(Goals_(ctx, model).names.empty());
}

TEST(Collect, UserDecisions) {
  struct Case {
    std::string name;
    std::string local;  // account on the host ("" none)
    json user;
    std::string goal;  // "" none
  };
  const std::vector<Case> cases = {
      {"active, none", "", Alice(), "user_create"},
      {"active, same name", "alice", Alice(), ""},
      {"active, other spelling", "Alice", Alice(), "user_replace"},
      {"disabled", "alice", Alice("DISABLED"), "user_delete"},
      {"deleted", "alice", Alice("DELETED"), "user_delete"},
      {"deleted, none", "", Alice("DELETED"), ""},
      {"revoked", "alice", Alice("ACCESS_REVOKED"), "user_revoke_current_access"},
      {"revoked, none", "", Alice("ACCESS_REVOKED"), ""},
      {"revoked, other spelling", "Alice", Alice("ACCESS_REVOKED"), "user_replace"},
      {"revoke sessions", "alice", Alice("ACTIVE", true), "user_revoke_previous_access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHost sim;
    ASSERT_TRUE(winsim::Accounts().AddGroup("devs", ""));
    if (!c.local.empty()) {
      ASSERT_TRUE(winsim::Accounts().AddUser({.name = c.local, .password = "Pw-12345678"}));
    }
    models::OS model = Model(c.user);
    model.Groups.clear();
    Collected got = Goals_(Context::Background(), model, true);
    EXPECT_EQ(got.names, c.goal.empty() ? Names{} : Names{c.goal});
    if (c.goal == "user_replace") {
      EXPECT_EQ(got.descriptions[0], "Replacing local user 'Alice' based on user:'u-alice' with new user 'alice'");
      EXPECT_EQ(winsim::Accounts().GetUser("alice")->name, "alice");
    }
    if (c.goal == "user_delete") {
      EXPECT_FALSE(winsim::Accounts().GetUser("alice"));
    }
  }
}

TEST(Collect, MalformedObjectsAreSkippedAndLogged) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", ""));
  ASSERT_TRUE(winsim::Accounts().AddGroup("Ops", ""));
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "Pw-12345678"}));
  auto core = std::make_shared<testutil::RecordingCore>();
  Context ctx = WithLogger(Context::Background(), log::typed::Logger(core));
  models::OS model = Model();
  model.Users["u-nameless"] = Object<models::User>({{"user_status", "ACTIVE"}});
  model.Groups["g-nameless"] = Object<models::Group>({{"group_status", "ACTIVE"}, {"group_members", {"u-alice"}}});
  // Differs only in letter case: not recognised, and not created either.
  model.Groups["g-ops"] = Object<models::Group>({{"windows_group_name", "ops"}, {"group_status", "ACTIVE"}});
  Collected got = Goals_(ctx, model);
  EXPECT_EQ(got.names, Names(3, "group_member_add"));
  EXPECT_EQ(core->Count("osedit/goal: detection failed for user"), 1);
  EXPECT_EQ(core->Count("osedit/goal: detection failed for group"), 1);
  EXPECT_EQ(core->Count("group-member-goal: detection failed for group"), 1);
  for (const auto& r : core->Records())
    if (r.message == "group-member-goal: detection failed for group") {
      EXPECT_EQ(r.level, log::typed::Level::kError);
      EXPECT_EQ(r.Text("model_id"), "g-nameless");
      EXPECT_EQ(r.Text("error"), "group: windows_group_name is empty");
    }
  EXPECT_EQ(core->Count("osedit: running collector"), 3);
}

TEST(Collect, OnlyModelMembershipsAreRemoved) {
  ScopedHost sim;
  winsim::Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "alice", .password = "Pw-12345678"}));
  ASSERT_TRUE(acc.AddUser({.name = "carol", .password = "Pw-12345678"}));
  for (const char* g : {"devs", "ops", "local-only"}) ASSERT_TRUE(acc.AddGroup(g, ""));
  for (const char* g : {"devs", "ops", "local-only", "Remote Desktop Users", "Administrators"})
    ASSERT_TRUE(acc.AddMember(g, "alice"));
  ASSERT_TRUE(acc.AddMember("ops", "carol"));  // not a platform user: left alone
  models::OS model = Model(json{{"windows_user_name", "alice"}, {"user_status", "ACTIVE"}});
  model.Groups["BUILTIN-A3FC-7CF8FAD6C251"].attrs["group_members"] = json::array();  // no longer an admin
  model.Groups["g-ops"] = Object<models::Group>(
      {{"windows_group_name", "ops"}, {"group_status", "ACTIVE"}, {"group_members", json::array()}});
  Collected got = Goals_(Context::Background(), model);
  EXPECT_EQ(got.descriptions,
            (Names{"Removing local user 'alice' from local group 'Administrators' based on "
                   "group:'BUILTIN-A3FC-7CF8FAD6C251'",
                   "Removing local user 'alice' from local group 'ops' based on group:'g-ops'"}));
  EXPECT_EQ(got.names, Names(2, "group_member_remove"));
}

TEST(Collect, StripDomain) {
  EXPECT_EQ(stripDomain("HOST\\alice"), "alice");
  EXPECT_EQ(stripDomain("alice"), "alice");
  EXPECT_EQ(stripDomain("a\\b\\c"), "b\\c");
}

}  // namespace
}  // namespace kx::osedit::goals
