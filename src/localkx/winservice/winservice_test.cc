/*
 * Tests the service handler svcf by running Execute on its own thread against a temporary
 * directory. That directory holds a shell script run as the child program and a file used as the
 * console. Each test feeds control codes through ChangeRequests, then reads back one of three
 * things: the (state, accepted controls) pairs that Reports collects, the console file, or, under
 * a simulated host, the event log entries of kEventSource. The handler's own path is set to a file
 * in that directory, so the script named kxtd sits beside it. RunInConsole's handling of exit
 * codes and IsInteractive are checked at the end.
 */
#include "localkx/winservice/winservice.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/unique_fd.h"
#include "lib/winsim/eventlog.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/testing.h"
#include "localkx/winservice/testlog_test.h"
#include "xsys/xwin/syscall.h"

namespace kx::localkx::winservice {
namespace {

using namespace std::chrono_literals;
namespace xwin = xsys::xwin;
using testing::Eventually;
using testing::TempDir;

// Records every status the handler reports as a (state, accepted controls) pair; Report runs on
// Execute's thread while All runs on the test's, so both take mu_.
class Reports final : public xwin::StatusReporter {
 public:
  void Report(const xwin::ServiceStatus& s) override {
    MutexLock l(mu_);
    all_.push_back({s.state, s.accepts});
  }
  // A copy, so the caller can look at it without holding the lock.
  std::vector<std::pair<uint32_t, uint32_t>> All() {
    MutexLock l(mu_);
    return all_;
  }

