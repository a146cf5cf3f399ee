/*
 * Tests the upload task against a real buffer file in a per-test temporary directory, a fake
 * events client and auto-advancing fake clocks, and also tests the record conversion. Each task
 * test runs Run on its own thread and waits for batches or sleeps. It then cancels the context,
 * joins the thread, and checks the batch sizes, the wait lengths, and whether the buffer file can
 * be opened again.
 */
#include "tasks/buffersync/buffersync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "lbuf/lbuf_testing.h"

namespace kx::tasks::buffersync {
namespace {

namespace fs = std::filesystem;
namespace sdk = client::sdk;
using std::chrono::milliseconds;

// Records every batch, including rejected ones, before choosing the result, so a retried batch
// shows up twice; fail_next counts how many calls in a row return a 500 error.
class FakeEventsClient final : public sdk::BufferSyncClient {
 public:
  kx::Result<void> ServerEvents(const Context&, const sdk::ServerEvents& events) override {
    std::lock_guard lock(mu);
    batches.push_back(events);
    cv.notify_all();
    if (fail_next > 0) {
      --fail_next;
      return Error("500 Internal Server Error");
    }
    return Ok();
  }
  // Returns false if n batches have not arrived within 10 s.
  bool WaitForBatches(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sdk::ServerEvents> batches;  // guarded by mu
  int fail_next = 0;                       // guarded by mu
};

// Valid only for winch events, since std::get throws on other details; the seeded and test records
// are all winch records.
uint64_t SessionOf(const sdk::ServerEvent& e) { return std::get<sdk::TermWinchEvent>(e.Details).Id; }

class BufferSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the pid and the test name, so concurrent processes and tests never
    // share a buffer.
    dir_ = fs::temp_directory_path() /
           ("buffersync_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "buffer.db").string();
    // Lets the task's waits end without the test advancing the clock by hand.
    clock_.SetAutoAdvance(true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The pace is left at zero, so the task uses its 15 s default.
  std::unique_ptr<BufferTask> NewTask() { return New(path_, &client_, Deps{&clock_, &rand_, &buffer_clock_}); }

  fs::path dir_;
  std::string path_;
  FakeClock clock_;
  FakeClock buffer_clock_;
  PseudoRandom rand_{7};
  FakeEventsClient client_;
};

TEST_F(BufferSyncTest, UploadsInBatchesOfAtMost100) {
  // 250 records split into batches of 100, 100 and 50.
  ASSERT_TRUE(lbuf::SeedRecords(path_, 250));
  auto task = NewTask();
  EXPECT_EQ(task->Name(), "bufferSync");
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(task->Init(ctx));
  std::thread run([&] { task->Run(); });
  ASSERT_TRUE(client_.WaitForBatches(3));
  // The fourth round waits for records; stopping ends it and closes the buffer.
  ASSERT_TRUE(clock_.WaitForSleeps(4, std::chrono::seconds(20)));
  cancel();
  run.join();
  std::vector<size_t> sizes;
  std::set<uint64_t> sessions;
  for (const auto& b : client_.batches) {
    sizes.push_back(b.Events.size());
    for (const auto& e : b.Events) {
      EXPECT_EQ(e.Type, "shell.winch");
      sessions.insert(SessionOf(e));
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  // 250 distinct sessions means no record was lost or sent twice.
  EXPECT_EQ(sessions.size(), 250u);
  for (auto d : clock_.SleepLog()) {
    // A 15 s pace with ±50% jitter gives waits between 7.5 s and 22.5 s.
    EXPECT_GE(d, milliseconds(7500));
    EXPECT_LE(d, milliseconds(22500));
  }
  // The buffer was closed and is empty.
  lbuf::Lbuf reopened(path_, buffer_clock_);
  ASSERT_TRUE(reopened.Open());
  // On an empty buffer, Consume waits until the 50 ms deadline passes, which proves every record
  // was committed.
  auto [tctx, tcancel] = WithTimeout(Context::Background(), milliseconds(50));
  auto left = reopened.Consume(tctx, 100);
  ASSERT_FALSE(left);
  EXPECT_TRUE(Is(left.error(), kErrDeadlineExceeded));
}

TEST_F(BufferSyncTest, RejectedBatchIsSentAgainAfterLongerWait) {
  ASSERT_TRUE(lbuf::SeedRecords(path_, 120));
  // The first upload is rejected, so its 100 records must be sent again.
  client_.fail_next = 1;
  auto task = NewTask();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(task->Init(ctx));
  std::thread run([&] { task->Run(); });
  ASSERT_TRUE(client_.WaitForBatches(3));
  cancel();
  run.join();
  ASSERT_GE(client_.batches.size(), 3u);
  ASSERT_EQ(client_.batches[0].Events.size(), 100u);
  ASSERT_EQ(client_.batches[1].Events.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    // The resent batch holds the same records in the same order.
    EXPECT_EQ(SessionOf(client_.batches[0].Events[i]), SessionOf(client_.batches[1].Events[i]));
  }
  EXPECT_EQ(client_.batches[2].Events.size(), 20u);
  auto sleeps = clock_.SleepLog();
  // After the failure the interval grew from 15 s to 22.5 s.
  EXPECT_GE(sleeps[1], milliseconds(11250));
  EXPECT_LE(sleeps[1], milliseconds(33750));
}

TEST_F(BufferSyncTest, StopWhileWaitingForRecordsAndAddEvent) {
  auto task = NewTask();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(task->Init(ctx));
  std::thread run([&] { task->Run(); });
  // Waiting for the first sleep ensures Run is in its loop before the record arrives through
  // AddEvent.
  ASSERT_TRUE(clock_.WaitForSleeps(1, std::chrono::seconds(20)));
  ASSERT_TRUE(task->AddEvent(lbuf::Winch(5)));
  ASSERT_TRUE(client_.WaitForBatches(1));
  ASSERT_TRUE(clock_.WaitForSleeps(2, std::chrono::seconds(20)));
  cancel();
  run.join();
  EXPECT_EQ(SessionOf(client_.batches[0].Events.at(0)), 5u);
  // The files are free again.
  lbuf::Lbuf reopened(path_, buffer_clock_);
  // Opening succeeds only because Run's cleanup closed the buffer.
  EXPECT_TRUE(reopened.Open());
}

TEST_F(BufferSyncTest, InitFailsWhileAnotherHolderHasTheBuffer) {
  // While this handle keeps the buffer open, the task's Open times out.
  lbuf::Lbuf holder(path_, buffer_clock_);
  ASSERT_TRUE(holder.Open());
  auto task = NewTask();
  auto st = task->Init(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), localstore::kErrTimeout));
}

TEST_F(BufferSyncTest, DiscardedTaskReleasesBuffer) {
  {
    // The task is destroyed without ever running, and the files must still be released.
    auto task = NewTask();
    ASSERT_TRUE(task->Init(Context::Background()));
  }
  lbuf::Lbuf reopened(path_, buffer_clock_);
  EXPECT_TRUE(reopened.Open());
}

TEST(ShconnToClientEventsTest, Conversion) {
  auto at = shconn::Instant{SystemTime(std::chrono::seconds(1700000000)), std::chrono::hours(1)};
  std::vector<lbuf::StoredMsg> msgs;
  auto add = [&](auto rec) {
    rec.Time = at;
    // Every record gets the same time, so each event's time can be compared with it.
    msgs.push_back({1, msgs.size() + 1, std::make_shared<decltype(rec)>(std::move(rec))});
  };
  shconn::CMStartShell start;
  start.Session = 3;
  start.Pid = 4;
  start.Uid = "u";
  start.Username = "ann";
  add(start);
  shconn::CMShellExec exec;
  exec.Session = 3;
  // Checks that a pid of -1 arrives as UINT64_MAX.
  exec.Pid = -1;
  exec.Cmd = "ls";
  exec.Args = std::vector<std::string>{"-l"};
  add(exec);
  shconn::CMShellOutput out;
  out.Data = "o";
  add(out);
  shconn::CMShellInput in;
  // Input with no data checks the empty-string default.
  add(in);
  add(lbuf::Winch(3));
  shconn::CMSSHLogin login;
  login.User = "ann";
  login.CertId = "c1";
  add(login);
  // The two conflicts differ only in kind, so they exercise both attribute names.
  for (const char* kind : {"foreign_account", "foreign_group"}) {
    shconn::CMAccountConflict conflict;
    conflict.Kind = kind;
    conflict.ObjectId = "u-1";
    conflict.Name = "alice";
    conflict.Account = "Alice";
    conflict.Sid = "S-1-5-21-1-2-3-1001";
    add(conflict);
  }

  auto r = shconnToClientEvents(msgs);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> types;
  for (const auto& e : r->Events) {
    types.push_back(e.Type);
    EXPECT_EQ(e.Time, at.time);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"shell.start", "shell.exec", "shell.output", "shell.input",
                                             "shell.winch", "ssh.login", "account.conflict", "account.conflict"}));
  auto s = std::get<sdk::TermStartEvent>(r->Events[0].Details);
  EXPECT_EQ(s.Id, 3u);
  EXPECT_EQ(s.Pid, 4u);
  EXPECT_EQ(s.Username, "ann");
  auto x = std::get<sdk::TermExecEvent>(r->Events[1].Details);
  EXPECT_EQ(x.Pid, UINT64_MAX);
  EXPECT_EQ(x.Args, std::vector<std::string>{"-l"});
  EXPECT_EQ(std::get<sdk::TermStreamEvent>(r->Events[2].Details).Data, "o");
  EXPECT_EQ(std::get<sdk::TermWinchEvent>(r->Events[4].Details).Columns, 80);
  EXPECT_EQ(std::get<sdk::SSHLoginEventDetails>(r->Events[5].Details).CertId, "c1");
  auto c = std::get<sdk::AccountConflictEventDetails>(r->Events[6].Details);
  EXPECT_EQ(c.Kind, "foreign_account");
  EXPECT_EQ(c.ObjectId, "u-1");
  EXPECT_EQ(c.AttributeName, "windows_user_name");
  EXPECT_EQ(c.AttributeValue, "alice");
  EXPECT_EQ(c.Account, "Alice");
  EXPECT_EQ(c.Sid, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(std::get<sdk::AccountConflictEventDetails>(r->Events[7].Details).AttributeName, "windows_group_name");

  // A null message must fail the whole conversion.
  auto bad = shconnToClientEvents({lbuf::StoredMsg{1, 1, nullptr}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unknown shcomm type: \"<nil>\"");
}

}  // namespace
}  // namespace kx::tasks::buffersync
