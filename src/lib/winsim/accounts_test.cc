/*
 * Tests of the simulated account database, each run against a ScopedHost opened before an Accounts
 * built on the default host. They cover case-blind name matching, the SAM registry record, group
 * membership, the last-administrator and built-in-account rules, user-name validation, the change
 * log, localized built-in names, injected faults, profile removal and concurrent additions. Errors
 * are compared through CodeOf against the Windows codes, and several tests check that one rule is
 * applied before another.
 */
#include "lib/winsim/accounts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/winsim/codes.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/testing.h"

namespace kx::winsim {
namespace {

TEST(Accounts, UsersKeepSpellingAndMatchWithoutCase) {
  ScopedHost sim;
  Accounts acc;
  // 66115 is UF_DONT_EXPIRE_PASSWD | UF_NORMAL_ACCOUNT | UF_PASSWD_CANT_CHANGE | UF_ACCOUNTDISABLE
  // | UF_SCRIPT; it must come back unchanged.
  ASSERT_TRUE(acc.AddUser({.name = "Alice", .password = "pw1", .flags = 66115}));
  EXPECT_EQ(CodeOf(acc.AddUser({.name = "alice", .password = "x"})), NERR_UserExists);
  auto u = acc.GetUser("ALICE");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "Alice");
  EXPECT_EQ(u->flags, 66115u);
  EXPECT_GE(u->rid, 1000u);
  // A user's SID is the machine SID with "-<rid>" appended.
  EXPECT_EQ(u->sid, *acc.MachineSid() + "-" + std::to_string(u->rid));
  EXPECT_EQ(CodeOf(acc.GetUser("bob")), NERR_UserNotFound);
  EXPECT_EQ(CodeOf(acc.SetFlags("bob", 1)), NERR_UserNotFound);

  // 66113 is the earlier word minus UF_ACCOUNTDISABLE, since SetFlags replaces the whole word.
  ASSERT_TRUE(acc.SetFlags("alice", 66113));
  EXPECT_TRUE(acc.CheckPassword("alice", "pw1"));
  EXPECT_EQ(CodeOf(acc.CheckPassword("alice", "nope")), ERROR_LOGON_FAILURE);

  auto looked = acc.LookupSid(u->sid);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->name, "Alice");
  EXPECT_EQ(looked->use, 1u);
  ASSERT_TRUE(acc.DeleteUser("ALICE"));
  EXPECT_EQ(CodeOf(acc.DeleteUser("alice")), NERR_UserNotFound);
}

TEST(Accounts, NamesMatchInEveryCaseOfTheirLetters) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "Émile", .password = "p"}));
  ASSERT_TRUE(acc.AddGroup("Équipe", ""));
  // Case folding must cover non-ASCII letters, not only A-Z.
  for (const char* spelling : {"émile", "ÉMILE", "éMiLe"}) {
    SCOPED_TRACE(spelling);
    auto u = acc.GetUser(spelling);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->name, "Émile");
    EXPECT_EQ(CodeOf(acc.AddUser({.name = spelling, .password = "p"})), NERR_UserExists);
    // Users and groups share one name space: a group named like a user fails with NERR_UserExists,
    // and the reverse fails with NERR_GroupExists.
    EXPECT_EQ(CodeOf(acc.AddGroup(spelling, "")), NERR_UserExists);
    EXPECT_EQ(*acc.LookupName(spelling), u->sid);
  }
  for (const char* spelling : {"équipe", "ÉQUIPE"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(acc.GetGroup(spelling)->name, "Équipe");
    EXPECT_EQ(CodeOf(acc.AddUser({.name = spelling, .password = "p"})), NERR_GroupExists);
  }
  ASSERT_TRUE(acc.AddMember("ÉQUIPE", "émile"));
  // The ".\" prefix resolves to the same user, so the second add is a duplicate.
  EXPECT_EQ(CodeOf(acc.AddMember("équipe", ".\\ÉMILE")), ERROR_MEMBER_IN_ALIAS);
  EXPECT_EQ(*acc.GetUserLocalGroups("ÉMILE"), std::vector<std::string>{"Équipe"});
  // Other letters are other names.
  ASSERT_TRUE(acc.AddUser({.name = "Emile", .password = "p"}));
  EXPECT_EQ(acc.GetUser("EMILE")->name, "Emile");
  EXPECT_TRUE(acc.GetUserLocalGroups("emile")->empty());
}

