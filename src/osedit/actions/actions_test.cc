/*
 * Tests the executors against a simulated host. Each test opens a ScopedHost and seeds accounts,
 * sessions, processes or injected faults through the winsim helpers. It then calls a constructor
 * followed by Execute, EventTriggers or ModifyState, and checks the simulated host afterward.
 * Model users and groups are built from JSON attribute tables. Event firing is observed through a
 * callback that mimics the editor by adding "EVENT" to the variables.
 */
#include "osedit/actions/actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/sessions.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/log_capture_test.h"
#include "xsys/xwin/syscall.h"

namespace kx::osedit::actions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using winsim::ScopedHost;

// One background context is shared by every Execute and ModifyState call in these tests.
const Context kCtx = Context::Background();

// Copies each JSON attribute into the user's attribute table, so a test states only the attributes
// a constructor reads.
models::User MakeUser(json attrs) {
  models::User u;
  for (auto& [k, v] : attrs.items()) u.attrs[k] = v;
  return u;
}

models::Group MakeGroup(json attrs) {
  models::Group g;
  for (auto& [k, v] : attrs.items()) g.attrs[k] = v;
  return g;
}

// Holds what one EventTriggers call reported: how many times the callback ran, and the last event
// and variables it saw.
struct Fired {
  int calls = 0;
  models::Event event = models::EventNone;
  Variables vars;
};

// The callback writes "EVENT" before copying the table, so the recorded variables are what hook
// scripts would get after the editor's addition. The expected tables below add the same entry
// before comparing.
Fired Fire(Executor& e) {
  Fired f;
  Result<void> st = e.EventTriggers([&](models::Event ev, Variables& vars) {
    ++f.calls;
    f.event = ev;
    vars["EVENT"] = "set by the editor";
    f.vars = vars;
    return Ok();
  });
  EXPECT_TRUE(st);
  return f;
}

// Checks each event-firing executor once. Each must call the callback exactly once, with its event
// and a single name variable: GROUPNAME for group executors, USERNAME for user executors.
TEST(Executors, EventsAndVariables) {
  ScopedHost sim;
  auto group = MakeGroup({{"windows_group_name", "ops"}});
  auto user = MakeUser({{"windows_user_name", "alice"}, {"windows_sid", "S-1-5-21-1-2-3-1001"}});
  struct Case {
    std::string name;
    std::unique_ptr<Executor> exec;
    models::Event event;
    Variables vars;
  };
  std::vector<Case> cases;
  cases.push_back({"group create", std::move(*NewGroupCreate(group)), models::EventGroupCreated, {{"GROUPNAME", "ops"}}});
  cases.push_back({"group delete", std::move(*NewGroupDelete(group)), models::EventGroupDeleted, {{"GROUPNAME", "ops"}}});
  cases.push_back({"member add", NewGroupMemberAdd("alice", "ops"), models::EventGroupUpdated, {{"GROUPNAME", "ops"}}});
  cases.push_back({"member remove", NewGroupMemberRemove("alice", "ops"), models::EventGroupUpdated, {{"GROUPNAME", "ops"}}});
  cases.push_back({"user create", std::move(*NewUserCreate(user, {}, std::nullopt)), models::EventUserCreated,
                   {{"USERNAME", "alice"}}});
  cases.push_back({"user delete", std::move(*NewUserDelete(user)), models::EventUserDeleted, {{"USERNAME", "alice"}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fired f = Fire(*c.exec);
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.event, c.event);
    c.vars["EVENT"] = "set by the editor";
    EXPECT_EQ(f.vars, c.vars);
  }

  // UserKillAll looks the account up when it is constructed, so alice must exist first. It fires
  // no event, so the callback count stays at zero.
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "pw"}));
  auto kill = NewUserKillAll(user);
  ASSERT_TRUE(kill) << kill.error().Message();
  EXPECT_EQ(Fire(**kill).calls, 0);
}

// Constructor errors arrive before any host change. The cases are an empty group name, a
// windows_admin that is not a bool (the message names the JSON type found), a user delete without
// windows_sid, and a kill for a name the host cannot map, which surfaces as the platform's lookup
// error.
TEST(Executors, ConstructorErrors) {
  ScopedHost sim;
  EXPECT_EQ(NewGroupCreate(MakeGroup(json::object())).error().Message(), "group: windows_group_name is empty");
  EXPECT_EQ(NewUserCreate(MakeUser({{"windows_user_name", "a"}, {"windows_admin", "yes"}}), {}, std::nullopt)
                .error()
                .Message(),
            "user: windows_admin is not a bool (string)");
  EXPECT_EQ(NewUserDelete(MakeUser({{"windows_user_name", "a"}})).error().Message(), "user: windows_sid is empty");
  EXPECT_TRUE(xsys::xwin::IsErrno(NewUserKillAll(MakeUser({{"windows_user_name", "ghost"}})).error(),
                                  winsim::ERROR_NONE_MAPPED));
}

