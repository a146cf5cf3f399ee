/*
 * Tests the device-info task's pacing and change detection with fake device records, a fake submit
 * client, a hand-advanced fake clock and a log recorder. Start runs the task until its first wait.
 * Step ends the current wait and returns the next one, so each Step covers one round of Run.
 */
#include "tasks/deviceinfosync/deviceinfosync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "tasks/devtasks_test_util.h"

namespace kx::tasks::deviceinfosync {
namespace {

namespace sdk = client::sdk;
using std::chrono::seconds;
using testing::FakeDevices;
using testing::LogRecorder;

// Stores every body before deciding the answer; Answer sets the delay to return and whether to
// fail with a 502.
class FakeDeviceInfoClient final : public sdk::DeviceInfoSyncClient {
 public:
  Result<Duration> SubmitDeviceInfo(const Context&, const sdk::DeviceInfoOptions& opts) override {
    std::lock_guard l(mu);
    bodies.push_back(opts.info);
    if (fail) return Error("502 Bad Gateway");
    return next;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return bodies.size();
  }
  void Answer(Duration d, bool f = false) {
    std::lock_guard l(mu);
    next = d;
    fail = f;
  }

  std::mutex mu;
  std::vector<std::string> bodies;  // guarded by mu
  Duration next{0};                 // guarded by mu
  bool fail = false;                // guarded by mu
};

// Runs the task on its own thread over a fake clock; each Step lets the
// current wait end and returns the next one.
class DeviceInfoSyncTest : public ::testing::Test {
 protected:
  void Start() {
    task_ = New(&client_, {}, Deps{devices_.Factory(), &clock_, &rand_});
    ASSERT_TRUE(task_->Init(ctx_));
    thread_ = std::thread([this] { task_->Run(); });
    ASSERT_TRUE(clock_.WaitForSleeps(1, seconds(20)));
  }
  Duration Step() {
    int n = clock_.Sleeps();
    // Advancing by the latest wait ends that wait; n + 1 sleeps then means the round finished and
    // Run is waiting again.
    clock_.Advance(clock_.SleepLog().back());
    EXPECT_TRUE(clock_.WaitForSleeps(n + 1, seconds(20)));
    return clock_.SleepLog().back();
  }
  void TearDown() override {
    cancel_();
    // The joinable check covers tests that never called Start.
    if (thread_.joinable()) thread_.join();
  }

  FakeClock clock_;
  PseudoRandom rand_{11};
  FakeDevices devices_;
  FakeDeviceInfoClient client_;
  std::pair<Context, CancelFunc> cc_ = WithCancel(Context::Background());
  // References into cc_, which is declared first, so they are bound to an existing pair.
  Context& ctx_ = cc_.first;
  CancelFunc& cancel_ = cc_.second;
  std::unique_ptr<Task> task_;
  std::thread thread_;
};

TEST_F(DeviceInfoSyncTest, FirstSubmissionComesFiveToTenMinutesAfterStart) {
  // Five seeds give five different random first waits, each of which must fall in [300 s, 600 s).
  for (uint64_t seed : {1, 2, 3, 4, 5}) {
    FakeClock clock;
    PseudoRandom rand(seed);
    auto task = New(&client_, {}, Deps{devices_.Factory(), &clock, &rand});
    EXPECT_EQ(task->Name(), "deviceInfoSync");
    auto [ctx, cancel] = WithCancel(Context::Background());
    ASSERT_TRUE(task->Init(ctx));
    std::thread t([&] { task->Run(); });
    ASSERT_TRUE(clock.WaitForSleeps(1, seconds(20)));
    Duration first = clock.SleepLog().at(0);
    EXPECT_GE(first, seconds(300));
    EXPECT_LT(first, seconds(600));
    // One tick short of the first wait, nothing has been gathered or submitted.
    clock.Advance(first - Duration(1));
    EXPECT_EQ(client_.Count(), 0u);
    cancel();
    t.join();
    EXPECT_EQ(devices_.gathers, 0);
  }
}

TEST_F(DeviceInfoSyncTest, ThePlatformDelayIsUsedOnlyWithinItsBounds) {
  struct Case {
    Duration header;
    bool fail;
    Duration want;
  };
  // 5 s and 7200 s are out of bounds, 10 s and 3600 s are the inclusive edges, 0 means no delay,
  // and a failed call gives 300 s.
  const Case cases[] = {
      {seconds(5), false, seconds(300)},    {seconds(7200), false, seconds(300)},
      {seconds(10), false, seconds(10)},    {seconds(3600), false, seconds(3600)},
      {seconds(0), false, seconds(300)},    {seconds(60), true, seconds(300)},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.count());
    // A new record each time, so each run submits.
    devices_.Set(R"({"n":)" + std::to_string(n) + "}", std::to_string(n));
    ++n;
    client_.Answer(c.header, c.fail);
    EXPECT_EQ(Step(), c.want);
  }
  EXPECT_EQ(client_.Count(), std::size(cases));
}

TEST_F(DeviceInfoSyncTest, AnUnchangedRecordIsNotSubmittedAgain) {
  LogRecorder logs;
  client_.Answer(seconds(60));
  Start();
  EXPECT_EQ(Step(), seconds(60));
  ASSERT_EQ(client_.Count(), 1u);
  EXPECT_EQ(client_.bodies[0], devices_.json);

  // Only the uptime moved: the stable form is the same.
  devices_.Set(R"({"hostname":"web-1","uptime":99})", R"({"hostname":"web-1","uptime":0})");
  EXPECT_EQ(Step(), seconds(300));
  EXPECT_EQ(client_.Count(), 1u);
  auto lines = logs.With("DeviceInfoSync: No change, not submitting device info");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kDebug);
  // The unchanged round still gathered the record; it only skipped submitting it.
  EXPECT_EQ(devices_.gathers, 2);

