/*
 * Tests the account bindings against a simulated host set up by each ScopedHost. Faults queued in
 * winsim::Faults make a named call fail with a given code. A fault still queued after a call shows
 * that the call never reached the host. LogCapture counts logged messages, and winsim::Accounts is
 * used directly to set up or inspect state the bindings do not expose.
 */
#include "xsys/xwin/users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/log_capture_test.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {
namespace {

namespace fs = std::filesystem;
using winsim::ScopedHost;

// Reads the flag word straight from the simulated database, bypassing the bindings.
uint32_t Flags(const std::string& name) { return winsim::Accounts().GetUser(name)->flags; }

// Covers named statuses plus one without a name, which shows in decimal and hex: 1314 is 0x522.
TEST(NetApiError, Texts) {
  struct Case {
    const char* source;
    uint32_t status;
    const char* text;
  } cases[] = {
      {"NetUserAdd", 2224, "NetUserAdd error: NERR_UserExists"},
      {"NetUserSetInfo", 1314, "NetUserSetInfo error: 1314 (522)"},
      {"NetLocalGroupAddMembers", 1378, "NetLocalGroupAddMembers error: ERROR_MEMBER_IN_ALIAS"},
      {"NetUserDel", 2452, "NetUserDel error: NERR_LastAdmin"},
  };
  for (const auto& c : cases) {
    Result<void> st = NetApiCall(c.source, c.status);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(st.error().As<NetApiError>()->Status, c.status);
  }
  // Status zero is success.
  EXPECT_TRUE(NetApiCall("NetUserAdd", 0));
}

TEST(Users, CreatedDisabledThenEnabled) {
  ScopedHost sim;
  ASSERT_TRUE(AddUser("kx_alice", "pw"));
  EXPECT_EQ(Flags("kx_alice"), DISABLED_USR_FLAGS);
  // Names match without regard to case, so an account differing only in case already exists.
  Result<void> again = AddUser("KX_ALICE", "pw");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "NetUserAdd error: NERR_UserExists");
  // A lockout set by hand goes with the whole flag word.
  ASSERT_TRUE(winsim::Accounts().SetFlags("kx_alice", DISABLED_USR_FLAGS | UF_LOCKOUT));
  ASSERT_TRUE(EnableUser("kx_alice"));
  // The word set by hand was 66115 | 16 = 66131. Enabling writes 66113, which drops the lockout
  // bit as well.
  EXPECT_EQ(Flags("kx_alice"), 66113u);
  ASSERT_TRUE(DisableUser("kx_alice"));
  EXPECT_EQ(Flags("kx_alice"), 66115u);
  // An unknown user yields the status's symbolic name through NetApiError.
  EXPECT_EQ(EnableUser("nobody").error().Message(), "NetUserSetInfo error: NERR_UserNotFound");
  ASSERT_TRUE(SetUserComment("kx_alice", "managed"));
  EXPECT_EQ(winsim::Accounts().GetUser("kx_alice")->usr_comment, "managed");
}

TEST(Users, ZeroCharacterReachesNoCall) {
  ScopedHost sim;
  // Queues ERROR_ACCESS_DENIED (5) for the next NetUserAdd; it must outlast the refused call.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserAdd", .code = 5}));
  // The explicit length keeps the zero byte inside the std::string.
  Result<void> st = AddUser(std::string("a\0b", 3), "pw");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrno(st.error(), ERROR_INVALID_PARAMETER));
  // The injected fault was not consumed: no call was made.
  EXPECT_EQ(AddUser("ok", "pw").error().Message(), "NetUserAdd error: ERROR_ACCESS_DENIED");
}

