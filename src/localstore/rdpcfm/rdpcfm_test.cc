/*
 * Tests the .rdp folder manager in a fresh temporary folder per test. It covers the expiry sweep
 * against folders with set change times, the mode and uniqueness of launch folders, and the path
 * named in errors. The sweep test pins the clock to one instant so that ages are exact.
 */
#include "localstore/rdpcfm/rdpcfm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

namespace kx::localstore::rdpcfm {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "rdpcfm-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void SetMtime(const fs::path& p, SystemTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Access and change times are both set to whole seconds; the sweep compares only the change
  // time.
  struct utimbuf times {secs, secs};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masking with 07777 keeps the special bits too, so a result of 0700 also proves none of them
  // are set.
  return st.st_mode & 07777;
}

TEST(RdpConfigFileManager, SweepRemovesOnlyDirectoriesOlderThanTheExpiry) {
  TempDir tmp;
  fs::path top = tmp.path / "cache" / "rdp_config_cache";
  fs::create_directories(top);
  SystemTime now = SystemClock().Now();
  // The old folder holds a nested file, to show that the sweep removes a folder together with its
  // contents.
  fs::create_directories(top / "kxt-rdp-old" / "inner");
  std::ofstream(top / "kxt-rdp-old" / "inner" / "x.rdp") << "x";
  std::ofstream(top / "old-file") << "x";
  fs::create_directories(top / "kxt-rdp-young");
  SetMtime(top / "kxt-rdp-old", now - std::chrono::minutes(3));
  SetMtime(top / "old-file", now - std::chrono::minutes(3));
  SetMtime(top / "kxt-rdp-young", now - std::chrono::minutes(1));

  // With the default two-minute expiry, the cutoff is two minutes before `now`. The
  // three-minute-old folder goes and the one-minute-old folder stays. The old plain file stays
  // because only folders are swept.
  auto m = RdpConfigFileManager::New(Context::Background(), {.TopDirectoryPath = top, .Now = [&] { return now; }});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_FALSE(fs::exists(top / "kxt-rdp-old"));
  EXPECT_TRUE(fs::exists(top / "old-file"));
  EXPECT_TRUE(fs::exists(top / "kxt-rdp-young"));

  // A longer expiry keeps the young one too; a shorter one takes it.
  ASSERT_TRUE(RdpConfigFileManager::New(Context::Background(),
                                        {.TopDirectoryPath = top, .Expires = std::chrono::seconds(30),
                                         .Now = [&] { return now; }}));
  EXPECT_FALSE(fs::exists(top / "kxt-rdp-young"));
}

TEST(RdpConfigFileManager, LaunchFoldersArePrivateAndUnique) {
  TempDir tmp;
  fs::path top = tmp.path / "a" / "rdp_config_cache";
  auto m = RdpConfigFileManager::New(Context::Background(), {.TopDirectoryPath = top});
  ASSERT_TRUE(m) << m.error().Message();
  // Only the last folder of the new path is set to 0700; the parent "a" keeps whatever mode the
  // umask gives.
  EXPECT_EQ(Mode(top), 0700u);
  auto a = m->GetPath(Context::Background());
  auto b = m->GetPath(Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& p : {*a, *b}) {
    EXPECT_EQ(fs::path(p).parent_path(), top);
    EXPECT_TRUE(fs::path(p).filename().string().starts_with("kxt-rdp")) << p;
    EXPECT_EQ(Mode(p), 0700u);
  }
}

TEST(RdpConfigFileManager, FailuresNameThePath) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  // A regular file inside the path makes folder creation fail, and the message names the full
  // requested path.
  auto m = RdpConfigFileManager::New(Context::Background(), {.TopDirectoryPath = tmp.path / "file" / "sub"});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("RdpConfigFileManager: Unable to create path '" +
                                              (tmp.path / "file" / "sub").string() + "': "))
      << m.error().Message();

  fs::path top = tmp.path / "top";
  auto ok = RdpConfigFileManager::New(Context::Background(), {.TopDirectoryPath = top});
  ASSERT_TRUE(ok);
  // Removing the cache folder after New makes mkdir fail with a reason other than EEXIST, so
  // GetPath gives up on the first try.
  fs::remove_all(top);
  auto p = ok->GetPath(Context::Background());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("RdpConfigFileManager: Unable to create directory. Error: mkdir "))
      << p.error().Message();
}

}  // namespace
}  // namespace kx::localstore::rdpcfm
