/*
 * Exercises the supervisor with shell-script children in a temporary directory, a recording log
 * and a fake clock, so restart waits end only when a test advances the clock. Scripts append a
 * line to "runs" on each start or write their pid, letting tests count starts and check that
 * stopped children are gone. One death test runs a supervisor in a separate process with few free
 * descriptors to make each pipe fail in turn.
 */
#include "localkx/winservice/cpsvc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/fd_limit.h"

#include "localkx/winservice/testlog_test.h"

namespace kx::localkx::winservice {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::RecordingLog;
using testing::Eventually;
using testing::TempDir;
using ::testing::ElementsAre;

int Runs(const TempDir& d) {
  // A missing file reads as empty, so before any start this counts 0.
  std::string s = testing::ReadFile(d.path() / "runs");
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Signal 0 only checks that the process exists; a killed but unreaped child would still pass.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

struct Fixture {
  TempDir dir;
  RecordingLog log;
  FakeClock clock;
  // Every test keeps the default 20 s restart delay; only drain varies.
  SupervisorOptions Opts(Duration drain = 3s) {
    SupervisorOptions o;
    o.clock = &clock;
    o.drain = drain;
    return o;
  }
};

TEST(ChildEnvTest, NeighboringExe) {
  EXPECT_EQ(findNeighboringExe("/opt/k/kxtd-service", "kxtd"), "/opt/k/kxtd");
}

TEST(CpsvcTest, RelaysLinesAndRestartsAfterTheDelay) {
  Fixture f;
  std::string exe = f.dir.Script("kxtd", "echo run >>\"$(dirname \"$0\")/runs\"\n"
                                         "printf 'out %s %s\\r\\n' \"$#\" \"$KXTD_SERVICE_INCEPTION\"\n"
                                         "printf 'err\\n' >&2\n"
                                         "env | grep -c '^KXTD_SERVICE_INCEPTION=' >&2\n");
  // An inherited value shows that the child gets "1" in its place, and only one entry, as the
  // stderr count line checks.
  setenv("KXTD_SERVICE_INCEPTION", "inherited", 1);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cpsvc sup(exe, {}, f.log, f.Opts());
    sup.Run(ctx);
    ASSERT_TRUE(f.clock.WaitForSleeps(1, 20s));
    // The first sleep is the restart wait after the first run.
    EXPECT_EQ(f.clock.SleepLog()[0], 20s);
    auto got = f.log.All();
    // A clean exit is not logged; stdout and stderr lines interleave.
    EXPECT_THAT(got, ::testing::UnorderedElementsAre(Entry{false, kEidOutput, "out 0 1"}, Entry{false, kEidOutput, "err"},
                                                      Entry{false, kEidOutput, "1"}));
    EXPECT_EQ(Runs(f.dir), 1);
    // 19 s of the 20 s wait leaves the second start pending; the 100 ms pause gives a wrong early
    // start time to appear.
    f.clock.Advance(19s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Runs(f.dir), 1);
    // The last second ends the wait; the second sleep shows the second child ran.
    f.clock.Advance(1s);
    ASSERT_TRUE(f.clock.WaitForSleeps(2, 20s));
    EXPECT_EQ(Runs(f.dir), 2);
    cancel();
    sup.Wait();
  }
  unsetenv("KXTD_SERVICE_INCEPTION");
}

TEST(CpsvcTest, FailuresAreLoggedAndRetried) {
  struct Case {
    const char* name;
    std::string body;  // empty: no program at all
    std::vector<Entry> want;
  } cases[] = {
      {"exit status", "echo last words; exit 3", {{false, kEidOutput, "last words"}, {true, kEidServiceExited, "Service Exited: exit status 3"}}},
      {"crash keeps the last line", "echo dying; kill -9 $$", {{false, kEidOutput, "dying"}, {true, kEidServiceExited, "Service Exited: killed by signal 9"}}},
  };
  // Each case gets its own fixture, so logs and clocks don't carry over.
  for (const auto& c : cases) {
    Fixture f;
    std::string exe = f.dir.Script("kxtd", c.body);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cpsvc sup(exe, {}, f.log, f.Opts());
    sup.Run(ctx);
    ASSERT_TRUE(f.clock.WaitForSleeps(1, 20s)) << c.name;
    // Output lines come before the exit error because run waits for the relays before logging it.
    EXPECT_EQ(f.log.All(), c.want) << c.name;
    cancel();
    sup.Wait();
  }
}

// Pipes are made for standard output, error and input in that order; the one
// that cannot be made is event 4, and the restart wait follows as after a run.
// Runs one child with `free` descriptors left, prints what was logged and
// exits 0 when the restart wait followed.
[[noreturn]] void SuperviseWithFreeDescriptors(int free) {
  Fixture f;
  std::string exe = f.dir.Script("kxtd", "echo ran");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cpsvc sup(exe, {}, f.log, f.Opts());
  // Done before Run so the pipes find the descriptor table full: each pipe takes two descriptors,
  // so 0 free fails stdout, 2 fails stderr and 4 fails stdin.
  if (!kx::testsupport::LeaveFreeDescriptors(free)) std::_Exit(2);
  sup.Run(ctx);
  // Exit codes 2, 3 and 4 tell apart which step went wrong; _Exit ends the process at once without
  // running destructors.
  if (!f.clock.WaitForSleeps(1, 20s)) std::_Exit(3);
  for (const Entry& e : f.log.All()) std::fprintf(stderr, "%d %u %s\n", e.error, e.eid, e.text.c_str());
  std::_Exit(f.clock.SleepLog()[0] == 20s ? 0 : 4);
}

TEST(CpsvcDeathTest, APipeThatCannotBeMadeIsEventFour) {
  // The threadsafe style runs the death test in a fresh execution of the test binary, which suits
  // the supervisor's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<int, const char*> cases[] = {{0, "stdout"}, {2, "stderr"}, {4, "stdin"}};
  for (const auto& [free, name] : cases) {
    // The pattern requires the pipe error to be the only log entry, printed as error 1 with event
    // 4.
    EXPECT_EXIT(SuperviseWithFreeDescriptors(free), ::testing::ExitedWithCode(0),
                std::string("^1 4 Failed to setup ") + name + " pipe: pipe: Too many open files\n$")
        << name;
  }
}

TEST(CpsvcTest, MissingProgramIsRetriedEveryDelayUntilItIsBack) {
  Fixture f;
  std::string exe = (f.dir.path() / "kxtd").string();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cpsvc sup(exe, {}, f.log, f.Opts());
  sup.Run(ctx);
  for (int i = 1; i <= 3; ++i) {
    // Each failed start logs one error and then waits; advancing 20 s ends that wait and triggers
    // the next try.
    if (i > 1) f.clock.Advance(20s);
    ASSERT_TRUE(f.clock.WaitForSleeps(i, 20s));
    ASSERT_EQ(f.log.All().size(), static_cast<size_t>(i));
  }
  for (const auto& e : f.log.All()) {
    EXPECT_TRUE(e.error);
    EXPECT_EQ(e.eid, kEidServiceExited);
    EXPECT_EQ(e.text, "Service Exited: start process " + exe + ": No such file or directory");
  }
  // Writing the script during the third wait lets the fourth start succeed.
  f.dir.Script("kxtd", "echo back");
  f.clock.Advance(20s);
  ASSERT_TRUE(f.log.WaitForCount(4));
  EXPECT_EQ(f.log.All()[3], (Entry{false, kEidOutput, "back"}));
  cancel();
  sup.Wait();
}

TEST(CpsvcTest, StopKillsTheChildQuietlyAndStartsNoOther) {
  Fixture f;
  std::string exe = f.dir.Script("kxtd", "echo $$ >\"$(dirname \"$0\")/pid\"; echo run >>\"$(dirname \"$0\")/runs\"; "
                                         "echo up; exec sleep 60");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cpsvc sup(exe, {}, f.log, f.Opts());
  sup.Run(ctx);
  ASSERT_TRUE(f.log.WaitForCount(1));
  pid_t pid = std::stoi(testing::ReadFile(f.dir.path() / "pid"));
  auto start = std::chrono::steady_clock::now();
  cancel();
  sup.Wait();
  // Under 20 s shows Wait returned after killing the child, not after its sleep 60.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the child's 60 s
  EXPECT_FALSE(Alive(pid)) << "killed and reaped";
  // The kill isn't logged as an exit because the child's context had ended.
  EXPECT_THAT(f.log.All(), ElementsAre(Entry{false, kEidOutput, "up"}));
  EXPECT_EQ(Runs(f.dir), 1);
}

TEST(CpsvcTest, StopDuringTheWaitStartsNothingMore) {
  Fixture f;
  std::string exe = f.dir.Script("kxtd", "echo run >>\"$(dirname \"$0\")/runs\"");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cpsvc sup(exe, {}, f.log, f.Opts());
  sup.Run(ctx);
  ASSERT_TRUE(f.clock.WaitForSleeps(1, 20s));
  cancel();
  sup.Wait();
  // Advancing an hour after Wait shows no restart wait was still pending.
  f.clock.Advance(1h);
  EXPECT_EQ(Runs(f.dir), 1);
  EXPECT_TRUE(f.log.All().empty());
}

TEST(CpsvcTest, OutputHeldByAGrandchildDoesNotHoldTheRestart) {
  Fixture f;
  // The background sleep keeps both output pipes open after the child ended.
  std::string exe = f.dir.Script("kxtd", "sleep 30 & echo $! >\"$(dirname \"$0\")/bg\"; echo bye; exit 1");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A 200 ms drain lets the restart wait begin while the background sleep still holds the pipes
  // for 30 s.
  cpsvc sup(exe, {}, f.log, f.Opts(200ms));
  sup.Run(ctx);
  ASSERT_TRUE(f.clock.WaitForSleeps(1, 20s));
  EXPECT_THAT(f.log.All(), ElementsAre(Entry{false, kEidOutput, "bye"},
                                       Entry{true, kEidServiceExited, "Service Exited: exit status 1"}));
  ::kill(std::stoi(testing::ReadFile(f.dir.path() / "bg")), SIGKILL);
  cancel();
  sup.Wait();
}

TEST(CpsvcTest, DestroyedWhileRunningKillsTheChild) {
  Fixture f;
  std::string exe = f.dir.Script("kxtd", "echo $$ >\"$(dirname \"$0\")/pid\"; echo up; exec sleep 60");
  pid_t pid = 0;
  {
    cpsvc sup(exe, {}, f.log, f.Opts());
    // Never cancelled: only the destructor stops this supervisor.
    sup.Run(Context::Background());
    ASSERT_TRUE(f.log.WaitForCount(1));
    pid = std::stoi(testing::ReadFile(f.dir.path() / "pid"));
  }
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
}  // namespace kx::localkx::winservice