TEST(Users, LastAdminStatus) {
  ScopedHost sim;
  testing::LogCapture logs;
  ASSERT_TRUE(AddUser("bob", "pw"));
  // The fault applies to every NetUserSetInfo on bob until the faults are cleared.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserSetInfo", .target = "bob", .code = ERROR_LAST_ADMIN}));
  // Both flag changes report success because ERROR_LAST_ADMIN is swallowed, each with one log
  // line.
  EXPECT_TRUE(EnableUser("bob"));
  EXPECT_TRUE(DisableUser("bob"));
  EXPECT_EQ(logs.Count("ERROR_LAST_ADMIN in EnableUser()"), 1);
  EXPECT_EQ(logs.Count("ERROR_LAST_ADMIN in DisableUser()"), 1);
  // A password that did not change is not reported as changed.
  Result<void> st = ChangeUserPassword("bob", "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "NetUserSetInfo error: ERROR_LAST_ADMIN");
  EXPECT_EQ(logs.Count("ERROR_LAST_ADMIN in RotateUserCredential()"), 1);
  ASSERT_TRUE(winsim::Faults().Clear());
  // A count of 1 makes the fault fire once: the first change fails and the retry succeeds.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserSetInfo", .code = 2245, .count = 1}));
  EXPECT_EQ(ChangeUserPassword("bob", "x").error().Message(), "NetUserSetInfo error: NERR_PasswordTooShort");
  EXPECT_TRUE(ChangeUserPassword("bob", "x"));
}

TEST(Users, PasswordFingerprint) {
  ScopedHost sim;
  ASSERT_TRUE(AddUser("carol", "one"));
  auto rid = GetUserRelativeIdentifier("carol");
  ASSERT_TRUE(rid);
  auto first = GetCurrentPasswordHash(*rid);
  ASSERT_TRUE(first);
  // A SHA-256 digest in hex is 64 characters.
  EXPECT_EQ(first->size(), 64u);
  // Looking up by name ignores case and reaches the same record.
  EXPECT_EQ(*GetCurrentPasswordHashByUsername("CAROL"), *first);
  ASSERT_TRUE(ChangeUserPassword("carol", "two"));
  EXPECT_NE(*GetCurrentPasswordHash(*rid), *first);
  // No record exists for relative id 4000, so the registry key does not open.
  EXPECT_EQ(GetCurrentPasswordHash(4000).error().Message(), "failed to open registry key");

  auto unknown = GetUserRelativeIdentifier("nobody");
  ASSERT_FALSE(unknown);
  // The raw system error carries NERR_UserNotFound, not a NetApiError.
  EXPECT_TRUE(IsErrno(unknown.error(), 2221));
  // Quote shows the zero byte as \x00 in the message.
  EXPECT_EQ(GetUserRelativeIdentifier(std::string("a\0", 2)).error().Message(),
            "erorr while creating UTF16Ptr from string for username \"a\\x00\"");
  EXPECT_EQ(GetUsernameToUIDMapping()->at("carol"), *rid);
}

TEST(Users, GroupsAndMembers) {
  ScopedHost sim;
  ASSERT_TRUE(AddUser("dave", "pw"));
  ASSERT_TRUE(AddGroup("KxOps", "ops"));
  // Group names also match without regard to case.
  EXPECT_EQ(AddGroup("kxops", "").error().Message(), "NetLocalGroupAdd error: NERR_GroupExists");
  ASSERT_TRUE(AddUserToGroup("dave", "kxops"));
  EXPECT_EQ(AddUserToGroup("dave", "KXOPS").error().Message(),
            "NetLocalGroupAddMembers error: ERROR_MEMBER_IN_ALIAS");
  // Reads back the group's stored spelling, KxOps, not the spelling used to add the member.
  EXPECT_EQ(*GetLocalGroups("dave"), std::vector<std::string>{"KxOps"});
  EXPECT_EQ(GetGroup("kxops")->Name, "KxOps");
  EXPECT_EQ(GetGroup("kxops")->Id, "");
  ASSERT_TRUE(RemoveUserFromGroup("dave", "kxops"));
  // The second removal fails with a status that has no symbolic name: 1377 is 0x561.
  EXPECT_EQ(RemoveUserFromGroup("dave", "kxops").error().Message(), "NetLocalGroupDelMembers error: 1377 (561)");
  ASSERT_TRUE(RemoveGroup("kxops"));
  EXPECT_EQ(GetGroup("kxops").error().Message(), "NetLocalGroupGetInfo error: NERR_GroupNotFound");
}

TEST(Users, LocalizedGroupNames) {
  // A French host gives the localized names of the built-in groups.
  ScopedHost sim("fr");
  EXPECT_EQ(*GetNameFromSid(WinBuiltinRemoteDesktopUsersSid), "Utilisateurs du Bureau à distance");
  EXPECT_EQ(*GetNameFromSid(WinBuiltinAdministratorsSid), "Administrateurs");
  testing::LogCapture logs;
  // Type 1000 has no well-known SID, so the first step fails and logs once.
  EXPECT_FALSE(GetNameFromSid(1000));
  EXPECT_EQ(logs.Count("GetNameFromSid CreateWellKnownSid failed!"), 1);
}

TEST(Users, WellKnownSids) {
  const std::string machine = "S-1-5-21-1111111111-2222222222-3333333333";
  struct Case {
    std::string sid;
    bool well_known;
  } cases[] = {
      {machine + "-500", true},  {machine + "-501", true},   {machine + "-503", true},
      {machine + "-504", true},  {machine + "-999", true},   {machine + "-1000", false},
      {machine + "-1234", false}, {"S-1-5-32-544", true},    {"S-1-5-18", true},
      {"S-1-1-0", true},         {"S-1-5-21-1-2-1000", true}, {machine + "-", true},
      {machine + "-10x0", true}, {"", true},                 {machine + "-99999999999", true},
  };
  // The cases cover ids on each side of 1000, other authorities, too few sub-authorities, empty or
  // non-numeric ids, and one past 32 bits.
  for (const auto& c : cases) EXPECT_EQ(IsWellKnownSid(c.sid), c.well_known) << c.sid;
}

TEST(Users, NamesWindowsRefuses) {
  struct Case {
    std::string name;
    std::string why;  // "" accepted
  } cases[] = {
      {"alice", ""},
      {"abcdefghijklmnopqrst", ""},
      {"éééééééééééééééééééé", ""},
      {"o'brien.x y", ""},
      {"", "the name is empty"},
      {"abcdefghijklmnopqrstu", "the name has 21 characters, more than 20"},
      {"line\nbreak", "the name holds the control character U+000A"},
      {std::string("a\0b", 3), "the name holds the control character U+0000"},
      {"a\x7f", "the name holds the control character U+007F"},
      {"a/b", "the name holds the character '/'"},
      {"a\\b", "the name holds the character '\\'"},
      {"a\"b", "the name holds the character '\"'"},
      {"a:b", "the name holds the character ':'"},
      {"...", "the name is only dots and spaces"},
      {" . ", "the name is only dots and spaces"},
      {"\xff", "the name is not UTF-8"},
  };
  for (const auto& c : cases) {
    Result<void> st = CheckUserName(c.name);
    // An accepted name compares as the empty reason.
    EXPECT_EQ(st ? "" : st.error().Message(), c.why) << c.name;
  }
  // Every forbidden character is refused when placed between two ordinary letters.
  for (char ch : std::string("\"/\\[]:;|=,+*?<>")) EXPECT_FALSE(CheckUserName(std::string("a") + ch + "b")) << ch;
}

TEST(Users, RemoveUserOnlyTheAccountOfThatSid) {
  ScopedHost sim;
  ASSERT_TRUE(AddUser("hal", "pw"));
  std::string sid = winsim::Accounts().GetUser("hal")->sid;
  // Deleting the account and re-adding it under another letter case gives the name a new SID.
  ASSERT_TRUE(winsim::Accounts().DeleteUser("hal"));
  ASSERT_TRUE(AddUser("Hal", "pw"));
  // The stale SID no longer matches the account now reached as hal, so nothing is deleted.
  Result<void> st = RemoveUser("hal", sid);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("not " + sid), std::string::npos) << st.error().Message();
  EXPECT_TRUE(winsim::Accounts().GetUser("Hal"));
}

