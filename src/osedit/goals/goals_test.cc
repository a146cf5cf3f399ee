/*
 * Runs the goal collectors end to end against a simulated Windows host. Each test sets up
 * accounts, groups, sessions or injected faults through winsim inside a ScopedHost. It then builds
 * an OS model with Object, Alice and Model and runs Collect through Goals_, which records every
 * goal's name and description and can execute the goals in order. Many tests collect more than
 * once on one host, to check what the next pass sees after goals ran, and call Conflicts::EndSync
 * between passes so conflict reporting is checked across syncs. Log records are captured by a
 * RecordingCore passed in with WithLogger and checked by message and level.
 */
#include "osedit/goals/goals.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/winsim/accounts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/sessions.h"
#include "lib/winsim/testing.h"
#include "osedit/testutil.h"

namespace kx::osedit::goals {
namespace {

using nlohmann::json;
using winsim::ScopedHost;

// The comment of the accounts the agent made.
constexpr const char* kMark = actions::kManagedComment;

// Copies each top-level key of attrs into the object's attrs map. T must be default-constructible
// and have a string-indexed attrs member, as models::User and models::Group have here.
template <typename T>
T Object(const json& attrs) {
  T t;
  for (auto& [k, v] : attrs.items()) t.attrs[k] = v;
  return t;
}

// Alice as an admin with the given status. revoke sets revoke_sessions, which the UserDecisions
// cases map to user_revoke_previous_access on an existing account.
json Alice(std::string status = "ACTIVE", bool revoke = false) {
  return {{"windows_user_name", "alice"}, {"user_status", status}, {"windows_admin", true},
          {"revoke_sessions", revoke}};
}

// The model as the OS sync builds it on an English host: alice, the platform
// group devs listing her, and the two built-in groups.
models::OS Model(json alice = Alice()) {
  models::OS os;
  // u-alice is the only user, and every group below lists her, so the membership goals in these
  // tests concern alice unless a test adds users.
  os.Users["u-alice"] = Object<models::User>(alice);
  os.Groups["g-devs"] = Object<models::Group>(
      {{"windows_group_name", "devs"}, {"group_status", "ACTIVE"}, {"group_members", {"u-alice"}}});
  // Both built-in entries carry __local_windows_group_builtin. Their ids appear again in expected
  // descriptions, so renaming them here changes those expectations.
  for (auto [id, name] : {std::pair{"BUILTIN-A3FC-7CF8FAD6C251", "Administrators"},
                          std::pair{"BUILTIN--B750-50F1D33462FE", "Remote Desktop Users"}}) {
    os.Groups[id] = Object<models::Group>({{"windows_group_name", name}, {"group_status", "ACTIVE"},
                                           {"group_members", {"u-alice"}},
                                           {"__local_windows_group_builtin", true}});
  }
  return os;
}

// names and descriptions match goals index for index. They are recorded before any Execute, so
// they describe the plan, not its outcome.
struct Collected {
  std::vector<std::string> names, descriptions;
  Goals goals;
};

// Collects with no local store, an empty authorized principals file and server id "srv". With
// execute set, each goal runs right after it is recorded, in collection order, so a later goal
// runs on a host the earlier ones already changed.
Collected Goals_(const Context& ctx, models::OS& model, bool execute = false) {
  Collected c;
  auto goals = Collect(ctx, model, nullptr, "", "srv");
  // EXPECT rather than ASSERT so the helper can still return a value; the early return keeps
  // *goals from being read after an error, leaving an empty Collected.
  EXPECT_TRUE(goals) << goals.error().Message();
  if (!goals) return c;
  for (auto& g : *goals) {
    c.names.push_back(g->Name());
    c.descriptions.push_back(g->Description());
    // A failed Execute is reported with that goal's description, but the loop goes on to the
    // remaining goals.
    if (execute) {
      EXPECT_TRUE(g->Execute(ctx)) << g->Description();
    }
  }
  // Moved out last so the goals outlive the helper and tests can still call Needed, Execute or
  // EventTriggers on them.
  c.goals = std::move(*goals);
  return c;
}

using Names = std::vector<std::string>;

TEST(Collect, NewUserIsCreatedThenJoinsItsGroups) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", kMark));
  models::OS model = Model();
  Context ctx = Context::Background();
  // First pass: alice is missing, so only her creation is planned. Memberships are judged against
  // the host before that goal ran, so none appear even though devs exists and carries the mark.
  Collected first = Goals_(ctx, model, true);
  EXPECT_EQ(first.names, Names{"user_create"});
  EXPECT_EQ(first.descriptions, Names{"Creating local user 'alice' based on user:'u-alice'"});

