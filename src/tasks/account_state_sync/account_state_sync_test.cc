/*
 * Drives the access check task against fakes and a fake clock. The fakes record every call under
 * their own mutex, and the fixture starts Run on a thread and waits for its first sleep. Pass
 * moves the clock so a test reads the fakes only after a check has finished and the task sleeps
 * again. One test covers logins that need no platform call. The other covers the request built
 * from managed logins and how answered intervals are adopted or ignored.
 */
#include "tasks/account_state_sync/account_state_sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kx::tasks::account_state_sync {
namespace {

namespace sdk = client::sdk;
using std::chrono::seconds;
using utils::logins::LoginRecord;
using utils::tickets::Ticket;

class FakeMediator final : public AccountStateMediator {
 public:
  struct Update {
    std::vector<LoginRecord> records;
    std::vector<sdk::ServerAccessCheckResponse> checks;
    Ticket start;
  };
  Result<osedit::account_state_manager::SessionInfoMap> GetSessionInfoForLoginUsernames(
      const std::vector<std::string>& names) override {
    std::lock_guard l(mu);
    // Each lookup's names are kept so a test can check their deduplication; only names found in
    // managed come back.
    asked.push_back(names);
    osedit::account_state_manager::SessionInfoMap out;
    for (const auto& n : names)
      if (auto it = managed.find(n); it != managed.end()) out[n] = it->second;
    return out;
  }
  Ticket GetTicket() override {
    std::lock_guard l(mu);
    // Tickets are numbered from 1 in the order the task asks for them.
    return Ticket(++tickets, SystemTime{});
  }
  Result<bool> UpdateWithCurrentLoginsAndAccessChecks(const std::vector<LoginRecord>& records,
                                                      const std::vector<sdk::ServerAccessCheckResponse>& checks,
                                                      const Ticket& start) override {
    std::lock_guard l(mu);
    updates.push_back({records, checks, start});
    return true;
  }
  std::mutex mu;
  osedit::account_state_manager::SessionInfoMap managed;
  std::vector<std::vector<std::string>> asked;
  std::vector<Update> updates;
  uint64_t tickets = 0;
};

class FakeClient final : public sdk::ServerAccessCheckClient {
 public:
  Result<AccessCheckResult> ServerAccessCheck(const Context&, const sdk::ServerAccessCheckRequest& req) override {
    std::lock_guard l(mu);
    requests.push_back(req);
    // The request is recorded before failing, so a failed call still counts in requests.
    if (fail) return Error("platform down");
    AccessCheckResult r;
    // There is one response per requested team user id, so an update's check count equals the
    // number of ids.
    for (const auto& id : req.team_user_ids) r.responses.push_back({id, false, false, {}});
    // Every answer carries the configured interval; zero or negative values test that the task
    // keeps its own.
    r.interval = interval;
    return r;
  }
  std::mutex mu;
  std::vector<sdk::ServerAccessCheckRequest> requests;
  Duration interval{0};
  bool fail = false;
};

class FakeReader final : public utils::logins::LoginRecordReader {
 public:
  Result<std::vector<LoginRecord>> ReadLoginRecords() override {
    std::lock_guard l(mu);
    return records;
  }
  std::mutex mu;
  std::vector<LoginRecord> records;
};

class AccountStateSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps deps;
    deps.clock = &clock_;
    deps.loginReader = reader_;
    task_ = New(client_, mediator_, deps);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ASSERT_TRUE(task_->Init(ctx));
    EXPECT_EQ(task_->Name(), "accountStateSync");
    runner_ = std::jthread([this] { task_->Run(); });
    // The ticker sleeps once before the first check, and waiting for that sleep makes sure the
    // task is ready before any test moves the clock.
    ASSERT_TRUE(clock_.WaitForSleeps(1, seconds(20)));
  }
  void TearDown() override {
    // Cancelling the context ends Run's loop so that join returns.
    cancel_();
    runner_.join();
  }
  // Moves the clock; when that reaches the end of the task's sleep (one to
  // each check), waits until the task sleeps again.
  void Pass(Duration d) {
    // The last logged sleep is the task's current interval. At 120 s, Pass(60) sets slept_ to 60
    // and returns without waiting; the next Pass(60) reaches 120, lets the check run and waits for
    // the following sleep.
    int n = clock_.Sleeps();
    Duration sleep = clock_.SleepLog().back();
    slept_ += d;
    clock_.Advance(d);
    if (slept_ < sleep) return;
    slept_ = Duration::zero();
    ASSERT_TRUE(clock_.WaitForSleeps(n + 1, seconds(20)));
  }
  size_t Updates() {
    std::lock_guard l(mediator_.mu);
    return mediator_.updates.size();
  }

  FakeClock clock_;
  FakeMediator mediator_;
  FakeClient client_;
  std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
  std::unique_ptr<Task> task_;
  CancelFunc cancel_;
  std::jthread runner_;
  Duration slept_{0};  // of the task's current sleep
};