// Each change writes its own records; the host's state documents stay as
// they were (they used to be rewritten whole on every change).
TEST(Accounts, ChangesLeaveTheStateDocumentsAlone) {
  ScopedHost sim;
  Accounts acc;
  // Maps every .json file in the host root to its inode and nanosecond mtime, so a replaced or
  // rewritten document changes the map.
  auto documents = [&] {
    std::map<std::string, std::pair<ino_t, int64_t>> out;
    for (const auto& e : std::filesystem::directory_iterator(sim.root())) {
      struct stat info {};
      if (e.path().extension() == ".json" && stat(e.path().c_str(), &info) == 0)
        out[e.path().filename().string()] = {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
    }
    return out;
  };
  auto before = documents();
  ASSERT_TRUE(before.contains("host.json"));
  ASSERT_TRUE(acc.AddUser({.name = "alice", .password = "p"}));
  ASSERT_TRUE(acc.SetUserComment("alice", "c"));
  ASSERT_TRUE(acc.SetPassword("alice", "q"));
  ASSERT_TRUE(acc.AddGroup("devs", ""));
  ASSERT_TRUE(acc.AddMember("devs", "alice"));
  // The group is found through its well-known SID (type 36, Remote Desktop Users), so the name
  // used is whatever the host stores.
  ASSERT_TRUE(acc.AddMember(acc.LookupSid(*WellKnownSid(36))->name, "alice"));
  ASSERT_TRUE(acc.CreateProfile("alice"));
  ASSERT_TRUE(acc.DeleteMember("devs", "alice"));
  ASSERT_TRUE(acc.DeleteGroup("devs"));
  ASSERT_TRUE(acc.DeleteUser("alice"));
  EXPECT_EQ(documents(), before);
}

TEST(Accounts, SamRecordChangesWithEveryPassword) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "bob", .password = "a"}));
  uint32_t rid = acc.GetUser("bob")->rid;
  Registry reg;
  // The SAM key ends in the rid as eight lowercase hex digits, e.g. rid 1000 gives "000003e8".
  std::string key = "SAM\\sam\\domains\\account\\Users\\" + fmt::format("{:08x}", rid);
  auto v1 = reg.GetValue(HKEY_LOCAL_MACHINE, key, "V");
  ASSERT_TRUE(v1);
  // Setting the same password again must still change V, so the record is not determined by the
  // password alone.
  ASSERT_TRUE(acc.SetPassword("bob", "a"));
  auto v2 = reg.GetValue(HKEY_LOCAL_MACHINE, key, "V");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v1->type, REG_BINARY);
  EXPECT_NE(v1->data, v2->data);
  ASSERT_TRUE(acc.DeleteUser("bob"));
  EXPECT_EQ(CodeOf(reg.GetValue(HKEY_LOCAL_MACHINE, key, "V")), ERROR_FILE_NOT_FOUND);
}

TEST(Accounts, GroupsAndMembers) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "carol", .password = "p"}));
  ASSERT_TRUE(acc.AddGroup("Ops", "operators"));
  EXPECT_EQ(CodeOf(acc.AddGroup("ops", "")), NERR_GroupExists);
  EXPECT_EQ(CodeOf(acc.AddMember("nogroup", "carol")), NERR_GroupNotFound);
  EXPECT_EQ(CodeOf(acc.AddMember("ops", "nobody")), ERROR_NO_SUCH_MEMBER);
  // A domain prefix with different case still resolves to "carol".
  ASSERT_TRUE(acc.AddMember("ops", "KXSIM-HOST\\Carol"));
  EXPECT_EQ(CodeOf(acc.AddMember("OPS", "carol")), ERROR_MEMBER_IN_ALIAS);
  ASSERT_TRUE(acc.AddMember("Remote Desktop Users", ".\\carol"));
  auto groups = acc.GetUserLocalGroups("carol");
  ASSERT_TRUE(groups);
  // The expected order is not the order carol joined, since Ops was joined first.
  EXPECT_EQ(*groups, (std::vector<std::string>{"Remote Desktop Users", "Ops"}));
  ASSERT_TRUE(acc.DeleteMember("ops", "carol"));
  EXPECT_EQ(CodeOf(acc.DeleteMember("ops", "carol")), ERROR_MEMBER_NOT_IN_ALIAS);
  EXPECT_EQ(acc.GetGroup("OPS")->name, "Ops");
  ASSERT_TRUE(acc.DeleteGroup("ops"));
  EXPECT_EQ(CodeOf(acc.DeleteGroup("ops")), NERR_GroupNotFound);
}

