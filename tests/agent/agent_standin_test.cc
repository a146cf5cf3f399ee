// The agent's restart loop with the real API client against the stand-in
// platform on loopback: enrollment, re-enrollment, failed passes and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kxtd/kxtd.h"
#include "lib/log/logger.h"
#include "standin.h"
#include "tasks/task.h"
#include "support/standin_env.h"
#include "test_util.h"

namespace kx::kxtd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using standin::StandIn;

constexpr const char* kScenario = R"({
  "team": "acme",
  "enrollment": [{"secret": "enroll-s3cret", "server_id": "srv-7"}],
  "users": [{"id": "u1", "attributes": {"name": "ann"}}],
  "grants": [{"user": "u1", "server": "srv-7"}],
  "capabilities": {"AccountStateManager": false},
  "sync_next": 120
})";

// The stand-in's CA, plus a simulated host and cloud detection that stays on
// loopback (a closed port).
class Env : public testsupport::StandInEnv {
 public:
  void SetUp() override {
    testsupport::StandInEnv::SetUp();
    setenv("KXSIM_ROOT", (dir + "/host").c_str(), 1);
    for (const char* v : {"AWS_METADATA_HOST", "AZURE_METADATA_HOST", "GCE_METADATA_HOST"}) setenv(v, "127.0.0.1:9", 1);
    unsetenv("KXTD_DEBUG_SERVER_ENABLED");
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

class FakeDevice final : public DeviceRecord {
 public:
  Result<void> Gather(const Context&) override { return Ok(); }
  Result<std::string> JSON() override { return std::string(R"({"hostname":"test-host","os":"windows"})"); }
  bool CanAutoEnroll() override { return false; }
  std::shared_ptr<CloudMetadata> GetCloudMetadata() override { return nullptr; }
};

// Collects the log lines the agent writes.
class LogCapture {
 public:
  LogCapture() {
    log::StandardLogger().SetOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { log::StandardLogger().SetOutput(log::StderrOutput()); }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The agent's run on its own thread, stopped and joined on every way out of a
// test (a failed assertion included).
class Running {
 public:
  explicit Running(kxtd& agent) : agent_(agent), thread_([this] { ok_ = static_cast<bool>(agent_.StartAndRun()); }) {}
  ~Running() { Stop(); }
  void Stop() {
    agent_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  kxtd& agent_;
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

mode_t Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StandIn::New(kScenario, Env::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    ASSERT_TRUE(standin_->Start());
    root_ = standin::testing::TempDir();
  }
  void TearDown() override {
    standin_->Stop();
    fs::current_path("/");
    fs::remove_all(root_);
  }

  config::Options Options(bool auto_enroll = true) {
    auto r = std::make_shared<config::Reader>();
    config::SetConfigDefaults(*r);
    r->Set("StateDir", root_ + "/state");
    r->Set("EnrollmentTokenFile", root_ + "/enrollment.token");
    r->Set("AutoEnroll", auto_enroll);
    return config::NewOptionsFromConfig(r);
  }

  void WriteEnrollmentToken(const std::string& secret = "enroll-s3cret") {
    std::string tok = Base64URLEncode(json{{"u", standin_->BaseURL()}, {"s", secret}}.dump());
    std::ofstream(root_ + "/enrollment.token") << tok << "\r\n";
  }

  Deps MakeDeps(Clock* clock = nullptr, Random* rand = nullptr) {
    Deps d;
    d.clock = clock;
    d.rand = rand;
    d.device = [](const config::Options&, std::shared_ptr<localstore::LocalStore>)
        -> Result<std::shared_ptr<DeviceRecord>> { return std::shared_ptr<DeviceRecord>(new FakeDevice); };
    return d;
  }

  size_t Count(const std::string& path) { return standin_->RequestsTo(path).size(); }

  std::unique_ptr<StandIn> standin_;
  std::string root_;
};

TEST_F(AgentTest, EnrollsWithTokenFileThenSyncs) {
  LogCapture logs;
  WriteEnrollmentToken();
  config::Options opts = Options();
  kxtd agent(nullptr, opts, MakeDeps());
  Running loop(agent);
  ASSERT_TRUE(WaitUntil([&] { return Count("/v1/server_sync") > 0; })) << logs.Text();
  EXPECT_TRUE(WaitUntil([&] { return logs.Contains("Initialization Successful"); }));

  EXPECT_EQ(Mode(opts.StateDir), 0700u);
  EXPECT_EQ(Mode(opts.TokenFile), 0600u);
  EXPECT_EQ(Mode(opts.ServerFile), 0600u);
  EXPECT_FALSE(fs::exists(root_ + "/enrollment.token"));
  std::ifstream server(opts.ServerFile);
  std::string url((std::istreambuf_iterator<char>(server)), {});
  EXPECT_EQ(url, standin_->BaseURL());
  auto enroll = standin_->RequestsTo("/v1/server_enrollment");
  ASSERT_EQ(enroll.size(), 1u);
  json body = json::parse(enroll[0].body);
  EXPECT_EQ(body["server_enrollment_token"], "enroll-s3cret");
  EXPECT_EQ(body["info"]["hostname"], "test-host");
  EXPECT_EQ(Count("/v1/server_capabilities"), 1u);
  EXPECT_TRUE(logs.Contains("serverId=srv-7"));
  // The token refresh task refreshed once before the other tasks started.
  EXPECT_GE(Count("/v1/refresh_server_token"), 1u);

  auto started = std::chrono::steady_clock::now();
  loop.Stop();
  // Well below the two-minute sync interval, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(loop.ok());
  // A second stop is harmless.
  agent.Stop();
}

TEST_F(AgentTest, FailedPassesWaitOnTheServiceBackOff) {
  LogCapture logs;
  WriteEnrollmentToken();
  standin::RateLimit rl;
  rl.count = 2;
  rl.retry_after = 1;
  standin_->SetRateLimit("/v1/server_capabilities", rl);
  FakeClock clock;
  PseudoRandom rand(7);
  kxtd agent(nullptr, Options(), MakeDeps(&clock, &rand));
  Running loop(agent);

  ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(20))) << logs.Text();
  EXPECT_TRUE(logs.Contains("could not obtain server capabilities"));
  EXPECT_TRUE(logs.Contains("Error in init(), retrying"));
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(clock.WaitForSleeps(2, std::chrono::seconds(20)));
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(WaitUntil([&] { return Count("/v1/server_sync") > 0; })) << logs.Text();

  auto sleeps = clock.SleepLog();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], std::chrono::seconds(5));
  EXPECT_LE(sleeps[0], std::chrono::seconds(15));
  EXPECT_GE(sleeps[1], std::chrono::milliseconds(7500));
  EXPECT_LE(sleeps[1], std::chrono::milliseconds(22500));
  // Enrolled once: the later passes found the files.
  EXPECT_EQ(Count("/v1/server_enrollment"), 1u);
  EXPECT_EQ(Count("/v1/server_capabilities"), 3u);
  loop.Stop();
}

TEST_F(AgentTest, ExpiredDeviceTokenEnrollsAgain) {
  LogCapture logs;
  config::Options opts = Options();
  fs::create_directories(opts.StateDir);
  std::string claims = json{{"did", "kx:acme:server:old"}, {"exp", 1000}, {"team", "acme"}}.dump();
  std::string old = Base64RawURLEncode("{}") + "." + Base64RawURLEncode(claims) + ".sig";
  std::ofstream(opts.TokenFile) << old;
  std::ofstream(opts.ServerFile) << standin_->BaseURL();
  WriteEnrollmentToken();
  kxtd agent(nullptr, opts, MakeDeps());
  Running loop(agent);
  ASSERT_TRUE(WaitUntil([&] { return Count("/v1/server_sync") > 0; })) << logs.Text();
  EXPECT_TRUE(logs.Contains("device token is expired, agent should re-enroll"));
  EXPECT_EQ(Count("/v1/server_enrollment"), 1u);
  std::ifstream in(opts.TokenFile);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(now, old);
  loop.Stop();
}

TEST_F(AgentTest, StopEndsTheBackOffWaitAtOnce) {
  LogCapture logs;
  // No token, AutoEnroll off: every pass fails.
  kxtd agent(nullptr, Options(/*auto_enroll=*/false), MakeDeps());
  Running loop(agent);
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("Error in init(), retrying"); })) << logs.Text();
  EXPECT_TRUE(logs.Contains("Automatic Enrollment disabled: AutoEnroll=false"));
  EXPECT_TRUE(logs.Contains("Failed to load enrollment token"));
  auto started = std::chrono::steady_clock::now();
  loop.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(AgentTest, ProxyPasswordIsMaskedInFailureEntries) {
  LogCapture logs;
  auto r = std::make_shared<config::Reader>();
  config::SetConfigDefaults(*r);
  r->Set("StateDir", root_ + "/state");
  r->Set("EnrollmentTokenFile", root_ + "/enrollment.token");
  r->Set("AutoEnroll", false);
  r->Set("ForwardProxy", "http://bob:pr0xy-pw@127.0.0.1:9");
  kxtd agent(nullptr, config::NewOptionsFromConfig(r), MakeDeps());
  Running loop(agent);
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("Automatic Enrollment failed"); }));
  loop.Stop();
  EXPECT_EQ(logs.Text().find("pr0xy-pw"), std::string::npos);
  EXPECT_TRUE(logs.Contains("bob:xxxxx@"));
}

