#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/kxtd/app.h"
#include "lib/log/logger.h"

namespace kx::cmd::kxtd {
namespace {

namespace fs = std::filesystem;

class Reports final : public winsim::StatusReporter {
 public:
  void Report(const winsim::ServiceStatus& s) override {
    std::lock_guard l(mu_);
    all_.push_back(s);
  }
  std::vector<winsim::ServiceStatus> All() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<winsim::ServiceStatus> all_;
};

TEST(WinsvcTest, AnswersInterrogateIgnoresUnknownControlsAndStops) {
  std::string dir = fs::temp_directory_path() / ("kx-winsvc-" + std::to_string(::getpid()));
  setenv("KXSIM_ROOT", (dir + "/host").c_str(), 1);
  std::string logs;
  std::mutex logs_mu;
  log::StandardLogger().SetOutput([&](std::string_view l) {
    std::lock_guard g(logs_mu);
    logs += l;
  });

  // Every pass fails (no token, no auto-enrollment), so the agent sits in
  // its back-off wait while the handler answers.
  auto r = std::make_shared<kx::kxtd::config::Reader>();
  kx::kxtd::config::SetConfigDefaults(*r);
  r->Set("StateDir", dir + "/state");
  r->Set("EnrollmentTokenFile", dir + "/enrollment.token");
  r->Set("AutoEnroll", false);
  kx::kxtd::kxtd agent(nullptr, kx::kxtd::config::NewOptionsFromConfig(r));
  winsvc handler(agent);
  winsim::ChangeRequests requests;
  Reports reports;
  std::pair<bool, uint32_t> result{true, 1};
  std::thread exec([&] { result = handler.Execute({}, requests, reports); });

  winsim::ServiceStatus current{winsim::SERVICE_RUNNING, 5};
  requests.Push({winsim::SERVICE_CONTROL_INTERROGATE, current});
  requests.Push({200, current});
  requests.Push({winsim::SERVICE_CONTROL_STOP, current});
  exec.join();
  log::StandardLogger().SetOutput(log::StderrOutput());

  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_TRUE(agent.RootContext().Done());
  auto all = reports.All();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].state, winsim::SERVICE_START_PENDING);
  EXPECT_EQ(all[1].state, winsim::SERVICE_RUNNING);
  EXPECT_EQ(all[1].accepts, 5u);
  EXPECT_EQ(all[2].state, winsim::SERVICE_RUNNING);
  EXPECT_EQ(all[3].state, winsim::SERVICE_RUNNING);
  EXPECT_EQ(all[4].state, winsim::SERVICE_STOP_PENDING);
  EXPECT_NE(logs.find("unexpected service control request"), std::string::npos);
  fs::current_path("/");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kx::cmd::kxtd