TEST_F(AccountStateSyncTest, NobodyAndUnmanagedLoginsUpdateWithoutAPlatformCall) {
  Pass(seconds(59));
  EXPECT_EQ(Updates(), 0u);  // the first check is one interval after Init
  // The 60 s mark is reached, so one check has run and taken ticket 1.
  Pass(seconds(1));
  ASSERT_EQ(Updates(), 1u);
  EXPECT_TRUE(mediator_.updates[0].records.empty());
  EXPECT_EQ(mediator_.updates[0].start.Number(), 1u);
  reader_->records = {{"", clock_.Now()}};  // the logon screen
  Pass(seconds(60));
  ASSERT_EQ(Updates(), 2u);
  EXPECT_TRUE(mediator_.updates[1].records.empty());
  // No managed entry maps this name, so the update gets the record but no checks.
  reader_->records = {{"local", clock_.Now()}};
  Pass(seconds(60));
  ASSERT_EQ(Updates(), 3u);
  EXPECT_EQ(mediator_.updates[2].records.size(), 1u);
  EXPECT_TRUE(mediator_.updates[2].checks.empty());
  EXPECT_TRUE(client_.requests.empty());
}

TEST_F(AccountStateSyncTest, RequestAndIntervals) {
  // alice has two sessions under one team user id, and bob has one.
  mediator_.managed = {{"alice", {{"t-alice", "s-1"}, {"t-alice", "s-2"}}}, {"bob", {{"t-bob", ""}}}};
  reader_->records = {{"alice", clock_.Now()}, {"bob", clock_.Now()}, {"alice", clock_.Now()}};
  client_.interval = seconds(120);
  Pass(seconds(60));
  ASSERT_EQ(client_.requests.size(), 1u);
  // The third record repeats alice, so only two names are asked for.
  EXPECT_EQ(mediator_.asked[0], (std::vector<std::string>{"alice", "bob"}));
  const auto& req = client_.requests[0];
  EXPECT_EQ(req.team_user_ids, (std::vector<std::string>{"t-alice", "t-bob"}));
  ASSERT_EQ(req.session_info.size(), 3u);
  EXPECT_EQ(req.session_info[1].opaque_session_id, "s-2");
  ASSERT_EQ(Updates(), 1u);
  EXPECT_EQ(mediator_.updates[0].records.size(), 3u);  // duplicates reach the update
  EXPECT_EQ(mediator_.updates[0].checks.size(), 2u);

  // 120 s now; an answer without the header (or a negative one) keeps it.
  Pass(seconds(60));
  // At a 120 s interval, 60 s in is only halfway, so there is no new request.
  EXPECT_EQ(client_.requests.size(), 1u);
  client_.interval = seconds(-5);
  // This check answers -5 s, which is ignored, so the next check still comes 120 s later.
  Pass(seconds(60));
  EXPECT_EQ(client_.requests.size(), 2u);
  client_.interval = seconds(0);
  Pass(seconds(60));
  EXPECT_EQ(client_.requests.size(), 2u);
  // The 0 s answer was ignored as well, so the request comes at 120 s.
  Pass(seconds(60));
  EXPECT_EQ(client_.requests.size(), 3u);

  // A failing call changes neither the interval nor the account state.
  client_.fail = true;
  client_.interval = seconds(10);
  size_t updates = Updates();
  // The failing check sends a request but makes no update, and its 10 s is not adopted.
  Pass(seconds(120));
  EXPECT_EQ(client_.requests.size(), 4u);
  EXPECT_EQ(Updates(), updates);
  // The interval is still 120 s, so nothing happens at 60 s.
  Pass(seconds(60));
  EXPECT_EQ(client_.requests.size(), 4u);
}

}  // namespace
}  // namespace kx::tasks::account_state_sync
