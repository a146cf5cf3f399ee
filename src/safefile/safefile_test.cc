/*
 * Tests atomic file replacement: the whole-file writers, the temporary-file handle with its
 * commit, compare-and-commit, validate and backup variants, and the helpers that compare or stream
 * data. Each test gets its own empty directory and checks the final listing of that directory, so
 * a leftover temporary file fails the test. A FaultFileSystem makes exactly one chosen system call
 * fail, which lets the tests check that the previous content survives and that the error names the
 * call and the temporary path.
 */
#include "safefile/safefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/oserror.h"

namespace kx::safefile {
namespace {

namespace fs = std::filesystem;

class SafefileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so parallel runs and separate
    // tests never share a directory.
    dir_ = fs::temp_directory_path() /
           ("safefile_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier crashed run of the same test before recreating the
    // directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // Lists only the top level of the test directory, sorted so it can be compared with a literal
  // vector; any temporary file left beside a target shows up here.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(SafefileTest, WriteFileReplacesExistingAndLeavesNoTemp) {
  Put(P("state"), "old content that is longer");
  // Replacing with shorter data must truncate, so the result is exactly "new" and not a mix of old
  // and new bytes.
  ASSERT_TRUE(WriteFile(P("state"), "new", 0600));
  EXPECT_EQ(Read(P("state")), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"state"});
  struct stat st;
  ASSERT_EQ(::stat(P("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SafefileTest, ReplaceFileKeepsModeAndOwner) {
  struct Case {
    mode_t existing;  // 0: no file yet
    mode_t want;
  };
  // A umask of 077 would strip group bits from a newly created file; the case with no existing
  // file expects 0640 anyway, so the requested mode must be applied despite the umask.
  const mode_t old_umask = ::umask(077);
  // Each case gives the mode the file already has and the mode expected afterwards; a zero means
  // no file exists yet, so the requested 0640 is used.
  for (const Case& c : std::vector<Case>{{0644, 0644}, {0640, 0640}, {0600, 0600}, {0755, 0755}, {0, 0640}}) {
    SCOPED_TRACE(c.existing);
    std::string path = P("edited.conf");
    fs::remove(path);
    if (c.existing) {
      Put(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    ASSERT_TRUE(ReplaceFile(path, "new", 0640));
    EXPECT_EQ(Read(path), "new");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(Entries(), std::vector<std::string>{"edited.conf"});
  }
  ::umask(old_umask);
  // The ownership half runs only as root, so it is skipped after the mode cases have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  std::string path = P("theirs.conf");
  Put(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST_F(SafefileTest, TempNameLiesBesideTarget) {
  auto f = Create(P("x"), 0600);
  ASSERT_TRUE(f);
  std::string base = fs::path((*f)->Name()).filename().string();
  EXPECT_EQ(fs::path((*f)->Name()).parent_path(), dir_);
  // ".sf-" (4) plus 16 random characters plus ".tmp" (4) gives 24, which is why the suffix starts
  // at index 20.
  ASSERT_EQ(base.size(), std::string(".sf-").size() + 16 + 4);
  EXPECT_EQ(base.substr(0, 4), ".sf-");
  EXPECT_EQ(base.substr(20), ".tmp");
  // The random part is limited to lower-case letters and the digits 2 to 7.
  for (char c : base.substr(4, 16)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'));
  EXPECT_EQ((*f)->OrigName(), P("x"));
  EXPECT_TRUE((*f)->Close());
  // Closing without committing removes the temporary file and leaves the target uncreated.
  EXPECT_TRUE(Entries().empty());
}

TEST_F(SafefileTest, TempPrefixNamesTheTemporaryFile) {
  auto f = CreateWithTempPrefix(P("x"), 0600, "sync_next");
  ASSERT_TRUE(f);
  std::string base = fs::path((*f)->Name()).filename().string();
  EXPECT_EQ(fs::path((*f)->Name()).parent_path(), dir_);
  // With a custom prefix, the name is the prefix followed by the 16 random characters, with no
  // ".tmp" suffix.
  ASSERT_EQ(base.size(), std::string("sync_next").size() + 16) << base;
  EXPECT_TRUE(base.starts_with("sync_next")) << base;
  ASSERT_TRUE((*f)->Write(std::string_view("new")));
  ASSERT_TRUE((*f)->Commit());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"x"}));
  // An empty prefix, one containing a slash, and an absolute prefix are rejected with EINVAL, and
  // none of them leaves a file behind.
  for (const char* bad : {"", "a/b", "/abs"}) {
    auto r = CreateWithTempPrefix(P("y"), 0600, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(ErrnoOf(r.error()), EINVAL) << bad;
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"x"}));
}

TEST_F(SafefileTest, CreateOnRootFails) {
  // "/" has no file name to place a temporary file beside, so creation fails with EINVAL.
  auto f = Create("/", 0600);
  ASSERT_FALSE(f);
  EXPECT_EQ(ErrnoOf(f.error()), EINVAL);
}

TEST_F(SafefileTest, CommitIfChangedSameBytesLeavesTargetUntouched) {
  Put(P("t"), "same");
  struct stat before;
  ASSERT_EQ(::stat(P("t").c_str(), &before), 0);
  auto f = Create(P("t"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(std::string_view("same")));
  auto changed = (*f)->CommitIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  struct stat after;
  ASSERT_EQ(::stat(P("t").c_str(), &after), 0);
  // Equal inode and modification time show that the target was neither renamed over nor rewritten.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(Entries(), std::vector<std::string>{"t"});
  // The temporary file was already closed by the commit attempt.
  EXPECT_FALSE((*f)->Close());

  auto g = Create(P("t"), 0600);
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Write(std::string_view("diff")));
  changed = (*g)->CommitIfChanged();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Read(P("t")), "diff");
  // After a commit that did change the target, Close succeeds, unlike the unchanged case above.
  EXPECT_TRUE((*g)->Close());
}

TEST_F(SafefileTest, CommitIfChangedAndValidMissingTargetAndRejectingValidator) {
  {
    auto f = Create(P("new"), 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(std::string_view("v")));
    // A null validator skips validation, and a target that does not exist counts as changed.
    auto changed = (*f)->CommitIfChangedAndValid(nullptr);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(Read(P("new")), "v");
  }
  const Error reject = Error::Sentinel("bad content");
  std::string seen;
  auto f = Create(P("new"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(std::string_view("w")));
  // The validator receives the path of the temporary file before it is renamed, so it can read the
  // new content.
  auto r = (*f)->CommitIfChangedAndValid([&](const std::string& temp) -> Result<void> {
    seen = Read(temp);
    return reject;
  });
  ASSERT_FALSE(r);
  // The validator's own error is returned as is, the old content "v" stays in place, and the
  // temporary file is gone.
  EXPECT_TRUE(r.error().Is(reject));
  EXPECT_EQ(seen, "w");
  EXPECT_EQ(Read(P("new")), "v");
  EXPECT_EQ(Entries(), std::vector<std::string>{"new"});
}

TEST_F(SafefileTest, CommitTwiceAndCloseStates) {
  auto f = Create(P("c"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Commit());
  Result<void> again = (*f)->Commit();
  ASSERT_FALSE(again);
  // A second Commit fails with the ErrAlreadyCommitted sentinel, while Close after a commit
  // succeeds and can be repeated; Close on an uncommitted handle succeeds only once and then fails
  // with EINVAL.
  EXPECT_TRUE(again.error().Is(ErrAlreadyCommitted));
  EXPECT_EQ(again.error().Message(), "file already committed");
  EXPECT_TRUE((*f)->Close());
  EXPECT_TRUE((*f)->Close());

  auto g = Create(P("d"), 0600);
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)->Close());
  Result<void> second = (*g)->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(ErrnoOf(second.error()), EINVAL);
}

TEST_F(SafefileTest, FailedRenameLeavesOldContentAndNoTemp) {
  // A non-empty directory as the target makes the final rename fail after the data has been
  // written.
  fs::create_directories(P("target_is_dir/inner"));
  auto f = Create(P("target_is_dir"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(std::string_view("x")));
  EXPECT_FALSE((*f)->Commit());
  EXPECT_TRUE((*f)->Close());
  EXPECT_EQ(Entries(), std::vector<std::string>{"target_is_dir"});
}

TEST_F(SafefileTest, FailedSyncOrWriteKeepsPreviousStateAndReportsTheCall) {
  struct Case {
    const char* name;
    FsOp op;
    int err;
    std::string want;  // the error's text, after the directory
  } cases[] = {
      {"sync", FsOp::kSync, EIO, "sync " + P(".sf-") + "*: Input/output error"},
      {"write", FsOp::kWrite, ENOSPC, "write " + P(".sf-") + "*: No space left on device"},
      {"rename", FsOp::kRename, EXDEV, "rename " + P(".sf-") + "*: Invalid cross-device link"},
      {"close", FsOp::kClose, EIO, "close " + P(".sf-") + "*: Input/output error"},
  };
  // A fresh FaultFileSystem is made in each iteration, so each case injects exactly one failure,
  // which Injected() checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(P("state"), "previous");
    FaultFileSystem faults;
    faults.Fail(c.op, c.err);
    Result<void> r = WriteFile(P("state"), "next", 0600, faults);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrnoOf(r.error()), c.err);
    std::string msg = r.error().Message();
    // The '*' in the expected text stands for the random part of the temporary name; only the text
    // before and after it is compared.
    std::string prefix = c.want.substr(0, c.want.find('*'));
    std::string suffix = c.want.substr(c.want.find('*') + 1);
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
    EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix) << msg;
    EXPECT_EQ(Read(P("state")), "previous");
    EXPECT_EQ(Entries(), std::vector<std::string>{"state"});  // no temporary file left
    EXPECT_EQ(faults.Injected(), 1);
  }
}

TEST_F(SafefileTest, BackupOfDeviceTokenIsOwnerOnly) {
  Put(P("device.token"), "old-token");
  // The fake clock makes the backup file name predictable for the check that follows.
  FakeClock clock;
  auto f = Create(P("device.token"), 0600);
  ASSERT_TRUE(f);
  (*f)->SetClock(&clock);
  ASSERT_TRUE((*f)->Write(std::string_view("new-token")));
  // The "backups" directory does not exist beforehand, so the backup call has to create it.
  auto backup = (*f)->CommitWithBackupAtPath(P("backups"), ".bak");
  ASSERT_TRUE(backup) << backup.error().Message();
  EXPECT_EQ(*backup, P("backups/" + MakeBackupName(clock.Now(), P("device.token"), ".bak")));
  std::string name = fs::path(*backup).filename().string();
  // The name is the target's base name, "-", an 8-digit date, "-", a 6-digit time and the
  // extension: the second dash sits at index 13 + 8 = 21 and ".bak" starts at 21 + 1 + 6 = 28.
  ASSERT_EQ(name.size(), std::string("device.token-YYYYMMDD-hhmmss.bak").size());
  EXPECT_EQ(name.substr(0, 13), "device.token-");
  EXPECT_EQ(name[21], '-');
  EXPECT_EQ(name.substr(28), ".bak");
  EXPECT_EQ(Read(*backup), "old-token");
  EXPECT_EQ(Read(P("device.token")), "new-token");
  struct stat st;
  ASSERT_EQ(::stat(backup->c_str(), &st), 0);
  // A backup of an owner-only file must not become readable by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*f)->Close());
}

TEST_F(SafefileTest, BackupNameUsesLocalTime) {
  // With TZ set to UTC, local time equals UTC and the expected name is fixed; TZ is unset again
  // afterwards so other tests see the default zone.
  setenv("TZ", "UTC", 1);
  tzset();
  SystemTime t = SystemTime(std::chrono::seconds(1715594112));  // 2024-05-13 09:55:12 UTC
  EXPECT_EQ(MakeBackupName(t, "/var/x/device.token", ".bak"), "device.token-20240513-095512.bak");
  unsetenv("TZ");
  tzset();
}

TEST_F(SafefileTest, BackupWithMissingTargetFailsAndDoesNotCreateIt) {
  auto f = Create(P("missing"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(std::string_view("x")));
  auto r = (*f)->CommitWithBackupAtPathAndValidate(P("bk"), ".bak", nullptr);
  ASSERT_FALSE(r);
  // With no original file there is nothing to back up, so the commit fails with a not-exist error
  // and does not create the target.
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Message().rfind("Unable to open original file " + P("missing") + " for backup: ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE((*f)->Close());
  EXPECT_FALSE(fs::exists(P("missing")));
}

TEST_F(SafefileTest, BackupAndValidateUnchangedStillBacksUp) {
  Put(P("f"), "same");
  auto f = Create(P("f"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(std::string_view("same")));
  // The backup is taken even when the new bytes equal the old, and it holds the previous content.
  auto r = (*f)->CommitWithBackup(".bak");
  ASSERT_TRUE(r);
  EXPECT_EQ(Read(*r), "same");
}

TEST_F(SafefileTest, ReadFromStreamThenCommit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The payload may be more than a pipe can buffer, so the writer runs on its own thread while
  // ReadFrom drains the pipe.
  std::string payload(100000, 'e');
  std::thread writer([&] {
    FdStream w(-1, fds[1]);
    ASSERT_TRUE(static_cast<Stream&>(w).Write(std::string_view(payload)));
  });
  FdStream r(fds[0], -1);
  auto f = Create(P("kxtd.exe"), 0755);
  ASSERT_TRUE(f);
  auto n = (*f)->ReadFrom(r);
  writer.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100000);
  ASSERT_TRUE((*f)->Commit());
  EXPECT_EQ(Read(P("kxtd.exe")), payload);
}

TEST_F(SafefileTest, FileEquals) {
  Put(P("e"), "abcd");
  struct Case {
    std::string path, data;
    bool want;
  } cases[] = {{P("e"), "abcd", true}, {P("e"), "abce", false}, {P("e"), "abc", false},
               {P("missing"), "", false}};
  for (auto& c : cases) {
    auto r = FileEquals(c.path, c.data);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.data;
  }
}

}  // namespace
}  // namespace kx::safefile
