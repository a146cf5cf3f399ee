/*
 * Tests the agent's run modes against an agent that never finishes a pass. WaitForClose must
 * return nullopt when its context ends and "EOF" when the pipe's write end closes. runChild is
 * raced against stdin closing in three orders, including after the agent is destroyed.
 * winsvc::Execute is fed interrogate, unknown and stop controls, and its reported statuses are
 * collected in Reports. Each test uses a pid-named temporary directory and points KXSIM_ROOT
 * inside it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/kxtd/app.h"
#include "lib/log/logger.h"

namespace kx::cmd::kxtd {
namespace {

namespace fs = std::filesystem;

// Execute reports from its own thread while the test reads, so every access is under `mu_`.
class Reports final : public xsys::xwin::StatusReporter {
 public:
  void Report(const xsys::xwin::ServiceStatus& s) override {
    std::lock_guard l(mu_);
    all_.push_back(s);
  }
  std::vector<xsys::xwin::ServiceStatus> All() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<xsys::xwin::ServiceStatus> all_;
};

// Every pass of this agent fails (no token, no auto-enrollment), so it sits
// in its back-off wait until stopped.
std::unique_ptr<kx::kxtd::kxtd> IdleAgent(const std::string& dir) {
  auto r = std::make_shared<kx::kxtd::config::Reader>();
  kx::kxtd::config::SetConfigDefaults(*r);
  r->Set("StateDir", dir + "/state");
  r->Set("EnrollmentTokenFile", dir + "/enrollment.token");
  r->Set("AutoEnroll", false);
  // No reload function is given, so the agent keeps these options.
  return std::make_unique<kx::kxtd::kxtd>(nullptr, kx::kxtd::config::NewOptionsFromConfig(r));
}

std::string TestDir(const char* name) {
  // The pid in the name keeps concurrent test processes apart.
  std::string dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  setenv("KXSIM_ROOT", (dir + "/host").c_str(), 1);
  return dir;
}

TEST(WaitForCloseTest, EndsOnCloseOrWithItsContext) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Starting from "unset" proves that WaitForClose actually assigned nullopt.
  std::optional<std::string> got = "unset";
  std::thread w([&, ctx = ctx] { got = WaitForClose(ctx, p[0]); });
  ASSERT_EQ(::write(p[1], "data", 4), 4);  // read and dropped
  // Cancelling while the pipe is still open must end the wait with nullopt.
  cancel();
  w.join();
  EXPECT_EQ(got, std::nullopt);

  // A background context never ends, so only closing the write end can end this wait, and it must
  // give "EOF".
  std::thread w2([&] { got = WaitForClose(Context::Background(), p[0]); });
  ::close(p[1]);
  w2.join();
  EXPECT_EQ(got, "EOF");
  ::close(p[0]);
}

// The watcher of the wrapper's child ends before runChild returns, so stdin
// closing while the agent returns, or after its owner destroyed it, touches
// nothing that is gone (checked under the sanitizers).
TEST(RunChildTest, StdinClosingAsTheAgentReturns) {
  std::string dir = TestDir("kx-runchild-");
  log::StandardLogger().SetOutput([](std::string_view) {});
  enum Order { kStdinCloses, kBothAtOnce, kStdinClosesAfterTheAgentIsGone };
  // Each of the three orders is repeated five times to vary the thread timing.
  for (Order order : {kStdinCloses, kBothAtOnce, kStdinClosesAfterTheAgentIsGone}) {
    for (int i = 0; i < 5; ++i) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      auto agent = IdleAgent(dir);
      Result<void> result = Error("not run");
      std::thread run([&] { result = runChild(*agent, p[0]); });
      switch (order) {
        case kStdinCloses:
          ::close(p[1]);
          run.join();
          break;
        case kBothAtOnce: {
          // Closing stdin on another thread races the watcher's Stop against the test's own.
          std::thread closer([&] { ::close(p[1]); });
          agent->Stop();
          closer.join();
          run.join();
          break;
        }
        case kStdinClosesAfterTheAgentIsGone:
          agent->Stop();
          run.join();
          // The agent is destroyed before stdin closes; this is safe only because runChild joined
          // its watcher before returning.
          agent.reset();
          ::close(p[1]);
          break;
      }
      agent.reset();
      ::close(p[0]);
      // runChild returns Ok in every order.
      EXPECT_TRUE(result) << order;
    }
  }
  log::StandardLogger().SetOutput(log::StderrOutput());
  fs::current_path("/");
  fs::remove_all(dir);
}

TEST(WinsvcTest, AnswersInterrogateIgnoresUnknownControlsAndStops) {
  std::string dir = TestDir("kx-winsvc-");
  std::string logs;
  std::mutex logs_mu;
  log::StandardLogger().SetOutput([&](std::string_view l) {
    std::lock_guard g(logs_mu);
    logs += l;
  });

  auto owned = IdleAgent(dir);
  kx::kxtd::kxtd& agent = *owned;
  winsvc handler(agent);
  xsys::xwin::ChangeRequests requests;
  Reports reports;
  // Starting from {true, 1} proves that Execute assigned its {false, 0}.
  std::pair<bool, uint32_t> result{true, 1};
  std::thread exec([&] { result = handler.Execute({}, requests, reports); });

  xsys::xwin::ServiceStatus current{xsys::xwin::SERVICE_RUNNING, 5};
  requests.Push({xsys::xwin::SERVICE_CONTROL_INTERROGATE, current});
  // 200 is a control Execute does not know; it must add no status and only log.
  requests.Push({200, current});
  requests.Push({xsys::xwin::SERVICE_CONTROL_STOP, current});
  exec.join();
  log::StandardLogger().SetOutput(log::StderrOutput());

  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));
  // The stop control must have stopped the agent, ending its root context.
  EXPECT_TRUE(agent.RootContext().Done());
  auto all = reports.All();
  // Five reports: start pending, running, the two interrogate echoes of `current`, and stop
  // pending.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].state, xsys::xwin::SERVICE_START_PENDING);
  EXPECT_EQ(all[1].state, xsys::xwin::SERVICE_RUNNING);
  EXPECT_EQ(all[1].accepts, 5u);
  EXPECT_EQ(all[2].state, xsys::xwin::SERVICE_RUNNING);
  EXPECT_EQ(all[3].state, xsys::xwin::SERVICE_RUNNING);
  EXPECT_EQ(all[4].state, xsys::xwin::SERVICE_STOP_PENDING);
  EXPECT_NE(logs.find("unexpected service control request"), std::string::npos);
  fs::current_path("/");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kx::cmd::kxtd
