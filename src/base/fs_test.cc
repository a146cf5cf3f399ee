#include "base/fs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/fault_fs.h"
#include "base/oserror.h"

namespace kx {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fs_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  EXPECT_EQ(gone.error().Message(), "remove " + P("a") + ": No such file or directory");
  auto exists = fs.Open(P("b"), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(IsExist(fs.Open(P("b"), O_CREAT | O_EXCL | O_WRONLY, 0600).error()));
}

TEST_F(FsTest, FaultsHitTheChosenCallsOnly) {
  FaultFileSystem fs;
  fs.Fail(FsOp::kWrite, ENOSPC, "full");
  fs.Fail(FsOp::kSync, EIO);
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
  EXPECT_TRUE(std::filesystem::exists(P("ok")));
  fs.Clear();
  EXPECT_TRUE(fs.Rename(P("ok"), P("moved")));
  EXPECT_EQ(fs.Injected(), 4);
}

}  // namespace
}  // namespace kx
