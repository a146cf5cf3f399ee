/*
 * Tests the refresh task with a fake clock, a seeded random source, fake devices and a
 * FakeRefreshClient that records each request body and each token source it is switched to. The
 * fixture gives each test its own temporary directory. NewTask captures the watcher it makes, and
 * Start runs Init, then Run until its first sleep, so a test can read the scheduled wait from
 * SleepLog. Cases cover scheduling, drift logging, failed gathers, requests and writes, refused
 * tokens, watcher wake-ups and cancellation.
 */
#include "tasks/refreshtoken/refreshtoken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "tasks/devtasks_test_util.h"

namespace kx::tasks::refreshtoken {
namespace {

namespace fs = std::filesystem;
namespace sdk = client::sdk;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeDevices;
using testing::LogRecorder;

// A device token as the platform issues them (signature not checked here).
std::string Jwt(const std::string& did, int64_t exp, int jti) {
  std::string claims = "{\"did\":\"" + did + "\",\"exp\":" + std::to_string(exp) + ",\"jti\":" + std::to_string(jti) + "}";
  // With no did, the claims hold only exp, which gives the token without a server id.
  if (did.empty()) claims = "{\"exp\":" + std::to_string(exp) + "}";
  // Header and claims are base64url-encoded without padding and joined by dots with a fixed third
  // segment.
  return Base64RawURLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64RawURLEncode(claims) + ".c2ln";
}
constexpr int64_t kFarFuture = 4102444800;  // 2100-01-01
// Each token shares one server id and a far expiry; n only makes them differ. FakeRefreshClient
// passes the request count, so the nth request answers Tok(n).
std::string Tok(int n) { return Jwt("kx:team:server:srv-1", kFarFuture, n); }

class FakeRefreshClient final : public sdk::ServerRefreshClient {
 public:
  explicit FakeRefreshClient(Clock& clock) : clock_(clock) {}

  // The body is recorded even when fail is set. raw_token wins over all else; otherwise an empty
  // next_token answers "", and any other value answers Tok(request count). Server time is now -
  // server_behind and refresh_by is now + refresh_in.
  Result<std::pair<std::string, sdk::RefreshTime>> RefreshServerToken(
      const Context&, const sdk::RefreshServerTokenOptions& opts) override {
    std::lock_guard l(mu);
    bodies.push_back(opts.info);
    if (fail) return Error("500 Internal Server Error");
    SystemTime now = clock_.Now();
    std::string token = raw_token ? *raw_token : next_token.empty() ? "" : Tok(int(bodies.size()));
    return std::pair{token, sdk::RefreshTime{now - server_behind, now + refresh_in}};
  }
  void UpdateActiveTokenSource(std::shared_ptr<const sdk::TokenSource> source) override {
    std::lock_guard l(mu);
    sources.push_back(std::move(source));
  }

  std::mutex mu;
  std::vector<std::string> bodies;                              // guarded by mu
  std::vector<std::shared_ptr<const sdk::TokenSource>> sources;  // guarded by mu
  std::string next_token = "tok-";                              // guarded by mu; "" answers an empty token
  std::optional<std::string> raw_token;                         // guarded by mu; answered as it is
  bool fail = false;                                            // guarded by mu
  Duration refresh_in = hours(6);                               // guarded by mu
  Duration server_behind{0};                                    // guarded by mu