  // A fresh model each pass, since collection writes windows_sid into the model it is given.
  model = Model();
  // Second pass: alice exists in no group, so each of the three groups listing her gives one add.
  // The expected order matches the group ids in ascending order: '-' sorts before 'A', so
  // BUILTIN--B750... precedes BUILTIN-A3FC..., and both precede g-devs.
  Collected second = Goals_(ctx, model, true);
  EXPECT_EQ(second.descriptions,
            (Names{"Adding local user 'alice' to local group 'Remote Desktop Users' based on "
                   "group:'BUILTIN--B750-50F1D33462FE'",
                   "Adding local user 'alice' to local group 'Administrators' based on group:'BUILTIN-A3FC-7CF8FAD6C251'",
                   "Adding local user 'alice' to local group 'devs' based on group:'g-devs'"}));
  EXPECT_EQ(second.names, Names(3, "group_member_add"));
  // Found on the host: its SID goes into the model for the executors.
  EXPECT_EQ(model.Users["u-alice"].WindowsSID().value(), winsim::Accounts().GetUser("alice")->sid);

  // Third pass: memberships are in place, so the plan is empty.
  model = Model();
  EXPECT_TRUE(Goals_(ctx, model).names.empty());
}

// The collectors ask for the same accounts and groups; a pass reads each from
// the host once, found or not.
TEST(Collect, OnePassAsksTheHostOncePerName) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", kMark));
  Context ctx = Context::Background();
  // The same model is collected with alice missing, then present. The counters are reset just
  // before each collection, so only that pass is counted.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "alice present" : "alice missing");
    if (present) ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .usr_comment = kMark}));
    models::OS model = Model();
    winsim::ResetOperationCounts();
    Goals_(ctx, model);
    auto calls = winsim::OperationCounts();
    // Several collectors need alice and devs, yet each is read once per pass.
    EXPECT_EQ(calls["NetUserGetInfo"], 1);
    EXPECT_EQ(calls["NetLocalGroupGetInfo"], 1);
    // Group memberships are read only for an account that exists, so a missing alice costs no
    // NetUserGetLocalGroups call.
    EXPECT_EQ(calls["NetUserGetLocalGroups"], present ? 1 : 0);
  }
}

TEST(Collect, UserDecisions) {
  struct Case {
    std::string name;
    std::string local;  // account on the host ("" none)
    json user;
    std::string goal;  // "" none
  };
  // An "other spelling" case holds a local Alice while the platform asks for alice: one account to
  // Windows but a different stored name, so it is replaced. A deleted or revoked user with no
  // account needs nothing.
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
    // devs is irrelevant here: the model's groups are cleared below.
    ASSERT_TRUE(winsim::Accounts().AddGroup("devs", ""));
    if (!c.local.empty()) {
      ASSERT_TRUE(winsim::Accounts().AddUser({.name = c.local, .password = "Pw-12345678", .usr_comment = kMark}));
    }
    models::OS model = Model(c.user);
    // With no groups, the group and membership collectors add nothing, so got.names is the user
    // collector's decision alone.
    model.Groups.clear();
    // Goals are executed so the replace and delete cases can be checked on the host afterwards.
    Collected got = Goals_(Context::Background(), model, true);
    EXPECT_EQ(got.names, c.goal.empty() ? Names{} : Names{c.goal});
    if (c.goal == "user_replace") {
      EXPECT_EQ(got.descriptions[0], "Replacing local user 'Alice' based on user:'u-alice' with new user 'alice'");
      // The account is now found under the platform's spelling, so the old Alice was deleted and
      // alice created.
      EXPECT_EQ(winsim::Accounts().GetUser("alice")->name, "alice");
    }
    if (c.goal == "user_delete") {
      EXPECT_FALSE(winsim::Accounts().GetUser("alice"));
    }
  }
}