  devices_.Set(R"({"hostname":"web-2","uptime":100})", R"({"hostname":"web-2","uptime":0})");
  EXPECT_EQ(Step(), seconds(60));
  ASSERT_EQ(client_.Count(), 2u);
  EXPECT_EQ(client_.bodies[1], R"({"hostname":"web-2","uptime":100})");
}

TEST_F(DeviceInfoSyncTest, AFailedSubmissionIsRepeatedWithTheSameRecord) {
  LogRecorder logs;
  client_.Answer(seconds(60), true);
  Start();
  // The failed submission falls back to 300 s, and the next round sends the same body again.
  EXPECT_EQ(Step(), seconds(300));
  client_.Answer(seconds(60));
  EXPECT_EQ(Step(), seconds(60));
  ASSERT_EQ(client_.Count(), 2u);
  EXPECT_EQ(client_.bodies[0], client_.bodies[1]);
  auto resp = logs.With("DeviceInfoSync: DeviceInfo response error");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].fields.at("error").Text(), "502 Bad Gateway");
  EXPECT_EQ(logs.With("DeviceInfoSync: Failed run").size(), 1u);
}

TEST_F(DeviceInfoSyncTest, GatherFailuresRetryOnTheBackOffUntilADelayIsKnown) {
  LogRecorder logs;
  devices_.FailGather(Error("no interfaces"));
  Start();
  for (int i = 0; i < 3; ++i) {
    Duration d = Step();
    // With no delay known yet, each wait comes from the 60 s back-off with jitter.
    EXPECT_GE(d, seconds(30));
    EXPECT_LE(d, seconds(90));
  }
  EXPECT_EQ(client_.Count(), 0u);
  EXPECT_EQ(logs.With("Failed load device info for deviceInfoSync").size(), 3u);

  // Once a delay is known, a failed gather keeps it.
  devices_.FailGather(std::nullopt);
  client_.Answer(seconds(20));
  EXPECT_EQ(Step(), seconds(20));
  devices_.FailGather(Error("no interfaces"));
  // A later gather failure keeps the stored 20 s instead of going back to the back-off.
  EXPECT_EQ(Step(), seconds(20));
  EXPECT_EQ(client_.Count(), 1u);
}

TEST_F(DeviceInfoSyncTest, CancellingDuringAWaitEndsRunWithoutGathering) {
  Start();
  Step();
  int gathers = devices_.gathers;
  cancel_();
  thread_.join();
  // Cancelling during a wait ends Run before another gather.
  EXPECT_EQ(devices_.gathers, gathers);
}

}  // namespace
}  // namespace kx::tasks::deviceinfosync