// Fails its first Init only; counts its runs in `runs` when given.
class FailOnce final : public tasks::Task {
 public:
  explicit FailOnce(std::atomic<int>* inits, std::atomic<int>* runs = nullptr) : inits_(inits), runs_(runs) {
    status_.SName = "failOnce";
  }
  status::Status& GetStatus() override { return status_; }
  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    if (inits_->fetch_add(1) == 0) return Error("first init fails");
    return Ok();
  }
  std::string Name() override { return "failOnce"; }
  void Run() override {
    if (runs_) ++*runs_;
    ctx_.Wait();
  }

 private:
  status::Status status_;
  std::atomic<int>* inits_;
  std::atomic<int>* runs_;
  Context ctx_;
};

TEST_F(AgentTest, ATaskThatCannotStartLeavesTheOthersRunning) {
  LogCapture logs;
  WriteEnrollmentToken();
  FakeClock clock;
  PseudoRandom rand(3);
  std::atomic<int> inits{0};
  Deps deps = MakeDeps(&clock, &rand);
  deps.extraTasks = [&](const TaskEnv&) {
    return std::vector<std::shared_ptr<tasks::Task>>{std::make_shared<FailOnce>(&inits)};
  };
  kxtd agent(nullptr, Options(), deps);
  Running loop(agent);
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("Initialization Successful"); })) << logs.Text();
  EXPECT_TRUE(logs.Contains("first init fails"));
  // A new pass opens the same event buffer and store again: that works only
  // when the first pass let go of them.
  auto passes = [&] {
    std::string t = logs.Text();
    int n = 0;
    for (size_t at = t.find("Initialization Successful"); at != std::string::npos;
         at = t.find("Initialization Successful", at + 1)) {
      ++n;
    }
    return n;
  };
  agent.Hup();
  ASSERT_TRUE(WaitUntil([&] { return passes() == 2; })) << logs.Text();
  EXPECT_EQ(inits.load(), 2);
  loop.Stop();
}