TEST(Collect, MalformedObjectsAreSkippedAndLogged) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", kMark));
  ASSERT_TRUE(winsim::Accounts().AddGroup("Ops", ""));
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "Pw-12345678", .usr_comment = kMark}));
  auto core = std::make_shared<testutil::RecordingCore>();
  Context ctx = WithLogger(Context::Background(), log::typed::Logger(core));
  models::OS model = Model();
  // No windows_user_name: the user collector logs one detection failure for this user and skips
  // it.
  model.Users["u-nameless"] = Object<models::User>({{"user_status", "ACTIVE"}});
  // No windows_group_name, and it lists alice: both the group collector and the membership
  // collector fail on it, each logging once.
  model.Groups["g-nameless"] = Object<models::Group>({{"group_status", "ACTIVE"}, {"group_members", {"u-alice"}}});
  // Differs only in letter case: not recognised, and not created either.
  model.Groups["g-ops"] = Object<models::Group>({{"windows_group_name", "ops"}, {"group_status", "ACTIVE"}});
  Collected got = Goals_(ctx, model);
  // What remains is alice's adds to devs and the two built-in groups. The nameless objects and ops
  // add nothing.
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
  // Each of the three collectors logs its start once, even with failures inside the pass.
  EXPECT_EQ(core->Count("osedit: running collector"), 3);
}

// alice is in five local groups. The model keeps her in devs and Remote Desktop Users, empties
// Administrators, lists ops with no members and does not name local-only.
TEST(Collect, OnlyModelMembershipsAreRemoved) {
  ScopedHost sim;
  winsim::Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "alice", .password = "Pw-12345678", .usr_comment = kMark}));
  ASSERT_TRUE(acc.AddUser({.name = "carol", .password = "Pw-12345678"}));
  for (const char* g : {"devs", "ops"}) ASSERT_TRUE(acc.AddGroup(g, kMark));
  ASSERT_TRUE(acc.AddGroup("local-only", ""));
  for (const char* g : {"devs", "ops", "local-only", "Remote Desktop Users", "Administrators"})
    ASSERT_TRUE(acc.AddMember(g, "alice"));
  // carol is no platform user, so her place in ops is not the model's to change.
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
  // Only the two platform groups that no longer list alice lose her; local-only keeps her.
  EXPECT_EQ(got.names, Names(2, "group_member_remove"));
}

// Alice, made by the agent under another spelling: the platform's alice
// cannot replace her (the host refuses the delete), and her account gets none
// of alice's memberships, however often the collection runs.
TEST(Collect, ForeignAccountUnderAnotherSpellingGetsNoMembership) {
  ScopedHost sim;
  winsim::Accounts acc;
  ASSERT_TRUE(acc.AddGroup("devs", kMark));
  ASSERT_TRUE(acc.AddUser({.name = "Alice", .password = "Her-own-pw1", .usr_comment = kMark}));
  // Every NetUserDel on this host now fails with the injected code, so the delete half of the
  // replace cannot succeed.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserDel", .code = 5}));
  // Two cycles: a replace that fails in one pass must not let the next pass hand alice's
  // memberships to Alice.
  for (int cycle = 0; cycle < 2; ++cycle) {
    models::OS model = Model();
    Collected got = Goals_(Context::Background(), model);
    EXPECT_EQ(got.names, Names{"user_replace"});
    ASSERT_FALSE(got.goals.empty());
    // Execute reports failure because the delete is refused.
    EXPECT_FALSE(got.goals[0]->Execute(Context::Background()));
  }
  // Alice ends with no groups and her own password, so the failed replaces changed neither.
  EXPECT_TRUE(acc.GetUserLocalGroups("Alice")->empty());
  EXPECT_TRUE(acc.CheckPassword("Alice", "Her-own-pw1"));
}

