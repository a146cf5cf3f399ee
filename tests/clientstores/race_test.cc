// Real processes racing on one configuration file, one state file and one
// Credential Manager key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "base/process.h"
#include "base/stream.h"
#include "lib/winsim/testing.h"

namespace kx {
namespace {

// Prepends the driver binary and launches it with standard error inherited, so driver errors
// appear in the test log. A failed launch only records a non-fatal expectation and returns null,
// so callers must check the pointer before use, as the ASSERT_TRUE calls do.
std::unique_ptr<Process> Start(std::vector<std::string> args, Stdio out = Stdio::kNull) {
  args.insert(args.begin(), KX_STOREDRIVER);
  auto p = Process::Start(Context::Background(), {.argv = args, .out = out, .err = Stdio::kInherit});
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

// Runs the driver to completion with both outputs captured. If the launch fails it returns a
// default RunResult with empty output, so the equality checks that follow fail instead of
// crashing.
RunResult RunDriver(std::vector<std::string> args) {
  args.insert(args.begin(), KX_STOREDRIVER);
  auto r = RunProcess(Context::Background(), {.argv = args, .out = Stdio::kPipe, .err = Stdio::kPipe});
  EXPECT_TRUE(r);
  return r ? *r : RunResult{};
}

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/storerace-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RaceTest, ConcurrentConfigSetsBothLand) {
  // The cfg subdirectory does not exist yet, so the test expects config-set to create it.
  std::string conf = dir_ + "/cfg/kxt.conf";
  std::vector<std::string> sizes{"config-set", conf, "rdp", "screensize"};
  std::vector<std::string> timeouts{"config-set", conf, "client", "timeout_seconds"};
  // Each writer passes 50 values, and the driver runs a separate Set for each one. The last writes
  // are therefore 50x50 and 50, which are the values checked afterwards.
  for (int i = 1; i <= 50; ++i) {
    sizes.push_back(std::to_string(i) + "x" + std::to_string(i));
    timeouts.push_back(std::to_string(i));
  }
  auto a = Start(sizes);
  auto b = Start(timeouts);
  // Loads the file 400 times while both writers run. Any load that fails makes the reader exit
  // with 1.
  auto reader = Start({"config-check", conf, "400"});
  ASSERT_TRUE(a && b && reader);
  EXPECT_EQ(a->Wait().code, 0);
  EXPECT_EQ(b->Wait().code, 0);
  EXPECT_EQ(reader->Wait().code, 0) << "a reader saw a file that does not parse";
  // Both keys must hold their final values. A writer that saved a stale copy of the file would
  // drop the other writer's key or roll it back.
  EXPECT_EQ(RunDriver({"config-get", conf, "rdp", "screensize"}).out, "50x50\n");
  EXPECT_EQ(RunDriver({"config-get", conf, "client", "timeout_seconds"}).out, "50\n");
  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RaceTest, ConcurrentEnrollmentsLoseNoTeam) {
  // Each process runs 20 separate load-add-save cycles, for teams a0 to a19 and b0 to b19. A lost
  // update would leave fewer than 40 names.
  auto a = Start({"state-add", dir_, "a", "20"});
  auto b = Start({"state-add", dir_, "b", "20"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Wait().code, 0);
  EXPECT_EQ(b->Wait().code, 0);
  RunResult list = RunDriver({"state-list", dir_});
  std::istringstream lines(list.out);
  std::set<std::string> names;
  int defaults = 0;
  // Parses the driver's "ID NAME" lines. A space right after the name means a third word follows,
  // which counts as a default mark only if it reads "default".
  for (std::string id, name, mark; lines >> id >> name;) {
    names.insert(name);
    if (lines.peek() == ' ' && (lines >> mark) && mark == "default") ++defaults;
  }
  EXPECT_EQ(names.size(), 40u) << list.out;
  EXPECT_EQ(defaults, 1);
}

TEST_F(RaceTest, FirstSealsOfTwoProcessesShareOneKey) {
  // KXT_KEYRING is set before either driver starts, so both drivers choose the wincred keyring on
  // the simulated host.
  winsim::ScopedHost sim;
  setenv("KXT_KEYRING", "wincred", 1);
  auto a = Start({"seal", dir_, "token-a"}, Stdio::kPipe);
  auto b = Start({"seal", dir_, "token-b"}, Stdio::kPipe);
  ASSERT_TRUE(a && b);
  // Both outputs are read to the end before waiting, so neither child is waited on while its
  // output is still unread.
  auto sealed_a = ReadAll(*a->Stdout());
  auto sealed_b = ReadAll(*b->Stdout());
  EXPECT_EQ(a->Wait().code, 0);
  EXPECT_EQ(b->Wait().code, 0);
  ASSERT_TRUE(sealed_a && sealed_b);
  // Drops the newline that the driver prints after the sealed text.
  auto trim = [](std::string s) { return s.substr(0, s.find('\n')); };
  // Each sealed text is opened by a new process. If the two first seals had each made their own
  // key, one of these decryptions would fail.
  EXPECT_EQ(RunDriver({"open", dir_, trim(*sealed_a)}).out, "token-a\n");
  EXPECT_EQ(RunDriver({"open", dir_, trim(*sealed_b)}).out, "token-b\n");
  unsetenv("KXT_KEYRING");
}

}  // namespace
}  // namespace kx