TEST(Accounts, LastAdministratorStays) {
  ScopedHost sim;
  Accounts acc;
  // 0x10203 sets UF_ACCOUNTDISABLE; on a fresh host Administrator is the only administrator, so
  // both disabling and deleting it are refused.
  EXPECT_EQ(CodeOf(acc.SetFlags("Administrator", 0x10203)), ERROR_LAST_ADMIN);
  EXPECT_EQ(CodeOf(acc.DeleteUser("administrator")), ERROR_LAST_ADMIN);
  ASSERT_TRUE(acc.AddUser({.name = "admin2", .password = "p"}));
  ASSERT_TRUE(acc.AddMember("Administrators", "admin2"));
  EXPECT_TRUE(acc.SetFlags("Administrator", 0x10203));
  // With Administrator disabled, admin2 is the last enabled administrator, so removing it from the
  // group is refused.
  EXPECT_EQ(CodeOf(acc.DeleteMember("Administrators", "admin2")), ERROR_LAST_ADMIN);
}

TEST(Accounts, BuiltinAccountsCannotBeDeleted) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "admin2", .password = "p"}));
  ASSERT_TRUE(acc.AddMember("Administrators", "admin2"));
  // admin2 is added first so that deleting Administrator reaches the built-in check
  // (ERROR_SPECIAL_ACCOUNT) instead of ERROR_LAST_ADMIN.
  for (const char* name : {"Guest", "administrator", "DefaultAccount"}) {
    Result<void> st = acc.DeleteUser(name);
    EXPECT_EQ(CodeOf(st), ERROR_SPECIAL_ACCOUNT) << name;
    if (!st) EXPECT_EQ(st.error().Message(), "Cannot perform this operation on built-in accounts.");
  }
  EXPECT_TRUE(acc.GetUser("Guest"));
  EXPECT_TRUE(acc.DeleteUser("admin2"));
}

TEST(Accounts, UserNamesWindowsRefuses) {
  ScopedHost sim;
  Accounts acc;
  // The 21-letter name is one past the limit; "\xff" is not valid UTF-8.
  const std::vector<std::string> refused = {
      "",    "line\nbreak", "tab\t", std::string("nul\0", 4), "del\x7f", "a\"b", "a/b", "a\\b", "a[b", "a]b",
      "a:b", "a;b",         "a|b",   "a=b",  "a,b", "a+b", "a*b", "a?b", "a<b", "a>b", "a@b", "...", ". .",
      "abcdefghijklmnopqrstu", "\xff"};
  for (const auto& name : refused)
    EXPECT_EQ(CodeOf(acc.AddUser({.name = name, .password = "p"})), NERR_BadUsername) << testing::PrintToString(name);
  // Twenty "é" are 40 bytes but 20 characters, so the limit counts characters; dots and spaces
  // mixed with other characters are allowed.
  for (const std::string name : {"abcdefghijklmnopqrst", "éééééééééééééééééééé", "o'brien.x y"})
    EXPECT_TRUE(acc.AddUser({.name = name, .password = "p"})) << name;
}

TEST(Accounts, ChangeLogNotesEveryChangingCall) {
  ScopedHost sim;
  Accounts acc;
  // Reads are not logged; each changing call is, whether it succeeds, is refused or hits a fault,
  // as "<op>\t<target>", with control characters written as \xNN.
  EXPECT_TRUE(ChangeLog()->empty());
  ASSERT_TRUE(acc.AddUser({.name = "ann", .password = "p"}));
  ASSERT_TRUE(acc.GetUser("ann"));
  ASSERT_TRUE(acc.GetUserLocalGroups("ann"));
  ASSERT_TRUE(acc.ListUsers());
  EXPECT_FALSE(acc.AddUser({.name = "ann", .password = "p"}));  // refused calls count too
  ASSERT_TRUE(acc.AddMember("Users", "ann"));
  // Code 5 is ERROR_ACCESS_DENIED, so the following DeleteUser fails but is still logged.
  ASSERT_TRUE(Faults().Add({.op = "NetUserDel", .code = 5}));
  EXPECT_FALSE(acc.DeleteUser("ann"));
  EXPECT_FALSE(acc.DeleteUser("line\nbreak"));
  EXPECT_EQ(*ChangeLog(), (std::vector<std::string>{"NetUserAdd\tann", "NetUserAdd\tann",
                                                    "NetLocalGroupAddMembers\tann", "NetUserDel\tann",
                                                    "NetUserDel\tline\\x0abreak"}));
  // Resetting the host empties the change log.
  ASSERT_TRUE(sim.host().Reset());
  EXPECT_TRUE(ChangeLog()->empty());
}

