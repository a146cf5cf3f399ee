/*
 * Tests for the file-system layer, each run in its own fresh temporary directory. They cover the
 * real file system's open, write, sync, rename, list and remove calls and their error messages.
 * They check that FaultFileSystem faults hit only the chosen operation, path and number of calls.
 * They check that ReplaceFile keeps the old target and leaves no temporary file when any step
 * fails, and that it syncs the directory after the rename. The last tests cover WriteFileInPlace
 * through a link and a device, and WriteAll across a pipe.
 */
#include "base/fs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/oserror.h"
#include "base/unique_fd.h"

namespace kx {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep separate runs of the binary, and separate tests, out
    // of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("fs_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run with the same pid and test name are removed before the
    // directory is made again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const std::string& n) const { return (dir_ / n).string(); }
  std::filesystem::path dir_;
};

TEST_F(FsTest, WriteSyncRenameListRemove) {
  FileSystem& fs = DefaultFileSystem();
  auto f = fs.Open(P("a.tmp"), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write("hello"));
  ASSERT_TRUE((*f)->Sync());
  ASSERT_TRUE((*f)->Close());
  // After the first Close the descriptor is gone, so a second Close fails with EBADF instead of
  // closing some other descriptor.
  EXPECT_EQ(ErrnoOf((*f)->Close().error()), EBADF);
  ASSERT_TRUE(fs.Rename(P("a.tmp"), P("a")));
  EXPECT_EQ(*ReadWholeFile(fs, P("a")), "hello");
  auto names = fs.List(dir_.string());
  ASSERT_TRUE(names);
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), std::set<std::string>{"a"});
  ASSERT_TRUE(fs.Remove(P("a")));
  auto gone = fs.Remove(P("a"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
  // Errors read "<op> <path>: <system message>".
  EXPECT_EQ(gone.error().Message(), "remove " + P("a") + ": No such file or directory");
  auto exists = fs.Open(P("b"), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_TRUE(exists);
  // `exists` keeps the first file alive; a second exclusive create of the same path must fail with
  // an error that IsExist recognises.
  EXPECT_TRUE(IsExist(fs.Open(P("b"), O_CREAT | O_EXCL | O_WRONLY, 0600).error()));
}

TEST_F(FsTest, FaultsHitTheChosenCallsOnly) {
  FaultFileSystem fs;
  // A fault given a string hits only files whose path matches it, and by default only once; the
  // write to "ok" below is untouched.
  fs.Fail(FsOp::kWrite, ENOSPC, "full");
  fs.Fail(FsOp::kSync, EIO);
  // A count of -1 keeps the fault until Clear(), so both renames in the loop fail.
  fs.Fail(FsOp::kRename, EXDEV, "moved", /*times=*/-1);

  auto ok = fs.Open(P("ok"), O_CREAT | O_WRONLY, 0600);
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)->Write("x"));  // path does not match "full"
  auto full = fs.Open(P("full"), O_CREAT | O_WRONLY, 0600);
  ASSERT_TRUE(full);
  auto w = (*full)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write " + P("full") + ": No space left on device");
  EXPECT_TRUE((*full)->Write("x"));  // once only

  auto s = (*ok)->Sync();
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), EIO);
  EXPECT_TRUE((*ok)->Sync());

  for (int i = 0; i < 2; ++i) {
    auto r = fs.Rename(P("ok"), P("moved"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "rename " + P("ok") + " " + P("moved") + ": Invalid cross-device link");
  }
  // The failed rename must not have moved the file.
  EXPECT_TRUE(std::filesystem::exists(P("ok")));
  fs.Clear();
  EXPECT_TRUE(fs.Rename(P("ok"), P("moved")));
  // Four faults were injected: one write, one sync and two renames; the rename after Clear() adds
  // none.
  EXPECT_EQ(fs.Injected(), 4);
}

