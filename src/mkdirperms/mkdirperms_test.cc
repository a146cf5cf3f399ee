/*
 * Checks MakeDirsWithPerms in a per-process temp directory. New parents get 0755 and the target
 * gets the asked mode, a second call resets an existing target's mode, and a regular file on the
 * path fails with ENOTDIR.
 */
#include "mkdirperms/mkdirperms.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace kx::mkdirperms {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 0777 drops the file type and the setuid, setgid and sticky bits.
  return st.st_mode & 0777;
}

TEST(MkdirpermsTest, CreatesParentsAndSetsModeOnExisting) {
  fs::path root = fs::temp_directory_path() / ("mkdirperms_" + std::to_string(::getpid()));
  fs::remove_all(root);
  ASSERT_TRUE(MakeDirsWithPerms((root / "a/b/state").string(), 0700));
  EXPECT_EQ(Mode(root / "a"), 0755u);
  EXPECT_EQ(Mode(root / "a/b"), 0755u);
  EXPECT_EQ(Mode(root / "a/b/state"), 0700u);
  ASSERT_TRUE(MakeDirsWithPerms((root / "a/b/state").string(), 0750));
  EXPECT_EQ(Mode(root / "a/b/state"), 0750u);

  UniqueFd(::creat((root / "file").c_str(), 0600)).reset();
  Result<void> s = MakeDirsWithPerms((root / "file/sub").string(), 0700);
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), ENOTDIR);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kx::mkdirperms