TEST(Users, RemoveUserKeepsWhatLinksPointTo) {
  ScopedHost sim;
  ASSERT_TRUE(AddUser("erin", "pw"));
  winsim::Accounts acc;
  ASSERT_TRUE(acc.CreateProfile("erin"));
  std::string sid = acc.GetUser("erin")->sid;
  fs::path home = *acc.ProfileDir(sid);
  fs::path outside = sim.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious.txt") << "keep";
  // A link inside the home points to a directory outside it.
  fs::create_directory_symlink(outside, home / "Documents");
  // Removal deletes the account, the home and the profile, but keeps the link's target and its
  // file.
  ASSERT_TRUE(RemoveUser("erin", sid));
  EXPECT_EQ(winsim::CodeOf(acc.GetUser("erin")), winsim::NERR_UserNotFound);
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(acc.ProfileDir(sid));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST(Users, RemoveUserWithoutSid) {
  ScopedHost sim;
  winsim::Accounts acc;
  // No home directory: success even without a SID.
  ASSERT_TRUE(AddUser("fay", "pw"));
  // fay has no profile, so the empty SID is never needed.
  EXPECT_TRUE(RemoveUser("fay", ""));
  // A home directory and no SID: the account goes, the directory stays.
  ASSERT_TRUE(AddUser("gus", "pw"));
  ASSERT_TRUE(acc.CreateProfile("gus"));
  fs::path home = *acc.ProfileDir(acc.GetUser("gus")->sid);
  // gus has a profile: the account is deleted first, then the missing SID stops the cleanup.
  Result<void> st = RemoveUser("gus", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to cleanup after user, sid is empty");
  EXPECT_FALSE(acc.GetUser("gus"));
  EXPECT_TRUE(fs::exists(home));
  testing::LogCapture logs;
  // The account is already gone, so the lookup that runs first fails and is logged.
  EXPECT_FALSE(RemoveUser("gus", ""));
  EXPECT_EQ(logs.Count("Failed to lookup user information"), 1);
}

TEST(Users, InfoAndAccountLookupKeepTheStoredName) {
  ScopedHost sim;
  // The account is added directly with a capitalized name, to check that the bindings return the
  // stored case.
  ASSERT_TRUE(
      winsim::Accounts().AddUser({.name = "Alice", .password = "pw", .usr_comment = "kxt-managed", .full_name = "Alice Liddell"}));
  std::string sid = winsim::Accounts().GetUser("Alice")->sid;

  auto info = GetUserInfo4("alice");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "Alice");
  EXPECT_EQ(info->FullName, "Alice Liddell");
  EXPECT_EQ(info->UserComment, "kxt-managed");
  EXPECT_EQ(info->Sid, sid);
  auto acct = LookupAccountName("ALICE");
  ASSERT_TRUE(acct) << acct.error().Message();
  EXPECT_EQ(acct->Name, "Alice");
  EXPECT_EQ(acct->Sid, sid);

  // Failures here are plain system errors, so they are checked by code.
  EXPECT_TRUE(IsErrno(GetUserInfo4("nobody").error(), winsim::NERR_UserNotFound));
  EXPECT_TRUE(IsErrno(LookupAccountName("nobody").error(), winsim::ERROR_NONE_MAPPED));

  // A zero character is refused before the system is asked: the faults stay.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserGetInfo", .code = 5}));
  ASSERT_TRUE(winsim::Faults().Add({.op = "LookupAccountName", .code = 5}));
  std::string bad("al\0ice", 6);
  // The zero character is refused first, so the queued faults stay in place.
  EXPECT_TRUE(IsErrno(GetUserInfo4(bad).error(), ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(IsErrno(LookupAccountName(bad).error(), ERROR_INVALID_PARAMETER));
  // The valid calls then consume those faults and fail with ERROR_ACCESS_DENIED.
  EXPECT_TRUE(IsErrno(GetUserInfo4("alice").error(), ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsErrno(LookupAccountName("alice").error(), ERROR_ACCESS_DENIED));
}

TEST(Utf16, Conversions) {
  EXPECT_EQ(UTF16PtrToString(nullptr), "");
  // A lone high surrogate followed by an ordinary unit becomes U+FFFD, encoded as EF BF BD.
  const char16_t text[] = {u'h', 0xD800, u'i', 0};
  EXPECT_EQ(UTF16PtrToString(text), "h\xEF\xBF\xBDi");
  std::u16string longer(0x100010, u'a');
  // The terminator lies 16 units past the cap, so reading stops at 0x100000 units.
  EXPECT_EQ(UTF16PtrToString(longer.data()).size(), 0x100000u);
  // Two-, three- and four-byte UTF-8 characters survive the round trip.
  EXPECT_EQ(UTF16ToString(*UTF16FromString("é€😀")), "é€😀");
  // A character above U+FFFF takes two UTF-16 units.
  EXPECT_EQ(UTF16FromString("😀")->size(), 2u);
  EXPECT_EQ(ANSIPtrToString("abc"), "abc");
}

}  // namespace
}  // namespace kx::xsys::xwin
