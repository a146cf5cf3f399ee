/*
 * Tests the simulated host across processes and areas: the account database as seen by other
 * programs and after a process dies, the registry tree, sessions, credentials and DPAPI blobs,
 * tokens and folders, host facts, the refusal to overwrite unreadable state, the event log and
 * services. Each test starts from its own ScopedHost. ScopedEnv sets or unsets variables that the
 * simulation reads on every call, and OtherProgram and ReplaceDatabase change host.db directly, as
 * an outside program would.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "base/filelock.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/credentials.h"
#include "lib/winsim/eventlog.h"
#include "lib/winsim/facts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/security.h"
#include "lib/winsim/services.h"
#include "lib/winsim/sessions.h"
#include "lib/winsim/testing.h"

namespace kx::winsim {
namespace {

// Sets or unsets one environment variable for a scope and puts back the earlier value, or removes
// the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change; `name` is kept only as a pointer, so it must
    // outlive the object.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs SQL on a host's database as another program would.
void OtherProgram(const std::filesystem::path& db, const char* sql) {
  sqlite3* h = nullptr;
  // The database is opened read-write without the create flag, so a missing host.db fails the
  // assertion instead of creating an empty file.
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  // sqlite3_free accepts the null message left by a successful exec.
  sqlite3_free(msg);
  sqlite3_close_v2(h);
}

// Puts `file` in place of `root`'s database, as a program replacing the host would.
void ReplaceDatabase(const std::filesystem::path& root, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  // The WAL and shared-memory sidecars are removed first, so that nothing of the old database is
  // replayed over the new file.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(root / (std::string("host.db") + suffix));
  // Copying to a side name and then renaming puts the whole new file in place in one step, so a
  // reader never sees half a copy.
  fs::copy_file(file, root / "host.db.new");
  fs::rename(root / "host.db.new", root / "host.db");
}

TEST(Store, ReadsFollowTheFileNotTheParsedCopy) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "alice", .password = "pw"}));
  // The first read opens the connection that the later reads reuse, so these reads show that a
  // kept connection does not serve stale data.
  ASSERT_TRUE(acc.GetUser("alice"));  // connection made and kept
  // Another program changes the record: the next read sees it.
  OtherProgram(sim.root() / "host.db", "UPDATE users SET name = 'carol', fold = 'CAROL' WHERE fold = 'ALICE'");
  EXPECT_FALSE(acc.GetUser("alice"));
  EXPECT_EQ(acc.GetUser("carol")->name, "carol");

  // Another program replaces the whole database: the next call uses the new file.
  ScopedHost other;
  ASSERT_TRUE(Accounts(other.host()).AddUser({.name = "dave", .password = "pw"}));
  // Checkpointing with TRUNCATE moves the WAL contents into host.db itself, so copying that one
  // file carries dave with it.
  OtherProgram(other.root() / "host.db", "PRAGMA wal_checkpoint(TRUNCATE)");
  ReplaceDatabase(sim.root(), other.root() / "host.db");
  EXPECT_FALSE(acc.GetUser("carol"));
  EXPECT_EQ(acc.GetUser("dave")->name, "dave");
  // After the swap, writes go to sim's copy only: erin must not appear in the database it was
  // copied from.
  ASSERT_TRUE(acc.AddUser({.name = "erin", .password = "pw"}));
  EXPECT_TRUE(Accounts(other.host()).GetUser("dave"));
  EXPECT_FALSE(Accounts(other.host()).GetUser("erin"));
}

// Account reads take what writers last committed; another process holding
// the root's lock in the middle of a change does not hold them up.
TEST(Store, AccountReadsDoNotWaitForTheRootLock) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "alice", .password = "pw"}));
  ASSERT_TRUE(acc.AddMember("Administrators", "alice"));
  ASSERT_TRUE(acc.GetUser("alice"));  // connection made and kept
  // A lock of another open file excludes this process too, as another's would.
  auto held = FileLock::Acquire(Context::Background(), (sim.root() / ".lock").string(), std::chrono::seconds(5));
  ASSERT_TRUE(held);
  auto reads = std::async(std::launch::async, [&] {
    auto groups = acc.GetUserLocalGroups("ALICE");
    return acc.GetUser("alice").has_value() && groups && *groups == std::vector<std::string>{"Administrators"} &&
           acc.GetGroup("administrators").has_value();
  });
  // Ten seconds of waiting exceeds the lock's five seconds, so a read that waited for the lock
  // would still be caught by the result check rather than by a hang.
  ASSERT_EQ(reads.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(reads.get());
  held->Unlock();
}

// A change is kept once the call returns, even if its process dies at once;
// a child of a process that used the host makes its own connection.
TEST(Store, ChangesOutliveTheirProcess) {
  ScopedHost sim;
  Accounts acc;
  ASSERT_TRUE(acc.AddUser({.name = "alice", .password = "pw"}));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = Accounts().AddUser({.name = "zed", .password = "pw"}).has_value() &&
              Accounts().AddMember("Administrators", "zed").has_value();
    // SIGKILL skips destructors and exit handlers, so anything not yet committed when AddMember
    // returned would be lost. Exit code 1 marks a failed call instead.
    if (ok) kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child's calls failed";
  EXPECT_EQ(*acc.GetUserLocalGroups("zed"), std::vector<std::string>{"Administrators"});
  ASSERT_TRUE(acc.AddUser({.name = "bob", .password = "pw"}));
  // Six users: the three seeded accounts plus alice, zed and bob.
  EXPECT_EQ(acc.ListUsers()->size(), 6u);
}

TEST(Registry, TypedValuesAndOutcomes) {
  ScopedHost sim;
  Registry reg;
  const std::string key = "SOFTWARE\\Kestrix\\Test";
  EXPECT_EQ(CodeOf(reg.GetValue(HKEY_CURRENT_USER, key, "x")), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(reg.SetValue(HKEY_CURRENT_USER, key, "s", RegValue::String("text")));
  ASSERT_TRUE(reg.SetValue(HKEY_CURRENT_USER, key, "d", RegValue::DWord(76)));
  ASSERT_TRUE(reg.SetValue(HKEY_CURRENT_USER, key, "q", RegValue::QWord(1ull << 40)));
  ASSERT_TRUE(reg.SetValue(HKEY_CURRENT_USER, key, "b", RegValue::Binary(std::string("\0\1\2", 3))));
  // The empty name is the key's default value.
  ASSERT_TRUE(reg.SetValue(HKEY_CURRENT_USER, key, "", RegValue::String("default")));
  // Key and value names match case-insensitively: a different spelling finds the same key and
  // value.
  EXPECT_EQ(reg.GetValue(HKEY_CURRENT_USER, "software\\KESTRIX\\test", "S")->data, "text");
  EXPECT_EQ(reg.GetValue(HKEY_CURRENT_USER, key, "d")->Integer(), 76u);
  // A DWORD value is stored as exactly four bytes.
  EXPECT_EQ(reg.GetValue(HKEY_CURRENT_USER, key, "d")->data.size(), 4u);
  EXPECT_EQ(reg.GetValue(HKEY_CURRENT_USER, key, "q")->Integer(), 1ull << 40);
  EXPECT_EQ(reg.GetValue(HKEY_CURRENT_USER, key, "b")->data, std::string("\0\1\2", 3));
  EXPECT_EQ(reg.GetValue(HKEY_CURRENT_USER, key, "")->data, "default");
  EXPECT_EQ(CodeOf(reg.GetValue(HKEY_LOCAL_MACHINE, key, "s")), ERROR_FILE_NOT_FOUND);
  // SubKeys returns the name as it was first created, not as it was asked for.
  EXPECT_EQ(*reg.SubKeys(HKEY_CURRENT_USER, "SOFTWARE\\Kestrix"), std::vector<std::string>{"Test"});

  // Denial blocks reads and writes alike, until it is lifted again before the key is deleted.
  ASSERT_TRUE(reg.SetDenied(HKEY_CURRENT_USER, key, true));
  EXPECT_EQ(CodeOf(reg.GetValue(HKEY_CURRENT_USER, key, "s")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(reg.SetValue(HKEY_CURRENT_USER, key, "s", RegValue::String("y"))), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(reg.SetDenied(HKEY_CURRENT_USER, key, false));
  // DeleteKey removes the whole subtree, so the child key Test can no longer be opened.
  ASSERT_TRUE(reg.DeleteKey(HKEY_CURRENT_USER, "SOFTWARE\\Kestrix"));
  EXPECT_EQ(CodeOf(reg.OpenKey(HKEY_CURRENT_USER, key)), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, ATreeEndsAtItsOwnKeys) {
  ScopedHost sim;
  Registry reg;
  // "b\\c" is a child of b, while "bc", "b[" and "b]" are siblings that only share its prefix,
  // some with characters that are special in patterns.
  for (const char* k : {"b", "b\\c", "bc", "b[", "b]", "a"}) ASSERT_TRUE(reg.CreateKey(HKEY_CURRENT_USER, std::string("SOFTWARE\\K\\") + k));
  using Names = std::vector<std::string>;
  EXPECT_EQ(*reg.SubKeys(HKEY_CURRENT_USER, "software\\k"), (Names{"a", "b", "b[", "b]", "bc"}));
  EXPECT_EQ(*reg.SubKeys(HKEY_CURRENT_USER, "SOFTWARE\\K\\B"), Names{"c"});
  ASSERT_TRUE(reg.DeleteKey(HKEY_CURRENT_USER, "SOFTWARE\\K\\B"));
  // Deleting b took only b and its child; its siblings that share the prefix remain.
  EXPECT_EQ(*reg.SubKeys(HKEY_CURRENT_USER, "SOFTWARE\\K"), (Names{"a", "b[", "b]", "bc"}));
  EXPECT_EQ(CodeOf(reg.OpenKey(HKEY_CURRENT_USER, "SOFTWARE\\K\\b\\c")), ERROR_FILE_NOT_FOUND);
}

TEST(Sessions, LogoffEndsRdpAndResetsConsole) {
  ScopedHost sim;
  Sessions s;
  ASSERT_TRUE(Accounts().AddUser({.name = "Alice", .password = "p"}));
  auto rdp = s.Add({.protocol = WTS_PROTOCOL_RDP, .user = "Alice"});
  ASSERT_TRUE(rdp);
  // Id 1 is the seeded console session, so a second session with that id is refused.
  EXPECT_EQ(CodeOf(s.Add({.id = 1, .protocol = WTS_PROTOCOL_CONSOLE})), ERROR_INVALID_PARAMETER);  // id taken
  auto pid = s.StartProcess("notepad.exe", *Accounts().LookupName("alice"), *rdp);
  ASSERT_TRUE(pid);
  auto info = s.Query(*rdp);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->station, "RDP-Tcp#" + std::to_string(*rdp));
  // The session's domain is the seeded computer name.
  EXPECT_EQ(info->domain, "KXSIM-HOST");
  EXPECT_GT(info->logon, 0);
  // Starting a process for alice also made her profile directory.
  EXPECT_TRUE(Accounts().ProfileDir(*Accounts().LookupName("alice")));

  ASSERT_TRUE(s.Logoff(*rdp));
  EXPECT_EQ(CodeOf(s.Query(*rdp)), ERROR_CTX_WINSTATION_NOT_FOUND);
  // Logging off ended the session's process too, so terminating it is refused.
  EXPECT_EQ(CodeOf(s.TerminateProcess(*pid)), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(s.Logoff(1));
  // The console session survives logoff with its user cleared; the two left are the seeded
  // sessions 0 and 1.
  EXPECT_EQ(s.Query(1)->user, "");
  EXPECT_EQ(s.Enumerate()->size(), 2u);
}

TEST(Credentials, GenericEntriesPerAccount) {
  ScopedHost sim;
  Credentials creds;
  EXPECT_EQ(CodeOf(creds.Read("SSH://C:/k/id")), ERROR_NOT_FOUND);
  EXPECT_EQ(SysError(ERROR_NOT_FOUND).Message(), "Element not found.");
  ASSERT_TRUE(creds.Write({.target = "SSH://C:/k/id", .blob = "one"}));
  // Targets match case-insensitively, so this write replaces the first entry rather than adding a
  // second one.
  ASSERT_TRUE(creds.Write({.target = "ssh://c:/k/id", .blob = "two", .persist = CRED_PERSIST_ENTERPRISE}));
  auto c = creds.Read("SSH://C:/k/id");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->blob, "two");
  EXPECT_EQ(c->persist, CRED_PERSIST_ENTERPRISE);
  EXPECT_EQ(creds.List()->size(), 1u);
  ASSERT_TRUE(creds.Write({.target = "secret", .blob = "correct horse battery staple"}));
  // The file is read as raw text to check what is kept on disk.
  std::ifstream in(sim.root() / "credentials.json");
  std::string stored(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(stored.find("636f727265637420686f727365"), std::string::npos);  // kept sealed at rest
  EXPECT_EQ(creds.Read("SECRET")->blob, "correct horse battery staple");
  EXPECT_EQ(CodeOf(creds.Write({.target = ""})), ERROR_INVALID_PARAMETER);
  {
    ScopedEnv as("KXSIM_USER", "SYSTEM");
    // Another account sees none of the Administrator's entries: credentials are stored per
    // account.
    EXPECT_EQ(CodeOf(creds.Read("SSH://C:/k/id")), ERROR_NOT_FOUND);
  }
  ASSERT_TRUE(creds.Delete("SSH://C:/k/id"));
  EXPECT_EQ(CodeOf(creds.Delete("SSH://C:/k/id")), ERROR_NOT_FOUND);
}

TEST(Dpapi, BoundToAccountAndIntact) {
  ScopedHost sim;
  auto blob = ProtectData("secret", "salt");
  ASSERT_TRUE(blob);
  EXPECT_EQ(*UnprotectData(*blob, "salt"), "secret");
  // Unprotecting with a different entropy fails, just as a blob with its last byte flipped or a
  // blob that is not one at all fails.
  EXPECT_EQ(CodeOf(UnprotectData(*blob, "other")), ERROR_INVALID_DATA);
  std::string tampered = *blob;
  tampered.back() ^= 1;
  EXPECT_EQ(CodeOf(UnprotectData(tampered, "salt")), ERROR_INVALID_DATA);
  EXPECT_EQ(CodeOf(UnprotectData("junk")), ERROR_INVALID_DATA);
  ScopedEnv as("KXSIM_USER", "SYSTEM");
  // The blob is bound to the account that made it, so a different KXSIM_USER cannot open it.
  EXPECT_EQ(CodeOf(UnprotectData(*blob, "salt")), ERROR_INVALID_DATA);
}

TEST(Dpapi, DescriptionTravelsInTheBlob) {
  ScopedHost sim;
  auto blob = ProtectDataDescribed("secret", "KXT Encrypted Data");
  ASSERT_TRUE(blob);
  auto back = UnprotectDataDescribed(*blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "secret");
  EXPECT_EQ(back->description, "KXT Encrypted Data");
  auto plain = UnprotectDataDescribed(*ProtectData("old"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data, "old");
  // A blob made without a description reads back with an empty one.
  EXPECT_EQ(plain->description, "");
  std::string tampered = *blob;
  tampered.back() ^= 1;
  EXPECT_EQ(CodeOf(UnprotectDataDescribed(tampered)), ERROR_INVALID_DATA);
}

TEST(Security, TokensGroupsAndLevels) {
  ScopedHost sim;
  // These variables are unset so that the default identity and token apply whatever the outer
  // environment holds.
  ScopedEnv no_groups("KXSIM_TOKEN_GROUPS", nullptr);
  ScopedEnv no_level("KXSIM_INTEGRITY", nullptr);
  ScopedEnv no_svc(kServiceNameEnv, nullptr);
  auto me = CurrentIdentity();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->user, "Administrator");

  auto own = OpenProcessToken();
  ASSERT_TRUE(own);
  auto info = GetTokenInfo(*own);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->integrity, 12288u);
  EXPECT_EQ(info->groups[1], "S-1-5-4");

  auto dup = DuplicateTokenEx(*own, SecurityImpersonation, TokenPrimary);
  ASSERT_TRUE(dup);
  // The level is taken from the RID of the integrity SID, so S-1-16-4096 gives 4096, and only the
  // duplicate changes.
  ASSERT_TRUE(SetTokenIntegrity(*dup, "S-1-16-4096"));
  EXPECT_EQ(GetTokenInfo(*dup)->integrity, 4096u);
  EXPECT_EQ(GetTokenInfo(*own)->integrity, 12288u);
  // A SID outside the integrity authority is refused.
  EXPECT_EQ(CodeOf(SetTokenIntegrity(*dup, "S-1-5-18")), ERROR_INVALID_PARAMETER);

  auto ls = LogonUser("LocalService", "NT AUTHORITY", "", LOGON32_LOGON_SERVICE);
  ASSERT_TRUE(ls);
  auto lsinfo = GetTokenInfo(*ls);
  EXPECT_EQ(lsinfo->user.sid, "S-1-5-19");
  EXPECT_EQ(lsinfo->groups[1], "S-1-5-6");
  // LocalService logs on only with an empty password; a wrong password and an unknown user both
  // give ERROR_LOGON_FAILURE.
  EXPECT_EQ(CodeOf(LogonUser("LocalService", "NT AUTHORITY", "pw", LOGON32_LOGON_SERVICE)), ERROR_LOGON_FAILURE);
  EXPECT_EQ(CodeOf(LogonUser("nobody", ".", "pw", LOGON32_LOGON_INTERACTIVE)), ERROR_LOGON_FAILURE);
  auto env = TokenEnvironment(*ls);
  ASSERT_TRUE(env);
  // The token's environment starts with the KXSIM_USER a child process would get.
  EXPECT_EQ((*env)[0], "KXSIM_USER=LOCAL SERVICE");
  {
    // The child's view of that token.
    ScopedEnv u("KXSIM_USER", "LOCAL SERVICE");
    ScopedEnv g("KXSIM_TOKEN_GROUPS", "S-1-1-0,S-1-5-6");
    // A child with these variables set resolves back to LocalService's SID.
    EXPECT_EQ(CurrentIdentity()->sid, "S-1-5-19");
  }
  for (auto h : {*own, *dup, *ls}) EXPECT_TRUE(CloseToken(h));
  // Each token closes once; a second close gives ERROR_INVALID_HANDLE.
  EXPECT_EQ(CodeOf(CloseToken(*own)), ERROR_INVALID_HANDLE);
}

TEST(Security, FoldersAndEnvironment) {
  ScopedHost sim;
  ScopedEnv a("LOCALAPPDATA", nullptr);
  ScopedEnv b("SystemRoot", nullptr);
  auto local = KnownFolderPath(KnownFolder::LocalAppData);
  ASSERT_TRUE(local);
  // Without real variables, folders lie under the simulated drive root/C.
  EXPECT_EQ(*local, (sim.root() / "C/Users/Administrator/AppData/Local").string());
  EXPECT_EQ(Getenv("LOCALAPPDATA"), *local);
  // Unknown variables and a lone percent sign are left as written.
  EXPECT_EQ(ExpandEnvironmentStrings("%SystemRoot%\\x %NOPE% 100%"),
            (sim.root() / "C/Windows").string() + "\\x %NOPE% 100%");
  ScopedEnv real("LOCALAPPDATA", "/real/x/Local");
  EXPECT_EQ(Getenv("LOCALAPPDATA"), "/real/x/Local");
  // A real LOCALAPPDATA wins, and LocalLow is built next to it: /real/x/Local gives
  // /real/x/LocalLow.
  EXPECT_EQ(*KnownFolderPath(KnownFolder::LocalAppDataLow), "/real/x/LocalLow");
}

TEST(Facts, DhcpAndSecurityCenter) {
  ScopedHost sim;
  Facts facts;
  auto f = facts.Get();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->adapters.size(), 1u);
  // Option 245 is given an answer on the seeded adapter; option 15 stays unset and reads back
  // empty.
  f->adapters[0].dhcp[245] = std::string("\xa8\x3f\x81\x10", 4);
  f->adapters.push_back({.name = "{slow}", .dhcp_delay_ms = 200});
  f->wsc_health[4] = 3;
  ASSERT_TRUE(facts.Set(*f));
  EXPECT_EQ(*facts.DhcpRequestParams(f->adapters[0].name, 245), std::string("\xa8\x3f\x81\x10", 4));
  EXPECT_EQ(*facts.DhcpRequestParams(f->adapters[0].name, 15), "");
  auto start = std::chrono::steady_clock::now();
  // Adapter names match case-insensitively, and the 200 ms delay is waited out before the answer
  // is returned.
  EXPECT_EQ(*facts.DhcpRequestParams("{SLOW}", 245), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(CodeOf(facts.DhcpRequestParams("{none}", 245)), ERROR_NOT_FOUND);
  EXPECT_EQ(*facts.SecurityProviderHealth(4), 3u);
  f->wsc_present = false;
  ASSERT_TRUE(facts.Set(*f));
  EXPECT_EQ(CodeOf(facts.SecurityProviderHealth(1)), ERROR_MOD_NOT_FOUND);
  // Security Center is marked absent, so its health call fails and its DLL does not load.
  EXPECT_FALSE(*facts.DllPresent("Wscapi.dll"));
  // The support library is still absent at this point, so its BitLocker export cannot be reached.
  EXPECT_EQ(CodeOf(facts.BitLockerProtectionStatus()), ERROR_MOD_NOT_FOUND);
  f->support_library_present = true;
  f->bitlocker_status = 1;
  ASSERT_TRUE(facts.Set(*f));
  EXPECT_EQ(*facts.BitLockerProtectionStatus(), 1u);
  EXPECT_TRUE(*facts.DllPresent("netapi32.dll"));
}

TEST(State, UnreadableFilesAreNotOverwritten) {
  struct Case {
    const char* file;
    std::function<Result<void>()> change;
    const char* want;
  };
  const Case cases[] = {
      {"host.json", [] { return Facts().Set(HostFacts{}); }, "host.json is not a JSON object"},
      {"sessions.json", []() -> Result<void> {
         KX_TRY(Sessions().Add({.protocol = WTS_PROTOCOL_RDP, .user = "Administrator"}));
         return Ok();
       },
       "sessions.json is not a JSON object"},
      {"host.db", [] { return Accounts().AddUser({.name = "x"}); }, "host.db: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScopedHost sim;
    EXPECT_EQ(std::filesystem::status(sim.root()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::ofstream(sim.root() / "broken") << "{broken";
    // host.db is swapped in by rename with its sidecars removed; the JSON files are simply renamed
    // over.
    if (std::string_view(c.file) == "host.db") {
      ReplaceDatabase(sim.root(), sim.root() / "broken");
    } else {
      std::filesystem::rename(sim.root() / "broken", sim.root() / c.file);
    }
    auto st = c.change();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    std::ifstream in(sim.root() / c.file);
    // A failed change leaves the unreadable file exactly as it was.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{broken");
  }
}

TEST(EventLog, EventsReadBack) {
  ScopedHost sim;
  EventLog log;
  EXPECT_FALSE(*log.SourceExists("Kestrix"));
  ASSERT_TRUE(log.InstallAsEventCreate("Kestrix", 7));
  // Source names match case-insensitively.
  EXPECT_TRUE(*log.SourceExists("kestrix"));
  const std::string key = std::string(kEventLogApplicationKey) + "\\Kestrix";
  EXPECT_EQ(Registry().GetValue(HKEY_LOCAL_MACHINE, key, "TypesSupported")->Integer(), 7u);
  EXPECT_EQ(Registry().GetValue(HKEY_LOCAL_MACHINE, key, "EventMessageFile")->type, REG_EXPAND_SZ);
  // A second install fails with a message naming the key.
  EXPECT_EQ(log.InstallAsEventCreate("Kestrix", 7).error().Message(), key + " registry key already exists");
  ASSERT_TRUE(log.RemoveSource("Kestrix"));
  EXPECT_EQ(CodeOf(log.RemoveSource("Kestrix")), ERROR_FILE_NOT_FOUND);
  // Reporting works even after the source was removed, and the text with its newline, tab and
  // backslash reads back unchanged.
  ASSERT_TRUE(log.Report("Kestrix", EVENTLOG_WARNING_TYPE, 3, "two\nlines\twith tab \\ slash"));
  auto events = log.Read();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ((*events)[0].id, 3u);
  EXPECT_EQ((*events)[0].source, "Kestrix");
  EXPECT_EQ((*events)[0].text, "two\nlines\twith tab \\ slash");
}

TEST(Services, StartControlStopDelete) {
  ScopedHost sim;
  ServiceManager scm;
  const std::string name = "kxsim-test";
  // The test service is given its own name as its argument.
  ASSERT_TRUE(scm.Create({.name = name, .display_name = "Test", .binary_path = EscapeArg(WINSIM_TEST_SERVICE) + " " + name}));
  // Service names match case-insensitively, so the upper-case name already exists.
  EXPECT_EQ(CodeOf(scm.Create({.name = "KXSIM-TEST"})), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(CodeOf(scm.Control(name, SERVICE_CONTROL_STOP)), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(scm.SetFailureActions(name, {.reset_period = 180, .actions = {{1, 10}, {1, 30}, {1, 60}}}));
  EXPECT_EQ(scm.GetFailureActions(name)->actions.size(), 3u);

  ASSERT_TRUE(scm.Start(name));
  EXPECT_EQ(CodeOf(scm.Start(name)), ERROR_SERVICE_ALREADY_RUNNING);
  ServiceStatus st;
  // Polls up to 1000 times at 20 ms, about 20 seconds, for the service to report running.
  for (int i = 0; i < 1000; ++i) {
    st = *scm.Query(name);
    if (st.state == SERVICE_RUNNING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  EXPECT_EQ(st.accepts, 5u);
  EXPECT_GT(st.pid, 0u);
  EXPECT_TRUE(scm.Control(name, SERVICE_CONTROL_INTERROGATE));
  // A custom control is accepted, and the service logs it as the second event checked below.
  EXPECT_TRUE(scm.Control(name, 200));
  EXPECT_EQ(CodeOf(scm.Control(name, SERVICE_CONTROL_PAUSE)), ERROR_INVALID_SERVICE_CONTROL);
  // Deleting a running service only marks it; it disappears once it stops, which the loop below
  // waits for.
  ASSERT_TRUE(scm.Delete(name));  // marked; goes when it stops
  ASSERT_TRUE(scm.Control(name, SERVICE_CONTROL_STOP));
  for (int i = 0; i < 1000 && scm.Query(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(CodeOf(scm.Query(name)), ERROR_SERVICE_DOES_NOT_EXIST);

  auto events = EventLog().Read();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].text, "unexpected control 200");
}

TEST(Services, ProgramsThatAreNoServices) {
  ScopedHost sim;
  ServiceManager scm;
  ASSERT_TRUE(scm.Create({.name = "quits", .binary_path = "/bin/true"}));
  // /bin/true exits without reaching a dispatcher, so Start times out and the service is left
  // stopped.
  EXPECT_EQ(CodeOf(scm.Start("quits")), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(scm.Query("quits")->state, SERVICE_STOPPED);
  ASSERT_TRUE(scm.Create({.name = "missing", .binary_path = "\"/no/such program\" -x"}));
  // The quoted path with a space is taken whole as the program, which does not exist.
  EXPECT_EQ(CodeOf(scm.Start("missing")), ERROR_FILE_NOT_FOUND);
  // Not started by the service manager: the dispatcher refuses.
  class Never final : public ServiceHandler {
    std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, ChangeRequests&, StatusReporter&) override {
      ADD_FAILURE();
      return {false, 0};
    }
  } never;
  // The dispatcher refuses in a process the service manager did not start, and Execute is never
  // called.
  EXPECT_EQ(CodeOf(RunServiceDispatcher("quits", never)), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST(Services, CommandLineQuoting) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"C:\\kx\\kxtd.exe", "C:\\kx\\kxtd.exe"},
      {"C:\\Program Files\\kxtd.exe", "\"C:\\Program Files\\kxtd.exe\""},
      {"a\tb", "\"a\tb\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"dir with\\", "\"dir with\\\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeArg(c.arg), c.quoted);
    // The appended " next" checks that each quoted argument ends exactly where it should when the
    // line is split back.
    EXPECT_EQ(SplitCommandLine(c.quoted + " next"), (std::vector<std::string>{c.arg, "next"})) << c.quoted;
  }
}

}  // namespace
}  // namespace kx::winsim
