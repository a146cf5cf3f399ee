/*
 * Checks OpenPrivateFile in a fresh temporary directory per test. New and existing files end at
 * mode 0600 with O_TRUNC and O_APPEND honored. Symbolic links, dangling links, FIFOs and
 * directories are refused with exact messages, and whatever they point to is left untouched.
 */
#include "base/privatefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kx-private-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses lstat, so for a link it reports the link's own mode, not its target's.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(PrivateFileTest, NewAndExistingFilesEndUpTheOwnersAlone) {
  // With umask 0, the creation mode 0600 applies unchanged; the umask is restored before any
  // assertion can return early and leave it at 0.
  const mode_t old = ::umask(0);  // a lax umask changes nothing
  auto fresh = OpenPrivateFile(Path("new"), O_TRUNC);
  ::umask(old);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(Mode(Path("new")), 0600u);

  // Each starting mode is broader, narrower or carries the setuid bit; every one must end at 0600,
  // and O_TRUNC must replace "earlier text" with the single "x" written.
  for (mode_t mode : {0644, 0666, 0400, 04755}) {
    std::ofstream(Path("old")) << "earlier text";
    ASSERT_EQ(::chmod(Path("old").c_str(), mode), 0);
    auto fd = OpenPrivateFile(Path("old"), O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_EQ(Mode(Path("old")), 0600u) << std::oct << mode;
    ASSERT_EQ(::write(fd->get(), "x", 1), 1);
    fd->reset();
    EXPECT_EQ(Slurp(Path("old")), "x");
  }
  std::ofstream(Path("log")) << "a";
  ::chmod(Path("log").c_str(), 0644);
  // O_APPEND keeps the existing "a", so the file reads "ab", while its 0644 mode is still cut to
  // 0600.
  auto fd = OpenPrivateFile(Path("log"), O_APPEND);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd->get(), "b", 1), 1);
  fd->reset();
  EXPECT_EQ(Slurp(Path("log")), "ab");
  EXPECT_EQ(Mode(Path("log")), 0600u);
}

TEST_F(PrivateFileTest, RefusesLinksAndWhatIsNoFile) {
  std::ofstream(Path("target")) << "keep";
  ::chmod(Path("target").c_str(), 0644);
  fs::create_symlink(Path("target"), Path("link"));
  // The dangling link points at "nowhere": O_NOFOLLOW refuses it before O_CREAT could create the
  // target, which the exists check below confirms.
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("dir"));
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"link", "refusing a symbolic link: open " + Path("link") + ": Too many levels of symbolic links"},
      {"dangling", "refusing a symbolic link: open " + Path("dangling") + ": Too many levels of symbolic links"},
      {"fifo", "open " + Path("fifo") + ": No such device or address"},  // no reader: no wait either
      {"dir", "open " + Path("dir") + ": Is a directory"},
  };
  // Each case fails inside open itself. Both links give ELOOP, which is wrapped with "refusing a
  // symbolic link". The FIFO without a reader gives ENXIO because of O_NONBLOCK. The directory
  // gives EISDIR for write access.
  for (const auto& c : cases) {
    auto fd = OpenPrivateFile(Path(c.name), O_TRUNC);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().Message(), c.error);
  }
  // The unchanged content and mode 0644 of the target show the link was never followed.
  EXPECT_EQ(Slurp(Path("target")), "keep");
  EXPECT_EQ(Mode(Path("target")), 0644u);
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  // A FIFO with a reader opens, and is still no file.
  UniqueFd reader(::open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // With a reader present, the non-blocking open succeeds, so the refusal comes from the S_ISREG
  // check, and its message has no "open" prefix.
  auto fd = OpenPrivateFile(Path("fifo"), 0);
  reader.reset();
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), Path("fifo") + ": not a regular file");
}

}  // namespace
}  // namespace kx