 private:
  Clock& clock_;
};

class RefreshTokenTest : public ::testing::Test {
 protected:
  // The directory name holds the pid and test name so parallel runs do not collide; any leftover
  // from an earlier run is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("refreshtoken_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    token_file_ = (dir_ / "device.token").string();
  }
  void TearDown() override {
    // Stop cancels the one shared context, so any task made in the test sees cancellation, and
    // joins Run if it was started.
    Stop();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Task> NewTask() {
    Deps deps{devices_.Factory(), nullptr, &clock_, &rand_};
    // watcher_ points at the last watcher made and is valid only while that task lives.
    deps.newWatcher = [this] {
      auto w = std::make_unique<sshutils::keywatch::noop>();
      watcher_ = w.get();
      return w;
    };
    return New(token_file_, &client_, {}, deps);
  }

  // Init on this thread, then Run on its own until the first wait begins.
  void Start() {
    task_ = NewTask();
    // Kept rather than asserted, so each test checks Init's result itself.
    init_ = task_->Init(ctx_);
    thread_ = std::thread([this] { task_->Run(); });
    // Once Run sleeps, its immediate refresh has finished and the wait is in SleepLog.
    ASSERT_TRUE(clock_.WaitForSleeps(1, seconds(20)));
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  std::string ReadToken() {
    // Read raw and whole so tests can compare exact bytes, line ends included.
    std::ifstream in(token_file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string token_file_;
  FakeClock clock_;
  PseudoRandom rand_{7};
  FakeDevices devices_;
  FakeRefreshClient client_{clock_};
  // ctx_ and cancel_ are references into cc_, declared before them so they bind to an initialized
  // pair.
  std::pair<Context, CancelFunc> cc_ = WithCancel(Context::Background());
  Context& ctx_ = cc_.first;
  CancelFunc& cancel_ = cc_.second;
  std::unique_ptr<Task> task_;
  kx::Result<void> init_;
  std::thread thread_;
  sshutils::keywatch::noop* watcher_ = nullptr;
};

// Init alone sends the device record, writes the token with mode 0600 and switches the client to a
// Bearer source of it.
TEST_F(RefreshTokenTest, InitSendsTheRecordStoresTheTokenAndSwitchesTheClient) {
  auto task = NewTask();
  EXPECT_EQ(task->Name(), "refreshServerToken");
  ASSERT_TRUE(task->Init(ctx_));

  ASSERT_EQ(client_.bodies.size(), 1u);
  EXPECT_EQ(client_.bodies[0], devices_.json);
  EXPECT_EQ(ReadToken(), Tok(1));  // exactly the token, no line end
  struct stat st {};
  ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(client_.sources.size(), 1u);
  auto tok = client_.sources[0]->Token();
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->AccessToken, Tok(1));
  EXPECT_EQ(tok->TokenType, "Bearer");
}

TEST_F(RefreshTokenTest, RunRefreshesAtOnceThenWaitsWithinTheRefreshWindow) {
  struct Case {
    const char* name;
    // A negative value puts refresh_by in the past.
    Duration refresh_in;  // refresh_by relative to now; ignored when fail
    bool fail;
    Duration min, max;  // inclusive
  };
  const Case cases[] = {
      {"six hours", hours(6), false, hours(1), hours(6)},
      {"thirty minutes", minutes(30), false, minutes(30), hours(1)},
      {"exactly one hour", hours(1), false, hours(1), hours(1)},
      {"already past", -minutes(1), false, hours(1), hours(23) - Duration(1)},
      {"failed request", hours(6), true, hours(1), hours(23) - Duration(1)},
  };
  // Each case gets its own clock and client, so its SleepLog starts empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeRefreshClient client(clock);
    client.refresh_in = c.refresh_in;
    auto task = New(token_file_, &client, {}, Deps{devices_.Factory(), nullptr, &clock, &rand_});
    auto [ctx, cancel] = WithCancel(Context::Background());
    ASSERT_TRUE(task->Init(ctx));
    // Set after Init, so Init succeeds and only Run's request fails, which clears refresh_by.
    client.fail = c.fail;
    std::thread t([&] { task->Run(); });
    ASSERT_TRUE(clock.WaitForSleeps(1, seconds(20)));
    EXPECT_EQ(client.bodies.size(), 2u);  // Init's refresh and Run's immediate one
    Duration wait = clock.SleepLog().at(0);
    EXPECT_GE(wait, c.min);
    EXPECT_LE(wait, c.max);
    cancel();
    t.join();
  }
}

// The gather fails in Run, so only Init's request is sent, and the wait still follows that
// answer's three-hour refresh_by.
TEST_F(RefreshTokenTest, AFailedGatherKeepsTheScheduleOfTheLastAnswer) {
  client_.refresh_in = hours(3);
  task_ = NewTask();
  ASSERT_TRUE(task_->Init(ctx_));
  devices_.FailGather(Error("no interfaces"));
  thread_ = std::thread([this] { task_->Run(); });
  ASSERT_TRUE(clock_.WaitForSleeps(1, seconds(20)));
  EXPECT_EQ(client_.bodies.size(), 1u);
  Duration wait = clock_.SleepLog().at(0);
  EXPECT_GE(wait, hours(1));
  EXPECT_LE(wait, hours(3));
}

// Advancing by the whole wait ends the sleep; Run refreshes a third time and stores Tok(3).
TEST_F(RefreshTokenTest, RefreshesAgainWhenTheWaitEnds) {
  LogRecorder logs;
  Start();
  ASSERT_TRUE(init_);
  Duration wait = clock_.SleepLog().at(0);
  clock_.Advance(wait);
  ASSERT_TRUE(clock_.WaitForSleeps(2, seconds(20)));
  EXPECT_EQ(client_.bodies.size(), 3u);
  EXPECT_EQ(ReadToken(), Tok(3));
  EXPECT_EQ(logs.With("Token refreshed successfully").size(), 3u);
  EXPECT_TRUE(logs.With("Token refresh failed.  Retrying later.").empty());
}

// The failure line carries the request's error and a retry field equal to the wait actually slept.
TEST_F(RefreshTokenTest, AFailedRefreshIsLoggedWithItsRetryWait) {
  LogRecorder logs;
  task_ = NewTask();
  ASSERT_TRUE(task_->Init(ctx_));
  client_.fail = true;
  thread_ = std::thread([this] { task_->Run(); });
  ASSERT_TRUE(clock_.WaitForSleeps(1, seconds(20)));
  auto failed = logs.With("Token refresh failed.  Retrying later.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].fields.at("err").Text(), "500 Internal Server Error");
  EXPECT_EQ(failed[0].fields.at("retry"), log::Value(clock_.SleepLog().at(0)));
  EXPECT_EQ(logs.With("automatic refresh server token failed").size(), 1u);
  EXPECT_EQ(ReadToken(), Tok(1));  // the old token stays
}

TEST_F(RefreshTokenTest, ClockDriftOverTenSecondsIsLogged) {
  // Both signs over 10 s are logged and 9 s is not; the logged drift equals the server's lag in
  // seconds.
  for (auto [behind, logged] : {std::pair{seconds(11), true}, {seconds(9), false}, {-seconds(11), true}}) {
    SCOPED_TRACE(behind.count());
    LogRecorder logs;
    client_.server_behind = behind;
    ASSERT_TRUE(NewTask()->Init(ctx_));
    auto lines = logs.With(
        "Time drift detected. Kestrix authentication may fail. Install ntpd or other time synchronization software.");
    ASSERT_EQ(lines.size(), logged ? 1u : 0u);
    if (!logged) continue;
    EXPECT_EQ(lines[0].level, log::Level::kError);
    auto drift = std::get<double>(lines[0].fields.at("drift").get());
    EXPECT_NEAR(drift, double(behind.count()), 0.001);
    EXPECT_EQ(lines[0].fields.at("kxtd_time"), log::Value(clock_.Now()));
    EXPECT_EQ(lines[0].fields.at("platform_time"), log::Value(clock_.Now() - behind));
  }
}

// An empty token fails Init outright rather than being treated as refused, and no new source is
// set.
TEST_F(RefreshTokenTest, AnEmptyTokenKeepsTheOldOne) {
  ASSERT_TRUE(NewTask()->Init(ctx_));
  client_.next_token = "";
  auto st = NewTask()->Init(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "request for new token returned empty string");
  EXPECT_EQ(ReadToken(), Tok(1));
  EXPECT_EQ(client_.sources.size(), 1u);
}

// One bad answer must not lock the agent out: the old token stays, byte for
// byte, and the error never names the refused token.
TEST_F(RefreshTokenTest, AMalformedTokenIsRefusedAndTheOldOneKept) {
  ASSERT_TRUE(NewTask()->Init(ctx_));
  const std::string before = ReadToken();
  struct Case {
    std::string token, error;
  } cases[] = {
      {"garbage-not-a-jwt", "refreshed device token: its claims do not parse"},
      {Tok(2) + "\r\nX-Injected: yes", "refreshed device token: not a bearer token: a control character at offset"},
      {Jwt("kx:team:server:srv-1", 1000, 2), "refreshed device token: expired at 1000"},
      {Jwt("kx:team:server:other", kFarFuture, 2),
       "refreshed device token: for server \"kx:team:server:other\", not this server \"kx:team:server:srv-1\""},
      {Jwt("", kFarFuture, 2), "refreshed device token: no server id (did) claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    LogRecorder logs;
    // Every request in this case answers this exact string.
    client_.raw_token = c.token;
    // The agent starts on the token it has.
    EXPECT_TRUE(NewTask()->Init(ctx_));
    auto refused = logs.With("Refreshed device token refused; keeping the current one");
    ASSERT_EQ(refused.size(), 1u);
    std::string err = refused[0].fields.at("err").Text();
    // Only the prefix is compared, since some messages go on with details such as an offset.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    // The refused token must not appear anywhere in the logged error.
    EXPECT_EQ(err.find(c.token), std::string::npos);
    EXPECT_EQ(ReadToken(), before);
    EXPECT_EQ(client_.sources.size(), 1u);
  }
}

TEST_F(RefreshTokenTest, AnUnwritableTokenFileKeepsTheClientOnItsToken) {
  LogRecorder logs;
  // The parent directory does not exist, so the write fails after the token passed its checks.
  token_file_ = (dir_ / "missing" / "device.token").string();
  auto st = NewTask()->Init(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(client_.sources.empty());
  auto lines = logs.With("Failed to save refreshed device token");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("path").Text(), token_file_);
  EXPECT_EQ(lines[0].fields.count("task"), 0u);  // the standard logger's line
}

// A failed gather stops the refresh before any request body is recorded.
TEST_F(RefreshTokenTest, AFailedGatherSendsNothing) {
  devices_.FailGather(Error("no interfaces"));
  LogRecorder logs;
  auto st = NewTask()->Init(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no interfaces");
  EXPECT_TRUE(client_.bodies.empty());
  EXPECT_EQ(logs.With("Failed load device info for token refresh").size(), 1u);
}

// Cancelling during the wait ends Run and closes the watcher; only Init's and Run's first requests
// were sent.
TEST_F(RefreshTokenTest, CancellingDuringTheWaitEndsRunAndClosesTheWatcher) {
  Start();
  ASSERT_NE(watcher_, nullptr);
  EXPECT_FALSE(watcher_->closed());
  cancel_();
  thread_.join();
  EXPECT_TRUE(watcher_->closed());
  EXPECT_TRUE(watcher_->Watch()->IsClosed());
  EXPECT_EQ(client_.bodies.size(), 2u);
}

// One watcher event ends the sleep without any clock advance, and Run makes a third request.
TEST_F(RefreshTokenTest, AWatcherEventRefreshesEarly) {
  Start();
  ASSERT_TRUE(watcher_->Watch()->Send({}));
  ASSERT_TRUE(clock_.WaitForSleeps(2, seconds(20)));
  EXPECT_EQ(client_.bodies.size(), 3u);
}

// Close may be called twice; after it, Send returns false and the subscriber never runs.
TEST(KeywatchTest, NoopNeverFiresAndClosesOnce) {
  sshutils::keywatch::noop w;
  int got = 0;
  auto sub = w.Watch()->Subscribe([&](const auto&) { ++got; });
  w.Close();
  w.Close();
  EXPECT_TRUE(w.closed());
  EXPECT_FALSE(w.Watch()->Send({}));
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace kx::tasks::refreshtoken