// An account the agent did not create keeps everything, whatever the
// platform says of the user whose name it has: no replace, delete, revocation
// or membership. The conflict is logged at error level and handed on once
// while it lasts.
TEST(Collect, AccountsTheAgentDidNotCreateAreLeftAlone) {
  struct Case {
    std::string name;
    std::string local;  // the foreign account
    json user;
  };
  const std::vector<Case> cases = {
      {"active admin, same name", "alice", Alice()},
      {"active, other spelling", "Alice", Alice()},
      {"disabled", "alice", Alice("DISABLED")},
      {"deleted, other spelling", "ALICE", Alice("DELETED")},
      {"revoked", "alice", Alice("ACCESS_REVOKED")},
      {"revoke sessions", "alice", Alice("ACTIVE", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHost sim;
    winsim::Accounts acc;
    ASSERT_TRUE(acc.AddGroup("devs", kMark));
    // The mark goes into comment, not usr_comment, so the account does not count as the agent's.
    ASSERT_TRUE(acc.AddUser({.name = c.local, .password = "Her-own-pw1", .comment = kMark}));  // not the user comment
    // An open session gives a revocation something to end, so an empty plan shows revocation was
    // refused rather than unneeded.
    ASSERT_TRUE(winsim::Sessions().Add({.user = c.local}));
    auto core = std::make_shared<testutil::RecordingCore>();
    std::vector<Conflict> told;
    // One Conflicts serves both cycles and pushes each conflict it hands on into told.
    Conflicts conflicts([&](Conflict x) { told.push_back(std::move(x)); });
    Context ctx = WithConflicts(WithLogger(Context::Background(), log::typed::Logger(core)), &conflicts);
    // EndSync between cycles: the conflict is reported again in the second cycle, so it stays
    // known and is neither handed on nor logged at error level a second time.
    for (int cycle = 0; cycle < 2; ++cycle) {
      models::OS model = Model(c.user);
      EXPECT_EQ(Goals_(ctx, model).names, Names{});
      conflicts.EndSync();
    }
    const char* msg = "user-goal: a local account the agent did not create has this name, it is left alone";
    int errors = 0;
    for (const auto& r : core->Records())
      if (r.message == msg) errors += r.level == log::typed::Level::kError;
    EXPECT_EQ(errors, 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].Kind, kConflictForeignAccount);
    EXPECT_EQ(told[0].ModelId, "u-alice");
    EXPECT_EQ(told[0].Name, "alice");
    EXPECT_EQ(told[0].Account, c.local);
    // The conflict carries the SID the host gives the found account, whatever its spelling.
    EXPECT_EQ(told[0].Sid, acc.GetUser(c.local)->sid);
    EXPECT_TRUE(acc.GetUserLocalGroups(c.local)->empty());
    EXPECT_TRUE(acc.CheckPassword(c.local, "Her-own-pw1"));
  }
}

// A local group the agent did not create is never deleted for a platform
// group of its name; one it created is.
TEST(Collect, GroupsTheAgentDidNotCreateAreNeverDeleted) {
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    ScopedHost sim;
    // Any comment but the mark makes the group foreign; "their own" is one such comment.
    ASSERT_TRUE(winsim::Accounts().AddGroup("devs", marked ? kMark : "their own"));
    std::vector<Conflict> told;
    Conflicts conflicts([&](Conflict x) { told.push_back(std::move(x)); });
    Context ctx = WithConflicts(Context::Background(), &conflicts);
    // A deleted alice has no account and no goals, and a deleted devs leaves the group collector
    // to decide whether it may be deleted.
    models::OS model = Model(Alice("DELETED"));
    model.Groups["g-devs"].attrs["group_status"] = "DELETED";
    // Goals are executed so the host shows the outcome: devs survives exactly when it was not
    // marked.
    Collected got = Goals_(ctx, model, true);
    EXPECT_EQ(got.names, marked ? Names{"group_delete"} : Names{});
    EXPECT_EQ(winsim::Accounts().GetGroup("devs").has_value(), !marked);
    ASSERT_EQ(told.size(), marked ? 0u : 1u);
    if (!marked) {
      EXPECT_EQ(told[0].Kind, kConflictForeignGroup);
    }
  }
}