// With windows_admin true, Administrators is appended after Remote Desktop Users, which follows
// the caller's groups. Execute still joins none of these groups. The flags checked are the ones
// the simulated host stores for the new account.
TEST(UserCreate, DisabledCommentedInNoGroup) {
  ScopedHost sim;
  auto exec = NewUserCreate(MakeUser({{"windows_user_name", "alice"}, {"windows_admin", true}}), {"ops"}, std::nullopt);
  ASSERT_TRUE(exec) << exec.error().Message();
  EXPECT_EQ((*exec)->Groups, (std::vector<std::string>{"ops", "Remote Desktop Users", "Administrators"}));
  ASSERT_TRUE((*exec)->Execute(kCtx));
  auto u = winsim::Accounts().GetUser("alice");
  EXPECT_EQ(u->flags, 66115u);
  EXPECT_EQ(u->usr_comment, "kxt-managed");
  EXPECT_TRUE(winsim::Accounts().GetUserLocalGroups("alice")->empty());
}

// An account whose mark could not be set is not left behind: unmarked, the
// agent would never manage it again.
TEST(UserCreate, AnAccountLeftUnmarkedIsTakenBack) {
  // The fault fails one NetUserSetInfo call, which is the comment step. Execute must then remove
  // the account it just created and return the fault's error. A second Execute, with the fault
  // used up, creates the account and marks it.
  ScopedHost sim;
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserSetInfo", .code = 5, .count = 1}));
  auto exec = NewUserCreate(MakeUser({{"windows_user_name", "alice"}}), {}, std::nullopt);
  ASSERT_TRUE(exec) << exec.error().Message();
  Result<void> st = (*exec)->Execute(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "NetUserSetInfo error: ERROR_ACCESS_DENIED");
  EXPECT_FALSE(winsim::Accounts().GetUser("alice"));
  ASSERT_TRUE((*exec)->Execute(kCtx));
  EXPECT_EQ(winsim::Accounts().GetUser("alice")->usr_comment, "kxt-managed");
}

// Checks three rules. Each NetUserAdd attempt draws its own password, attempts stop at
// kUserCreateAttempts, and a failed create never alters an existing account.
TEST(UserCreate, AttemptsAndFreshPasswords) {
  ScopedHost sim;
  testing::LogCapture logs;
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "taken", .password = "pw", .usr_comment = "theirs"}));
  std::vector<std::string> handed;
  // Each password carries a counter, so passwords from different attempts differ, and the final
  // search for "MARKER" finds any of them.
  auto gen = [&]() -> Result<std::string> {
    handed.push_back("MARKER-" + std::to_string(handed.size()) + "-Zq9!");
    return handed.back();
  };

  // An existing name fails all three attempts. The generator is called three times, one failure
  // line is logged for the whole Execute, and the other account's comment is left as it was.
  UserCreateWindows taken("taken", {}, gen, std::nullopt);
  Result<void> st = taken.Execute(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "NetUserAdd error: NERR_UserExists");
  EXPECT_EQ(handed.size(), 3u);
  EXPECT_EQ(logs.Count("user-goal: add user failed"), 1);
  EXPECT_EQ(winsim::Accounts().GetUser("taken")->usr_comment, "theirs");

  handed.clear();
  // Two injected NetUserAdd failures come first, then the third attempt succeeds. The first and
  // third passwords differ, which shows a fresh password is drawn for each attempt.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserAdd", .code = 1, .count = 2}));
  UserCreateWindows bob("bob", {}, gen, std::nullopt);
  ASSERT_TRUE(bob.Execute(kCtx));
  EXPECT_EQ(handed.size(), 3u);
  EXPECT_NE(handed[0], handed[2]);
  EXPECT_EQ(winsim::Accounts().GetUser("bob")->usr_comment, "kxt-managed");

  // A generator failure ends the attempts at once.
  int calls = 0;
  UserCreateWindows carol("carol", {}, [&]() -> Result<std::string> {
    ++calls;
    return Error("no entropy");
  }, std::nullopt);
  EXPECT_EQ(carol.Execute(kCtx).error().Message(), "no entropy");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(winsim::Accounts().GetUser("carol"));

  // The passwords went nowhere: not to the host's files, not to the log.
  for (const auto& e : fs::recursive_directory_iterator(sim.root())) {
    // Reads every regular file under the simulated host's root whole, so any stored copy of a
    // password would be found.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("MARKER"), std::string::npos) << e.path();
  }
  // The captured log must hold no password either.
  EXPECT_EQ(logs.Count("MARKER"), 0);
}