TEST_F(FsTest, ReplaceFileFailuresLeaveTheTargetAndNoTemporaryFile) {
  struct Case {
    FsOp op;
    int err;
  };
  // Each case fails a different step of ReplaceFile, from creating the temporary file through to
  // the rename.
  for (Case c : {Case{FsOp::kOpen, EACCES}, Case{FsOp::kWrite, ENOSPC}, Case{FsOp::kSync, EIO},
                 Case{FsOp::kClose, EIO}, Case{FsOp::kRename, EXDEV}}) {
    { std::ofstream(P("t")) << "old"; }
    FaultFileSystem fs;
    fs.Fail(c.op, c.err);
    auto r = ReplaceFile(fs, P("t"), "new", 0600);
    ASSERT_FALSE(r) << static_cast<int>(c.op);
    EXPECT_EQ(ErrnoOf(r.error()), c.err) << r.error().Message();
    EXPECT_EQ(*ReadWholeFile(fs, P("t")), "old");
    auto names = fs.List(dir_.string());
    ASSERT_TRUE(names);
    // Only "t" is left, so every failure path removed its temporary file.
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), std::set<std::string>{"t"})
        << static_cast<int>(c.op);
  }
}

// The rename is made durable: the directory is synced after it.
TEST_F(FsTest, ReplaceFileSyncsTheDirectoryAfterTheRename) {
  // Records the Open and Rename calls and forwards every call to the real file system; an Open
  // with O_DIRECTORY is the directory-sync step. Setting fail_dir makes only that step fail.
  class Recorder final : public FileSystemWrapper {
   public:
    Recorder() : FileSystemWrapper(DefaultFileSystem()) {}
    Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t perm) override {
      calls.push_back((flags & O_DIRECTORY) ? "open dir " + path : "open file");
      if ((flags & O_DIRECTORY) && fail_dir) return PathError("open", path, EIO);
      return target().Open(path, flags, perm);
    }
    Result<void> Rename(const std::string& from, const std::string& to) override {
      calls.push_back("rename");
      return target().Rename(from, to);
    }
    std::vector<std::string> calls;
    bool fail_dir = false;
  } fs;
  ASSERT_TRUE(ReplaceFile(fs, P("t"), "data", 0640));
  // The temporary file is opened, renamed over the target, and only then is the directory opened;
  // a directory sync before the rename would not make the rename durable.
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"open file", "rename", "open dir " + dir_.string()}));
  EXPECT_EQ(*ReadWholeFile(fs, P("t")), "data");
  // The 0640 mode passed in grants no group write, and the umask can only take bits away, so the
  // bit must be clear.
  EXPECT_EQ(std::filesystem::status(P("t")).permissions() & std::filesystem::perms::group_write,
            std::filesystem::perms::none);

  // A directory that cannot be synced: the new content is in place, but the
  // caller hears that it may not last.
  fs.fail_dir = true;
  // This time only the directory open fails, which happens after the rename.
  auto r = ReplaceFile(fs, P("t"), "newer", 0640);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), EIO);
  EXPECT_EQ(*ReadWholeFile(fs, P("t")), "newer");
}

// Output the user names may be a link or a device: writing it in place keeps
// it what it is, where a rename would put a plain file in its stead.
TEST_F(FsTest, WriteFileInPlaceKeepsALinkAndWritesThroughIt) {
  FileSystem& fs = DefaultFileSystem();
  // The old text is longer than the new one, so reading back exactly "new" shows that the file was
  // truncated.
  ASSERT_TRUE(WriteFileInPlace(fs, P("real"), "a much longer old text", 0600));
  std::filesystem::create_symlink(P("real"), P("link"));
  ASSERT_TRUE(WriteFileInPlace(fs, P("link"), "new", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(P("link")));
  EXPECT_EQ(*ReadWholeFile(fs, P("real")), "new");
  ASSERT_TRUE(WriteFileInPlace(fs, "/dev/null", "dropped", 0600));
  // Missing parent directories are not created.
  EXPECT_FALSE(WriteFileInPlace(fs, P("missing/dir/file"), "x", 0600));
}

TEST(WriteAllTest, WritesEverythingOrNamesTheFailure) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string big(200000, 'x');  // more than a pipe holds: several partial writes
  std::string got;
  // The reader must drain the pipe while WriteAll runs; without it the writer blocks once the pipe
  // buffer fills.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  Result<void> w = WriteAll(p[1], big, "pipe");
  // The write end must be closed before the join, or the reader's read never returns 0.
  UniqueFd(p[1]).reset();
  reader.join();
  UniqueFd(p[0]).reset();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(got, big);
  auto bad = WriteAll(-1, "x", "nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrnoOf(bad.error()), EBADF);
  // `what` takes the place of the path in the message.
  EXPECT_EQ(bad.error().Message(), "write nowhere: Bad file descriptor");
}

}  // namespace
}  // namespace kx
