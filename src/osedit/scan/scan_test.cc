/*
 * Tests the Windows scanner against a simulated host. In each test that needs one, a ScopedHost
 * provides accounts, groups, registry values and injected faults. The tests cover case-insensitive
 * user lookup returning stored names, group membership, the fixed errors of unimplemented lookups,
 * domain-controller detection by product type, and fingerprints that equal the layer's per-user
 * hash and follow password changes. They also cover the file helpers, using a temporary directory.
 */
#include "osedit/scan/scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/syscall.h"
#include "xsys/xwin/users.h"

namespace kx::osedit::scan {
namespace {

namespace fs = std::filesystem;
using winsim::ScopedHost;
using xsys::xwin::IsErrno;

const Context kCtx = Context::Background();

TEST(Scanner, LookupUserGivesTheStoredNameSidAndComment) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "Alice", .password = "pw", .usr_comment = "kxt-managed", .full_name = "Alice L."}));
  auto os = New();
  // The lookup is asked for "alice", but the record is stored as "Alice".
  auto u = os->LookupUser(kCtx, "alice");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Username, "Alice");
  EXPECT_EQ(u->Uid, winsim::Accounts().GetUser("Alice")->sid);
  EXPECT_EQ(u->Name, "Alice L.");
  EXPECT_EQ(u->Gid, "unknown");
  EXPECT_EQ(u->HomeDir, "Unknown directory");
  EXPECT_EQ(u->Comment, "kxt-managed");

  // An unknown user surfaces the system's error code.
  EXPECT_TRUE(IsErrno(os->LookupUser(kCtx, "bob").error(), winsim::NERR_UserNotFound));
  // A zero character is refused before the system is asked.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetUserGetInfo", .code = 5}));
  EXPECT_TRUE(IsErrno(os->LookupUser(kCtx, std::string("ali\0ce", 6)).error(), winsim::ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(IsErrno(os->LookupUser(kCtx, "alice").error(), winsim::ERROR_ACCESS_DENIED));
}

TEST(Scanner, GroupsAndMemberships) {
  ScopedHost sim;
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "pw"}));
  ASSERT_TRUE(winsim::Accounts().AddGroup("Ops", "kxt-managed"));
  ASSERT_TRUE(winsim::Accounts().AddMember("Ops", "alice"));
  auto os = New();
  // Group lookup also ignores letter case and returns the stored name.
  EXPECT_EQ(os->LookupGroup(kCtx, "ops")->Name, "Ops");
  EXPECT_EQ(os->LookupGroup(kCtx, "ops")->Comment, "kxt-managed");
  EXPECT_EQ(os->LookupGroup(kCtx, "ops")->Gid, "");
  // Error messages give the API name and the symbolic code.
  EXPECT_EQ(os->LookupGroup(kCtx, "nope").error().Message(), "NetLocalGroupGetInfo error: NERR_GroupNotFound");
  EXPECT_EQ(*os->GroupsForUser(kCtx, {.Username = "alice"}), std::vector<std::string>{"Ops"});
  auto missing = os->GroupsForUser(kCtx, {.Username = "ghost"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "NetUserGetLocalGroups error: NERR_UserNotFound");
}

// No simulated host is needed, because these methods return fixed errors without asking the
// system.
TEST(Scanner, UnimplementedLookups) {
  auto os = New();
  EXPECT_EQ(os->LookupUserId(kCtx, "1").error().Message(), "scan: LookupUserId not implemented on windows");
  EXPECT_EQ(os->LookupGroupId(kCtx, "1").error().Message(), "scan: LookupGroupId not implemented on windows");
  EXPECT_EQ(os->LookupUserGecosField(kCtx, "a").error().Message(),
            "scan: LookupUserGecosField not implemented on windows");
  EXPECT_EQ(os->LookupUserPasswordPolicy(kCtx, "a").error().Message(),
            "scan: LookupUserPasswordPolicy not implemented on windows");
  EXPECT_EQ(os->LookupUserShell(kCtx, "a").error().Message(), "scan: LookupUserShell not implemented on windows");
  EXPECT_EQ(os->GetGroupInfo(kCtx).error().Message(), "scan: GetGroupInfo not implemented on windows");
}