// The failed start is tried again in the same pass, after a Service back-off
// wait on the agent's clock, and the task then runs beside the others.
TEST_F(AgentTest, AFailedTaskStartIsRetriedInThePass) {
  LogCapture logs;
  WriteEnrollmentToken();
  FakeClock clock;
  PseudoRandom rand(3);
  std::atomic<int> inits{0}, runs{0};
  Deps deps = MakeDeps(&clock, &rand);
  deps.extraTasks = [&](const TaskEnv&) {
    return std::vector<std::shared_ptr<tasks::Task>>{std::make_shared<FailOnce>(&inits, &runs)};
  };
  kxtd agent(nullptr, Options(), deps);
  Running loop(agent);
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("Initialization Successful"); })) << logs.Text();
  ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(20))) << logs.Text();
  Duration wait = clock.SleepLog().at(0);
  EXPECT_GE(wait, std::chrono::seconds(5));
  EXPECT_LE(wait, std::chrono::seconds(15));
  EXPECT_TRUE(WaitUntil([&] { return Count("/v1/server_sync") > 0; }));  // the others run meanwhile
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(wait);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; })) << logs.Text();
  EXPECT_EQ(inits.load(), 2);
  EXPECT_TRUE(logs.Contains("task started after a failed init"));
  auto started = std::chrono::steady_clock::now();
  loop.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(EnrollmentTokenTest, Parsing) {
  auto ok = parseEnrollmentToken(Base64URLEncode(R"({"U":"https://p.example","s":"x","other":1})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->URL, "https://p.example");
  EXPECT_EQ(ok->Secret, "x");
  auto nulls = parseEnrollmentToken(Base64URLEncode(R"({"u":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->URL, "");
  EXPECT_FALSE(parseEnrollmentToken(Base64URLEncode(R"({"u":1})")));
  EXPECT_FALSE(parseEnrollmentToken(Base64RawURLEncode(R"({"u":"ab"})")));  // no padding
  EXPECT_FALSE(parseEnrollmentToken("not base64!"));
  // Line breaks inside are skipped.
  std::string t = Base64URLEncode(R"({"u":"https://p.example","s":"sec"})");
  t.insert(8, "\r\n");
  EXPECT_TRUE(parseEnrollmentToken(t));
}

}  // namespace
}  // namespace kx::kxtd