// A platform group whose name a group someone else made holds (whatever its
// spelling) neither gains nor loses members: the rights it carries are not the
// platform's to hand out. The built-in groups the agent itself lists keep
// theirs. One the agent made is served.
TEST(Collect, GroupsTheAgentDidNotCreateGetNoMembers) {
  struct Case {
    std::string name;
    std::string local, comment;  // the local group
    Names want;                  // beside alice's adds to Remote Desktop Users and Administrators
  };
  const std::vector<Case> cases = {
      {"foreign, no comment", "devs", "", {}},
      {"foreign, its own comment", "devs", "their own", {}},
      {"foreign, other spelling", "DEVS", "", {}},
      {"the agent's",
       "devs",
       kMark,
       {"Adding local user 'alice' to local group 'devs' based on group:'g-devs'",
        "Removing local user 'bob' from local group 'devs' based on group:'g-devs'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHost sim;
    winsim::Accounts acc;
    // In the DEVS case the local spelling differs from the platform's devs, yet the group is still
    // matched and treated as foreign.
    ASSERT_TRUE(acc.AddGroup(c.local, c.comment));
    for (const char* u : {"alice", "bob"})
      ASSERT_TRUE(acc.AddUser({.name = u, .password = "Pw-12345678", .usr_comment = kMark}));
    // bob starts in the local group and in Remote Desktop Users. The model lists him only in
    // Remote Desktop Users, so only a devs made by the agent may drop him.
    ASSERT_TRUE(acc.AddMember(c.local, "bob"));
    ASSERT_TRUE(acc.AddMember("Remote Desktop Users", "bob"));
    auto core = std::make_shared<testutil::RecordingCore>();
    std::vector<Conflict> told;
    Conflicts conflicts([&](Conflict x) { told.push_back(std::move(x)); });
    Context ctx = WithConflicts(WithLogger(Context::Background(), log::typed::Logger(core)), &conflicts);
    auto model_of = [] {
      models::OS model = Model();
      model.Users["u-bob"] = Object<models::User>({{"windows_user_name", "bob"}, {"user_status", "ACTIVE"}});
      model.Groups["BUILTIN--B750-50F1D33462FE"].attrs["group_members"] = json::array({"u-alice", "u-bob"});
      return model;
    };
    Names want = {"Adding local user 'alice' to local group 'Remote Desktop Users' based on "
                  "group:'BUILTIN--B750-50F1D33462FE'",
                  "Adding local user 'alice' to local group 'Administrators' based on group:'BUILTIN-A3FC-7CF8FAD6C251'"};
    // alice's two built-in adds come first in every case, and the case's devs goals follow.
    want.insert(want.end(), c.want.begin(), c.want.end());
    // The plan is the same in both syncs: a foreign group is left alone every time, while its
    // conflict is reported only once.
    for (int sync = 0; sync < 2; ++sync) {
      models::OS model = model_of();
      EXPECT_EQ(Goals_(ctx, model).descriptions, want);
      conflicts.EndSync();
    }
    // Foreign means any comment other than the mark, including an empty one.
    const bool foreign = c.comment != kMark;
    const char* msg = "group-member-goal: a local group the agent did not create has this name, its members are left alone";
    int errors = 0;
    for (const auto& r : core->Records())
      if (r.message == msg) errors += r.level == log::typed::Level::kError;
    EXPECT_EQ(errors, foreign ? 1 : 0);
    ASSERT_EQ(told.size(), foreign ? 1u : 0u);
    if (foreign) {
      EXPECT_EQ(told[0].Kind, kConflictForeignGroup);
      EXPECT_EQ(told[0].ModelId, "g-devs");
      EXPECT_EQ(told[0].Name, "devs");
      EXPECT_EQ(told[0].Account, c.local);
    }
  }
}

// A foreign group the platform deletes is one conflict, not one per collector.
TEST(Collect, ForeignGroupIsToldOnceWhateverNoticesIt) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", "their own"));
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "Pw-12345678", .usr_comment = kMark}));
  auto core = std::make_shared<testutil::RecordingCore>();
  std::vector<Conflict> told;
  Conflicts conflicts([&](Conflict x) { told.push_back(std::move(x)); });
  Context ctx = WithConflicts(WithLogger(Context::Background(), log::typed::Logger(core)), &conflicts);
  // In one pass the group collector is asked to delete devs and the membership collector to keep
  // alice in it, and both meet the same foreign group.
  models::OS model = Model();
  model.Groups["g-devs"].attrs["group_status"] = "DELETED";
  Goals_(ctx, model);
  EXPECT_EQ(told.size(), 1u);
  int errors = 0;
  for (const auto& r : core->Records())
    if (r.message.find("did not create") != std::string::npos) errors += r.level == log::typed::Level::kError;
  EXPECT_EQ(errors, 1);
}