TEST(Scanner, DomainControllerByProductType) {
  ScopedHost sim;
  const char* key = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
  struct Case {
    const char* type;
    bool dc;
  } cases[] = {{"LanmanNT", true}, {"ServerNT", false}, {"WinNT", false}, {"lanmannt", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(winsim::Registry().SetValue(winsim::HKEY_LOCAL_MACHINE, key, "ProductType",
                                            winsim::RegValue::String(c.type)));
    auto dc = IsDomainController();
    ASSERT_TRUE(dc) << c.type;
    EXPECT_EQ(*dc, c.dc) << c.type;
  }
  // With the value removed, the registry's not-found error is passed through.
  ASSERT_TRUE(winsim::Registry().DeleteValue(winsim::HKEY_LOCAL_MACHINE, key, "ProductType"));
  auto missing = IsDomainController();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), winsim::ERROR_FILE_NOT_FOUND));
}

TEST(Scanner, FingerprintsFollowPasswords) {
  ScopedHost sim;
  for (const char* name : {"alice", "bob"}) ASSERT_TRUE(winsim::Accounts().AddUser({.name = name, .password = "pw"}));
  auto os = New();
  auto first = os->GatherServerAccountStateForAccountEventLoop(kCtx);
  ASSERT_TRUE(first) << first.error().Message();
  auto users = winsim::Accounts().ListUsers();
  // The map must cover every account the simulated host lists, not only the two added here.
  ASSERT_EQ(first->PasswordHashesByUsername.size(), users->size());
  for (const auto& u : *users) {
    // The layer's own value, so the password changer compares equal.
    EXPECT_EQ(first->PasswordHashesByUsername.at(u.name), *xsys::xwin::GetCurrentPasswordHashByUsername(u.name))
        << u.name;
    // Each fingerprint is 64 characters, the length of hex-encoded SHA-256.
    EXPECT_EQ(first->PasswordHashesByUsername.at(u.name).size(), 64u);
  }

  // An unchanged host must give an identical map.
  auto same = os->GatherServerAccountStateForAccountEventLoop(kCtx);
  EXPECT_EQ(same->PasswordHashesByUsername, first->PasswordHashesByUsername);
  ASSERT_TRUE(winsim::Accounts().SetPassword("alice", "x"));
  auto after = os->GatherServerAccountStateForAccountEventLoop(kCtx);
  EXPECT_NE(after->PasswordHashesByUsername.at("alice"), first->PasswordHashesByUsername.at("alice"));
  // Changing alice's password leaves bob's fingerprint as it was.
  EXPECT_EQ(after->PasswordHashesByUsername.at("bob"), first->PasswordHashesByUsername.at("bob"));

  // One unreadable record fails the whole gathering.
  uint32_t rid = winsim::Accounts().GetUser("bob")->rid;
  // Denies bob's record key, whose path uses the RID as 8 upper-case hex digits.
  ASSERT_TRUE(winsim::Registry().SetDenied(winsim::HKEY_LOCAL_MACHINE,
                                           fmt::format("SAM\\SAM\\Domains\\Account\\Users\\{:08X}", rid), true));
  auto denied = os->GatherServerAccountStateForAccountEventLoop(kCtx);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "failed to open registry key");
}

TEST(Scanner, Files) {
  // The directory name includes the process id, so concurrent runs do not share files.
  fs::path dir = fs::temp_directory_path() / ("kxscan." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "hello";
  std::ofstream(dir / "b.txt") << "x";
  auto os = New();
  EXPECT_TRUE(*os->FileEquals(kCtx, (dir / "a.txt").string(), "hello"));
  EXPECT_FALSE(*os->FileEquals(kCtx, (dir / "a.txt").string(), "hell"));
  // The glob results come back sorted.
  EXPECT_EQ(*os->Glob(kCtx, (dir / "*.txt").string()),
            (std::vector<std::string>{(dir / "a.txt").string(), (dir / "b.txt").string()}));
  // A pattern with no match gives an empty list, not an error.
  EXPECT_TRUE(os->Glob(kCtx, (dir / "*.none").string())->empty());
  auto st = os->Stat(kCtx, (dir / "a.txt").string());
  ASSERT_TRUE(st);
  // The size is 5, the length of "hello".
  EXPECT_EQ(st->Size, 5);
  EXPECT_EQ(st->Name, "a.txt");
  // A missing path makes Stat fail.
  EXPECT_FALSE(os->Stat(kCtx, (dir / "zz").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kx::osedit::scan