TEST(Accounts, LocalizedBuiltinNames) {
  // A French host returns French names for built-in accounts, with domain "BUILTIN".
  ScopedHost sim("fr");
  Accounts acc;
  auto admins = acc.LookupSid(*WellKnownSid(26));
  ASSERT_TRUE(admins);
  EXPECT_EQ(admins->name, "Administrateurs");
  EXPECT_EQ(admins->domain, "BUILTIN");
  EXPECT_EQ(acc.LookupSid(*WellKnownSid(36))->name, "Utilisateurs du Bureau à distance");
  EXPECT_EQ(acc.LookupSid("S-1-5-19")->name, "SERVICE LOCAL");
  // A domain SID whose relative id names no account fails with ERROR_NONE_MAPPED.
  EXPECT_EQ(CodeOf(acc.LookupSid("S-1-5-21-1-2-3-4000")), ERROR_NONE_MAPPED);
  EXPECT_EQ(CodeOf(WellKnownSid(999)), ERROR_INVALID_PARAMETER);
}

TEST(Accounts, InjectedFaultsHitTheirCountThenStop) {
  ScopedHost sim;
  Accounts acc;
  Faults faults;
  // count = 2 makes exactly the next two NetUserAdd calls fail; the third succeeds.
  ASSERT_TRUE(faults.Add({.op = "NetUserAdd", .code = 5, .count = 2}));
  EXPECT_EQ(CodeOf(acc.AddUser({.name = "d1", .password = "p"})), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(acc.AddUser({.name = "d1", .password = "p"})), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(acc.AddUser({.name = "d1", .password = "p"}));
  // A fault with a target hits only that account, matched without case ("D1"), and without a count
  // it lasts until Clear.
  ASSERT_TRUE(faults.Add({.op = "NetUserSetInfo", .target = "d1", .code = 1314}));
  EXPECT_EQ(CodeOf(acc.SetPassword("D1", "x")), 1314u);
  EXPECT_EQ(CodeOf(acc.SetPassword("D1", "x")), 1314u);
  EXPECT_TRUE(acc.SetPassword("Administrator", "x"));
  ASSERT_TRUE(faults.Clear());
  EXPECT_TRUE(acc.SetPassword("d1", "x"));
}

TEST(Accounts, ProfileRemovalKeepsLinkTargets) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "erin", .password = "p"}));
  ASSERT_TRUE(acc.CreateProfile("erin"));
  std::string sid = acc.GetUser("erin")->sid;
  auto dir = acc.ProfileDir(sid);
  ASSERT_TRUE(dir);
  auto outside = sim.root() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  // A link inside the profile points at a directory outside it; removal must delete the link but
  // keep its target's files.
  std::filesystem::create_directory_symlink(outside, *dir / "link");
  ASSERT_TRUE(acc.DeleteProfile(sid));
  EXPECT_FALSE(std::filesystem::exists(*dir));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
  // Once the profile is gone, a second removal fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CodeOf(acc.DeleteProfile(sid)), ERROR_FILE_NOT_FOUND);
}

TEST(Accounts, ConcurrentAdditionsAllLand) {
  ScopedHost sim;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      Accounts acc;
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(acc.AddUser({.name = fmt::format("u{}_{}", t, i), .password = "p"}));
    });
  for (auto& th : threads) th.join();
  // 43 is the 40 added users plus the 3 users a fresh host already holds.
  EXPECT_EQ(Accounts().ListUsers()->size(), 43u);
}

}  // namespace
}  // namespace kx::winsim