TEST(Collect, BuiltinAccountsAndGroupsAreNeverTargets) {
  struct Case {
    std::string name;
    json user;
  };
  // Each case gives a built-in account a status, or revoke_sessions, that would lead to a goal for
  // an ordinary account the agent created.
  const std::vector<Case> cases = {
      {"disabled Guest", {{"windows_user_name", "Guest"}, {"user_status", "DISABLED"}}},
      {"deleted Administrator", {{"windows_user_name", "Administrator"}, {"user_status", "DELETED"}}},
      {"active administrator, other spelling",
       {{"windows_user_name", "administrator"}, {"user_status", "ACTIVE"}, {"windows_admin", true}}},
      {"revoked DefaultAccount", {{"windows_user_name", "DefaultAccount"}, {"user_status", "ACCESS_REVOKED"}}},
      {"Guest with sessions to revoke",
       {{"windows_user_name", "Guest"}, {"user_status", "ACTIVE"}, {"revoke_sessions", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHost sim;
    ASSERT_TRUE(winsim::Accounts().AddGroup("devs", ""));
    // A session under the built-in name, so a revocation would have something to end.
    ASSERT_TRUE(winsim::Sessions().Add({.user = c.user["windows_user_name"].get<std::string>()}));
    auto core = std::make_shared<testutil::RecordingCore>();
    Context ctx = WithLogger(Context::Background(), log::typed::Logger(core));
    models::OS model = Model(c.user);
    // A platform group naming a built-in group, inactive and listing the user.
    model.Groups["g-users"] = Object<models::Group>(
        {{"windows_group_name", "Users"}, {"group_status", "DELETED"}, {"group_members", {"u-alice"}}});
    Collected got = Goals_(ctx, model);
    // The user, group and membership collectors each refuse, logging their own built-in message
    // once, always at error level.
    EXPECT_EQ(got.names, Names{});
    EXPECT_EQ(core->Count("user-goal: a built-in account is never changed"), 1);
    EXPECT_EQ(core->Count("group-goal: a built-in group is never deleted"), 1);
    EXPECT_EQ(core->Count("group-member-goal: a platform group names a built-in group, its members are left alone"), 1);
    for (const auto& r : core->Records())
      if (r.message.find("built-in") != std::string::npos) EXPECT_EQ(r.level, log::typed::Level::kError);
  }
}

// dupuser and DUPUSER are one account on Windows: the lowest model id owns
// it, the other is logged with both ids, once while it lasts, and gets nothing.
TEST(Collect, OneLocalNameBelongsToOnePlatformUser) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", kMark));
  auto core = std::make_shared<testutil::RecordingCore>();
  Conflicts conflicts;
  Context ctx = WithConflicts(WithLogger(Context::Background(), log::typed::Logger(core)), &conflicts);
  auto model_of = [] {
    // u-alice is renamed DUPUSER and u-a is added as dupuser; every group lists both, so both
    // compete for the same memberships.
    models::OS model = Model(json{{"windows_user_name", "dupuser"}, {"user_status", "ACTIVE"}});
    model.Users["u-alice"].attrs["windows_user_name"] = "DUPUSER";  // listed by every group
    model.Users["u-a"] = Object<models::User>({{"windows_user_name", "dupuser"}, {"user_status", "ACTIVE"}});
    for (auto& [id, g] : model.Groups) g.attrs["group_members"] = json::array({"u-a", "u-alice"});
    return model;
  };
  std::vector<Names> plans;
  // u-a, the lower id ("u-a" sorts before "u-alice"), is created in cycle 0, gets its memberships
  // in cycle 1, and needs nothing in cycle 2.
  for (int cycle = 0; cycle < 3; ++cycle) {
    models::OS model = model_of();
    plans.push_back(Goals_(ctx, model, true).descriptions);
    conflicts.EndSync();
  }
  EXPECT_EQ(plans[0], Names{"Creating local user 'dupuser' based on user:'u-a'"});
  EXPECT_EQ(plans[1].size(), 3u);
  for (const auto& d : plans[1]) EXPECT_TRUE(d.starts_with("Adding local user 'dupuser' to local group")) << d;
  EXPECT_EQ(plans[2], Names{});
  const char* msg = "user-goal: another platform user has this Windows user name, user left out";
  int errors = 0;
  for (const auto& r : core->Records()) {
    if (r.message != msg) continue;
    errors += r.level == log::typed::Level::kError;
    EXPECT_EQ(r.Text("model_id"), "u-alice");
    EXPECT_EQ(r.Text("owner_model_id"), "u-a");
  }
  EXPECT_EQ(errors, 1);
  // u-alice is logged in every cycle: once at error level, then at debug while the conflict lasts.
  EXPECT_EQ(core->Count(msg), 3);
}

TEST(Collect, NamesWindowsRefusesAreLeftOut) {
  // Refused: control characters, the listed punctuation, names of only dots and spaces, the empty
  // name, 21 characters, an embedded NUL (the length argument keeps it in the string) and DEL.
  const std::vector<std::string> refused = {"line\nbreak", "tab\there", "a\"b", "a/b",  "a\\b",  "a[b", "a]b",
                                            "a:b",         "a;b",       "a|b",  "a=b",  "a,b",   "a+b", "a*b",
                                            "a?b",         "a<b",       "a>b",  "...",  " . ",   "",
                                            "abcdefghijklmnopqrstu", std::string("nul\0l", 5), "\x7f" "del"};
  for (const auto& name : refused) {
    SCOPED_TRACE(::testing::PrintToString(name));
    ScopedHost sim;
    auto core = std::make_shared<testutil::RecordingCore>();
    Context ctx = WithLogger(Context::Background(), log::typed::Logger(core));
    models::OS model = Model(json{{"windows_user_name", name}, {"user_status", "ACTIVE"}});
    // devs does not exist on this host, so dropping g-devs keeps a group goal out of the plan.
    model.Groups.erase("g-devs");
    EXPECT_EQ(Goals_(ctx, model).names, Names{});
    // The empty name fails detection instead of being refused, so either record counts, and
    // exactly one must appear.
    int refusals = core->Count("user-goal: Windows refuses this user name, user left out") +
                   core->Count("osedit/goal: detection failed for user");  // "" never reads as a name
    EXPECT_EQ(refusals, 1);
  }
  // Accepted: 20 characters exactly, and 20 é, which is 40 bytes in UTF-8, so the limit counts
  // characters rather than bytes.
  for (const std::string name : {"abcdefghijklmnopqrst", "éééééééééééééééééééé", "a.b c", "o'brien"}) {
    SCOPED_TRACE(name);
    ScopedHost sim;
    models::OS model = Model(json{{"windows_user_name", name}, {"user_status", "ACTIVE"}});
    model.Groups.erase("g-devs");
    EXPECT_EQ(Goals_(Context::Background(), model, true).names, Names{"user_create"});
    EXPECT_TRUE(winsim::Accounts().GetUser(name));
  }
}

// A revoked user's sessions and processes are looked for without changing
// anything; the goal is needed only while there is one to end.
TEST(Collect, RevocationIsNeededOnlyWhileThereIsSomethingToEnd) {
  ScopedHost sim;
  winsim::Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "alice", .password = "Pw-12345678", .usr_comment = kMark}));
  models::OS model = Model(Alice("ACCESS_REVOKED"));
  model.Groups.clear();
  // Planned because alice exists and is revoked; whether it is needed is asked of the host
  // afterwards, through Needed.
  Collected got = Goals_(Context::Background(), model);
  ASSERT_EQ(got.names, Names{"user_revoke_current_access"});
  // No session and no process yet, so there is nothing to end.
  EXPECT_FALSE(*got.goals[0]->Needed(Context::Background()));
  winsim::Sessions sessions;
  auto id = sessions.Add({.user = "alice"});
  ASSERT_TRUE(id);
  EXPECT_TRUE(*got.goals[0]->Needed(Context::Background()));
  // After logoff, a process running under her SID still keeps the goal needed.
  ASSERT_TRUE(sessions.Logoff(*id));
  ASSERT_TRUE(sessions.StartProcess("cmd.exe", acc.GetUser("alice")->sid, 0));
  EXPECT_TRUE(*got.goals[0]->Needed(Context::Background()));
  // The revocation that reports its completion always counts.
  model = Model(Alice("ACTIVE", true));
  model.Groups.clear();
  got = Goals_(Context::Background(), model);
  ASSERT_EQ(got.names, Names{"user_revoke_previous_access"});
  EXPECT_TRUE(*got.goals[0]->Needed(Context::Background()));
}