 private:
  Mutex mu_;
  std::vector<std::pair<uint32_t, uint32_t>> all_ KX_GUARDED_BY(mu_);
};

// Runs a handler's Execute on its own thread, as the runners do.
struct Running {
  xwin::ChangeRequests requests;
  Reports reports;
  // Holds {false, 99} until Execute's return overwrites it.
  std::pair<bool, uint32_t> result{false, 99};
  // Declared last, so requests, reports and result are built before the thread starts using them;
  // the jthread also joins on destruction if a test leaves early.
  std::jthread thread;
  explicit Running(svcf& h) : thread([this, &h] { result = h.Execute({kServiceName}, requests, reports); }) {}
  // Queues a control code together with the status the request carries, all zero by default.
  void Push(uint32_t cmd, xwin::ServiceStatus current = {}) { requests.Push({cmd, current}); }
  // result is read only after the join, so it needs no lock.
  std::pair<bool, uint32_t> Join() {
    thread.join();
    return result;
  }
};

// The pairs Reports is expected to record: start pending with 0 accepted, then running and stop
// pending with the same accepted value.
constexpr std::pair<uint32_t, uint32_t> kStartPending{xwin::SERVICE_START_PENDING, 0};
constexpr std::pair<uint32_t, uint32_t> kRunning{xwin::SERVICE_RUNNING, 5};
constexpr std::pair<uint32_t, uint32_t> kStopPending{xwin::SERVICE_STOP_PENDING, 5};

struct ConsoleFixture {
  TempDir dir;
  // dir is declared first, so the directory exists when fd opens the console file inside it;
  // O_APPEND keeps every write at the end.
  UniqueFd fd{::open((dir.path() / "console").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  std::string Console() const { return testing::ReadFile(dir.path() / "console"); }
  HandlerOptions Opts() const {
    HandlerOptions o;
    o.console_fd = fd.get();
    // The handler's own path is a file in the temporary directory, and the child script is written
    // beside it.
    o.executable = [p = (dir.path() / "kxtd-service").string()]() -> Result<std::string> { return p; };
    return o;
  }
  // The child script writes its own pid to this file.
  pid_t ChildPid() const { return std::stoi(testing::ReadFile(dir.path() / "pid")); }
};

TEST(SvcfTest, ConsoleModeRelaysAndStopsOnStopOrShutdown) {
  for (uint32_t stop : {xwin::SERVICE_CONTROL_STOP, xwin::SERVICE_CONTROL_SHUTDOWN}) {
    ConsoleFixture f;
    // The script records its pid, prints one line ending in CR LF and one empty line, then execs
    // sleep so that pid stays the child's until it is killed.
    f.dir.Script("kxtd", "echo $$ >\"$(dirname \"$0\")/pid\"; printf 'abc\\r\\n\\n'; exec sleep 60");
    svcf h(true, kServiceName, kChildExe, {}, f.Opts());
    Running r(h);
    // Each child line becomes one console line with the info prefix; the CR before the LF is
    // dropped, and the empty line still gets a prefix.
    ASSERT_TRUE(Eventually([&] { return f.Console() == "Kestrix.info(5): abc\nKestrix.info(5): \n"; })) << f.Console();
    EXPECT_THAT(r.reports.All(), ::testing::ElementsAre(kStartPending, kRunning));
    // Interrogate answers with the status the request carries.
    r.Push(xwin::SERVICE_CONTROL_INTERROGATE, {xwin::SERVICE_STOPPED, 7});
    // Pause is pushed too; the final list below shows it adds no report of its own.
    r.Push(xwin::SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(Eventually([&] { return r.reports.All().size() == 3; }));
    pid_t child = f.ChildPid();
    r.Push(stop);
    // Stopping on request is not an error: not service-specific, code 0.
    EXPECT_EQ(r.Join(), std::make_pair(false, 0u));
    EXPECT_THAT(r.reports.All(), ::testing::ElementsAre(kStartPending, kRunning, std::make_pair(1u, 7u), kStopPending));
    // kill with signal 0 fails only once the process is gone; an unreaped zombie would still
    // succeed, so this checks the reap as well.
    EXPECT_NE(::kill(child, 0), 0) << "the child was killed and reaped before Execute returned";
  }
}

TEST(SvcfTest, OwnPathNotFound) {
  ConsoleFixture f;
  HandlerOptions o = f.Opts();
  // The path lookup fails, so Execute reports start pending only and returns the service-specific
  // code kExitNoExecutable without reaching running.
  o.executable = []() -> Result<std::string> { return Error("no such link"); };
  svcf h(true, kServiceName, kChildExe, {}, o);
  Running r(h);
  EXPECT_EQ(r.Join(), std::make_pair(true, kExitNoExecutable));
  // In console mode the failure goes to the console with the error prefix and the lookup's own
  // message.
  EXPECT_EQ(f.Console(), "Kestrix.error(2): Could not find current executable: no such link\n");
  EXPECT_THAT(r.reports.All(), ::testing::ElementsAre(kStartPending));
}

// Events of kEventSource only; a failed read gives an empty list.
std::vector<winsim::Event> KestrixEvents() {
  auto all = winsim::EventLog().Read();
  std::vector<winsim::Event> out;
  if (all)
    for (auto& e : *all)
      if (e.source == kEventSource) out.push_back(e);
  return out;
}

TEST(SvcfTest, ServiceModeWritesTheEventLog) {
  winsim::ScopedHost host;
  ConsoleFixture f;
  // One stdout line holding a NUL byte, one stderr line, then exit status 4 with no stop needed.
  f.dir.Script("kxtd", "printf 'hello\\0there\\n'; echo bad >&2; exit 4");
  svcf h(false, kServiceName, kChildExe, {}, f.Opts());
  Running r(h);
  // Two relayed lines plus the exit event.
  ASSERT_TRUE(Eventually([&] { return KestrixEvents().size() >= 3; }));
  r.Push(xwin::SERVICE_CONTROL_STOP);
  EXPECT_EQ(r.Join(), std::make_pair(false, 0u));
  // In service mode nothing is written to the console.
  EXPECT_EQ(f.Console(), "");
  auto events = KestrixEvents();
  ASSERT_EQ(events.size(), 3u);
  // A multiset, because the stdout and stderr lines are relayed separately and can arrive in
  // either order.
  std::multiset<std::tuple<uint32_t, uint32_t, std::string>> got;
  for (const auto& e : events) got.insert({e.type, e.id, e.text});
  // Both output streams are logged as information with id 5, the NUL comes back as replacement
  // bytes, and the exit is logged as an error with id 1.
  EXPECT_EQ(got, (std::multiset<std::tuple<uint32_t, uint32_t, std::string>>{
                     {winsim::EVENTLOG_INFORMATION_TYPE, 5, "hello\xEF\xBF\xBDthere"},
                     {winsim::EVENTLOG_INFORMATION_TYPE, 5, "bad"},
                     {winsim::EVENTLOG_ERROR_TYPE, 1, "Service Exited: exit status 4"}}));
  EXPECT_EQ(events.back().id, 1u) << "the exit comes after the child's last lines";
  // The handler leaves the source registered.
  auto exists = winsim::EventLog().SourceExists(kEventSource);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

// Execute creates a registry key only when the source is not yet registered, so an injected
// failure of RegCreateKeyEx for that key separates the two paths.
TEST(SvcfTest, EventSourceRegistration) {
  struct Case {
    const char* name;
    bool registered_before;
    std::pair<bool, uint32_t> want;
  } cases[] = {
      {"registration fails", false, {true, kExitRegisterSource}},
      {"already registered: no key to create", true, {false, 0}},
  };
  for (const auto& c : cases) {
    winsim::ScopedHost host;
    if (c.registered_before) ASSERT_TRUE(winsim::EventLog().InstallAsEventCreate(kEventSource, 7));
    ASSERT_TRUE(winsim::Faults().Add({.op = "RegCreateKeyEx", .target = kEventSource, .code = 5}));
    ConsoleFixture f;
    f.dir.Script("kxtd", "exec sleep 60");
    svcf h(false, kServiceName, kChildExe, {}, f.Opts());
    Running r(h);
    // When registration should succeed, wait for start pending and running before stopping; a
    // failed registration ends Execute on its own.
    if (!c.want.first) {
      ASSERT_TRUE(Eventually([&] { return r.reports.All().size() == 2; })) << c.name;
      r.Push(xwin::SERVICE_CONTROL_STOP);
    }
    EXPECT_EQ(r.Join(), c.want) << c.name;
  }
}

// A handler whose Execute returns at once with a service-specific code.
class Returns final : public xwin::ServiceHandler {
 public:
  explicit Returns(uint32_t code) : code_(code) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, xwin::ChangeRequests&,
                                    xwin::StatusReporter&) override {
    return {true, code_};
  }

 private:
  uint32_t code_;
};

// RunInConsole turns a non-zero service-specific code into the system error of that number, with
// its message; zero is success.
TEST(RunInConsoleTest, NonZeroCodeIsTheSystemError) {
  Returns two(2), zero(0);
  Result<void> s = xwin::RunInConsole(kServiceName, two);
  ASSERT_FALSE(s);
  EXPECT_TRUE(xwin::IsErrno(s.error(), 2));
  EXPECT_EQ(s.error().Message(), xwin::Errno(2).Message());
  EXPECT_TRUE(xwin::RunInConsole(kServiceName, zero));
}

// The process token is made once per process, so the service case is left to
// the end-to-end test, where the service manager starts the wrapper.
TEST(IsInteractiveTest, ForcedOrAConsole) {
  winsim::ScopedHost host;
  // The variable forces true; without it the simulated host's process token still counts as a
  // console.
  setenv("KXTD_FORCE_INTERACTIVE", "1", 1);
  auto forced = IsInteractive();
  unsetenv("KXTD_FORCE_INTERACTIVE");
  auto console = IsInteractive();
  ASSERT_TRUE(forced);
  ASSERT_TRUE(console);
  EXPECT_TRUE(*forced);
  EXPECT_TRUE(*console);
}

}  // namespace
}  // namespace kx::localkx::winservice