// Seeds two accounts. "Alice" has a console session and an RDP session, and "bob" has an RDP
// session. One of Alice's processes is started with session 0 and the other in her RDP session;
// bob's one process runs in his RDP session.
class Host {
 public:
  Host() {
    for (const char* name : {"Alice", "bob"}) EXPECT_TRUE(winsim::Accounts().AddUser({.name = name, .password = "pw"}));
    alice_sid = *winsim::Accounts().LookupName("Alice");
    bob_sid = *winsim::Accounts().LookupName("bob");
    winsim::Sessions s;
    EXPECT_TRUE(s.Add({.protocol = winsim::WTS_PROTOCOL_CONSOLE, .user = "Alice"}));
    alice_rdp = *s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "Alice"});
    bob_rdp = *s.Add({.protocol = winsim::WTS_PROTOCOL_RDP, .user = "bob"});
    alice_pids = {*s.StartProcess("task.exe", alice_sid, 0), *s.StartProcess("cmd.exe", alice_sid, alice_rdp)};
    bob_pid = *s.StartProcess("cmd.exe", bob_sid, bob_rdp);
  }
  // Lists the user of each session, skipping sessions that have no user.
  std::vector<std::string> SessionUsers() {
    std::vector<std::string> out;
    auto sessions = winsim::Sessions().Enumerate();
    for (const auto& s : *sessions)
      if (!s.user.empty()) out.push_back(s.user);
    return out;
  }
  // Processes of the two users (the host has its own too).
  std::vector<uint32_t> Pids() {
    // Filters by SID, so only the processes of the two seeded accounts are counted.
    std::vector<uint32_t> out;
    auto procs = winsim::Sessions().Processes();
    for (const auto& p : *procs)
      if (p.sid == alice_sid || p.sid == bob_sid) out.push_back(p.pid);
    return out;
  }

  std::string alice_sid, bob_sid;
  uint32_t alice_rdp = 0, bob_rdp = 0, bob_pid = 0;
  std::vector<uint32_t> alice_pids;
};

// The name lookup ignores letter case, so the executor finds "Alice" from "alice" and takes her
// SID. Execute then ends both her sessions and both her processes, while bob's session and process
// remain.
TEST(UserKillAll, EndsSessionsAndProcessesOfTheAccountOnly) {
  ScopedHost sim;
  Host host;
  // The platform's name differs in letter case from the stored one.
  auto exec = NewUserKillAll(MakeUser({{"windows_user_name", "alice"}}));
  ASSERT_TRUE(exec) << exec.error().Message();
  EXPECT_EQ((*exec)->SID, host.alice_sid);
  ASSERT_TRUE((*exec)->Execute(kCtx));
  EXPECT_EQ(host.SessionUsers(), std::vector<std::string>{"bob"});
  EXPECT_EQ(host.Pids(), std::vector<uint32_t>{host.bob_pid});
  // Nothing left to end: still a success.
  EXPECT_TRUE((*exec)->Execute(kCtx));
}

// A process whose token cannot be opened has no known owner, so Execute passes over it and still
// succeeds after ending the rest. The guarded pid stays listed beside bob's.
TEST(UserKillAll, UninspectableProcessIsSkipped) {
  ScopedHost sim;
  Host host;
  uint32_t guarded = host.alice_pids[0];
  ASSERT_TRUE(winsim::Faults().Add({.op = "OpenProcessToken", .target = std::to_string(guarded), .code = 5}));
  auto exec = NewUserKillAll(MakeUser({{"windows_user_name", "alice"}}));
  ASSERT_TRUE((*exec)->Execute(kCtx));
  EXPECT_EQ(host.Pids(), (std::vector<uint32_t>{guarded, host.bob_pid}));
}