// Hooks hear only of changes made: a creation that failed fires nothing, a
// replace whose delete was made but whose creation failed fires the delete.
TEST(Goal, EventsOnlyForChangesMade) {
  ScopedHost sim;
  winsim::Accounts acc;
  // Alice under another spelling turns alice's goal into a replace. The NetUserAdd fault fails
  // every creation: the replace's creation and bob's.
  ASSERT_TRUE(acc.AddUser({.name = "Alice", .password = "Pw-12345678", .usr_comment = kMark}));
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserAdd", .code = 5}));
  std::vector<std::string> fired;
  actions::EventCallback cb = [&](models::Event e, actions::Variables& vars) -> Result<void> {
    fired.push_back(std::string(*models::String(e)) + " " + vars["USERNAME"]);
    return Ok();
  };
  Context ctx = Context::Background();
  models::OS model = Model();
  model.Groups.clear();
  model.Users["u-bob"] = Object<models::User>({{"windows_user_name", "bob"}, {"user_status", "ACTIVE"}});
  Collected got = Goals_(ctx, model);
  ASSERT_EQ(got.names, (Names{"user_replace", "user_create"}));
  // EventTriggers is called after each Execute, even a failed one. Only the delete completed
  // inside the replace fires.
  for (auto& g : got.goals) {
    EXPECT_FALSE(g->Execute(ctx));
    ASSERT_TRUE(g->EventTriggers(cb));
  }
  EXPECT_EQ(fired, Names{"user-deleted Alice"});
  // With faults cleared and Alice already deleted by the replace, only alice's creation remains.
  ASSERT_TRUE(winsim::Faults().Clear());
  fired.clear();
  model = Model();
  model.Groups.clear();
  got = Goals_(ctx, model);
  ASSERT_EQ(got.names, Names{"user_create"});
  ASSERT_TRUE(got.goals[0]->Execute(ctx));
  ASSERT_TRUE(got.goals[0]->EventTriggers(cb));
  // USERNAME carries the account's name: Alice as stored for the delete, alice for the creation.
  EXPECT_EQ(fired, Names{"user-created alice"});
}

TEST(Collect, StripDomain) {
  EXPECT_EQ(stripDomain("HOST\\alice"), "alice");
  EXPECT_EQ(stripDomain("alice"), "alice");
  // Only the first backslash splits, so "a\\b\\c" keeps "b\\c".
  EXPECT_EQ(stripDomain("a\\b\\c"), "b\\c");
}

}  // namespace
}  // namespace kx::osedit::goals