// A failed logoff fails Execute before any process is ended. All three seeded processes remain,
// and the error message begins with the WTSLogoffSession prefix.
TEST(UserKillAll, FailedLogoffEndsNoProcess) {
  ScopedHost sim;
  Host host;
  ASSERT_TRUE(winsim::Faults().Add({.op = "WTSLogoffSession", .code = 5}));
  auto exec = NewUserKillAll(MakeUser({{"windows_user_name", "alice"}}));
  Result<void> st = (*exec)->Execute(kCtx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("WTSLogoffSession: errors: ")) << st.error().Message();
  EXPECT_EQ(host.Pids().size(), 3u);
}

// Records each reported name and fails when asked to, so tests can observe what ModifyState sends.
class Manager : public AccountStateManager {
 public:
  Result<void> UpdateWithCompletedRevocationState(std::string_view name) override {
    names.emplace_back(name);
    if (fail) return Error("store closed");
    return Ok();
  }
  std::vector<std::string> names;
  bool fail = false;
};

// A report needs both the flag set by NewUserKillAllWithModifyState and a non-null manager; the
// plain executor and the null manager succeed without a call. The reported name is the model's
// "alice", not the host's "Alice". A manager error comes back wrapped with the prefix shown.
TEST(UserKillAll, StateReportNeedsFlagAndManager) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "Alice", .password = "pw"}));
  auto user = MakeUser({{"windows_user_name", "alice"}});
  auto plain = std::move(*NewUserKillAll(user));
  auto reporting = std::move(*NewUserKillAllWithModifyState(user));
  Manager m;
  EXPECT_TRUE(plain->ModifyState(kCtx, &m));
  EXPECT_TRUE(reporting->ModifyState(kCtx, nullptr));
  EXPECT_TRUE(m.names.empty());
  EXPECT_TRUE(reporting->ModifyState(kCtx, &m));
  EXPECT_EQ(m.names, std::vector<std::string>{"alice"});
  m.fail = true;
  EXPECT_EQ(reporting->ModifyState(kCtx, &m).error().Message(), "UpdateWithRevocationState: store closed");
}

// Deleting by name and SID removes the account, its profile directory and its ProfileList registry
// key under that SID. An account that never had a profile is deleted without error.
TEST(UserDelete, RemovesAccountProfileAndProfileKey) {
  ScopedHost sim;
  winsim::Accounts acc;
  for (const char* name : {"alice", "bob"}) ASSERT_TRUE(acc.AddUser({.name = name, .password = "pw"}));
  ASSERT_TRUE(acc.CreateProfile("alice"));
  std::string sid = acc.GetUser("alice")->sid;
  fs::path profile = *acc.ProfileDir(sid);
  ASSERT_TRUE(fs::exists(profile));

  auto exec = NewUserDeleteByName("alice", sid);
  ASSERT_TRUE(exec) << exec.error().Message();
  ASSERT_TRUE((*exec)->Execute(kCtx));
  EXPECT_FALSE(acc.GetUser("alice"));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(winsim::Registry().OpenKey(
      winsim::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid));

  // No profile: no error.
  EXPECT_TRUE((*NewUserDeleteByName("bob", acc.GetUser("bob")->sid))->Execute(kCtx));
  EXPECT_FALSE(acc.GetUser("bob"));
}

// Takes a group through create, member add, member remove and delete. The created group carries
// the managed comment. Adding the same member twice fails with the platform's error and leaves a
// single membership. Deleting twice fails on the second call.
TEST(GroupExecutors, CreateMembersDelete) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "pw"}));
  auto group = MakeGroup({{"windows_group_name", "ops"}});
  ASSERT_TRUE((*NewGroupCreate(group))->Execute(kCtx));
  EXPECT_EQ(winsim::Accounts().GetGroup("ops")->comment, "kxt-managed");
  ASSERT_TRUE(NewGroupMemberAdd("alice", "ops")->Execute(kCtx));
  EXPECT_EQ(NewGroupMemberAdd("alice", "ops")->Execute(kCtx).error().Message(),
            "NetLocalGroupAddMembers error: ERROR_MEMBER_IN_ALIAS");
  EXPECT_EQ(*winsim::Accounts().GetUserLocalGroups("alice"), std::vector<std::string>{"ops"});
  ASSERT_TRUE(NewGroupMemberRemove("alice", "ops")->Execute(kCtx));
  ASSERT_TRUE((*NewGroupDelete(group))->Execute(kCtx));
  EXPECT_EQ((*NewGroupDelete(group))->Execute(kCtx).error().Message(), "NetLocalGroupDel error: NERR_GroupNotFound");
}

}  // namespace
}  // namespace kx::osedit::actions
