/*
 * Tests the OS sync task through a Recorder that wraps the real editor or stands in for it, so a
 * test can count syncs, read the last model and hold a sync part way through. The fixture starts
 * the task with a fake clock and temporary stores and runs it on a thread of its own. It feeds
 * snapshots through Offer until Run takes one, and SyncSnapshot then waits for that sync to
 * complete. Tests cover dropped offers, errors before the first snapshot, builtin groups,
 * on-demand users, rate-limited logging and the account event loop check, including that GetTrusts
 * still answers while that check waits.
 */
#include "tasks/ossync/ossync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/latch.h"
#include "base/threads.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/testing.h"
#include "osedit/testutil.h"

namespace kx::tasks::ossync {
namespace {

namespace sdk = client::sdk;
namespace models = osedit::models;
using nlohmann::json;
using std::chrono::seconds;

// Builds the snapshot through the SDK's own parser from the dumped JSON. A parse failure fails the
// test but still returns an empty ServerObjects, so the caller can go on.
std::shared_ptr<const sdk::ServerObjects> Snapshot(const json& doc) {
  auto objs = sdk::ServerObjects::Parse(doc.dump());
  EXPECT_TRUE(objs) << objs.error().Message();
  return std::make_shared<const sdk::ServerObjects>(objs ? *objs : sdk::ServerObjects{});
}

// Builds one object entry from an id and attributes; groups use the same shape.
json User(const std::string& id, json attrs) { return {{"id", id}, {"attributes", std::move(attrs)}}; }

// Wraps the editor (or stands in for it): counts syncs, keeps the last
// model and can hold a sync until released.
class Recorder final : public osedit::Syncer {
 public:
  explicit Recorder(std::unique_ptr<osedit::Syncer> inner = nullptr) : inner_(std::move(inner)) {}
  // The first block records the model and the start under the lock, wakes waiters, then blocks
  // while hold_ is set; cv_.wait releases mu_ so Hold and the Wait calls can run meanwhile. The
  // inner sync runs outside the lock, and with no inner editor it reports false. done_ is counted
  // only after the inner sync returns, so WaitDone means the whole sync finished.
  Result<bool> Sync(const Context& ctx, models::OS& model, std::shared_ptr<localstore::LocalStore> store,
                    const std::string& id, osedit::actions::AccountStateManager* manager) override {
    {
      std::unique_lock l(mu_);
      // Copied before the inner editor runs, so Last shows the model the task handed in.
      last_ = model;
      ++started_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
    }
    Result<bool> r = inner_ ? inner_->Sync(ctx, model, std::move(store), id, manager) : Result<bool>(false);
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
    return r;
  }
  // notify_all makes a Sync already blocked in cv_.wait check hold_ again.
  void Hold(bool on) {
    std::lock_guard l(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Counters are cumulative since construction, so callers pass a running total such as Done() +
  // 1.
  bool WaitStarted(int n) { return Wait([&] { return started_ >= n; }); }
  bool WaitDone(int n) { return Wait([&] { return done_ >= n; }); }
  int Done() {
    std::lock_guard l(mu_);
    return done_;
  }
  models::OS Last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  // Returns false if pred is still false after 20 s; callers assert on it.
  bool Wait(std::function<bool()> pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, seconds(20), pred);
  }
  std::unique_ptr<osedit::Syncer> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int started_ = 0, done_ = 0;
  models::OS last_;
};

class OSSyncTest : public ::testing::Test {
 protected:
  // Starts the task with `recorder` as its editor (over the real one when
  // `real_editor`), its Run on a thread of its own.
  void Start(bool real_editor = false, bool rate_limit = false, AccountEventLoop* loop = nullptr) {
    Deps deps;
    deps.clock = &clock_;
    // recorder_ stays null until the task calls this factory; the unique_ptr goes to the task, so
    // recorder_ is only valid while task_ is alive.
    deps.editor = [this, real_editor](log::typed::Logger l, std::shared_ptr<const kxtd::config::Options> o) {
      auto r = std::make_unique<Recorder>(real_editor ? osedit::NewEditor(std::move(l), o) : nullptr);
      recorder_ = r.get();
      return r;
    };
    task_ = New(stores_.New(), false, rate_limit, nullptr, loop, "srv", std::move(deps));
    // The cancel function is kept so TearDown can end Run.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ASSERT_TRUE(task_->Init(ctx));
    EXPECT_EQ(task_->Name(), "ossync");
    // jthread joins when it is destroyed; run_ is the last member, so it is destroyed first and
    // Run is joined before task_ goes.
    run_ = std::jthread([t = task_] { t->Run(); });
  }
  // A held sync is released before cancelling, so a Run blocked inside Recorder::Sync can return
  // and the join in run_'s destructor does not hang.
  void TearDown() override {
    if (recorder_) recorder_->Hold(false);
    if (cancel_) cancel_();
  }
  // Offers until Run takes it.
  void Hand(std::shared_ptr<const sdk::ServerObjects> s) {
    // Offer returns false while Run is busy; this retries about every millisecond, up to 20000
    // times, then gives up silently, and the following WaitDone fails instead.
    for (int i = 0; i < 20000 && !task_->Offer(s); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void SyncSnapshot(const json& doc) {
    // The count is read before the offer, so the wait is for exactly one more completed sync.
    int before = recorder_->Done();
    Hand(Snapshot(doc));
    ASSERT_TRUE(recorder_->WaitDone(before + 1));
  }

  FakeClock clock_;
  osedit::testutil::TempStores stores_{"ossync_test"};
  std::shared_ptr<OSSyncTask> task_;
  Recorder* recorder_ = nullptr;
  CancelFunc cancel_;
  std::jthread run_;
};

// With the first sync held, Offer is refused and OnServerObj reports true, yet neither snapshot is
// synced: only u-1 and u-4 are synced, so Done ends at exactly 2.
TEST_F(OSSyncTest, SnapshotsOfferedDuringASyncAreDropped) {
  winsim::ScopedHost sim;
  Start();
  recorder_->Hold(true);
  Hand(Snapshot({{"users", {User("u-1", {})}}}));
  ASSERT_TRUE(recorder_->WaitStarted(1));
  EXPECT_FALSE(task_->Offer(Snapshot({{"users", {User("u-2", {})}}})));
  EXPECT_TRUE(task_->OnServerObj(Snapshot({{"users", {User("u-3", {})}}})));
  recorder_->Hold(false);
  ASSERT_TRUE(recorder_->WaitDone(1));
  Hand(Snapshot({{"users", {User("u-4", {})}}}));
  ASSERT_TRUE(recorder_->WaitDone(2));
  EXPECT_EQ(recorder_->Done(), 2);
  EXPECT_TRUE(recorder_->Last().Users.contains("u-4"));
}

// Before any snapshot both calls fail with cache errors and nothing syncs; one snapshot then makes
// its trusts readable.
TEST_F(OSSyncTest, NothingBeforeTheFirstSnapshot) {
  winsim::ScopedHost sim;
  Start();
  auto trusts = task_->GetTrusts();
  ASSERT_FALSE(trusts);
  EXPECT_EQ(trusts.error().Message(), "No cache (ServerObjects), can not get trusts");
  auto enabled = task_->EnableUserAndSync("u-1");
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Message(), "No cache (ServerObjects)");
  EXPECT_EQ(recorder_->Done(), 0);

  SyncSnapshot({{"trusts", {{{"id", "t-1"}, {"attributes", {{"ca_type", "x509"}}}}}}});
  trusts = task_->GetTrusts();
  ASSERT_TRUE(trusts);
  ASSERT_EQ((*trusts)->size(), 1u);
  EXPECT_EQ((**trusts)[0].ID, "t-1");
}

// On a host in the "fr" locale the builtin groups take the host's local names rather than the
// server's windows_group_name. Only a boolean true windows_admin puts a user into the
// administrators group (u-text's string "true" does not), while every user joins the remote
// desktop group, listed sorted.
TEST_F(OSSyncTest, BuiltinGroupsAreAddedWithLocalNames) {
  winsim::ScopedHost sim("fr");
  Start();
  SyncSnapshot({{"users",
                 {User("u-admin", {{"windows_admin", true}}), User("u-text", {{"windows_admin", "true"}}),
                  User("u-plain", json::object())}},
                {"groups", {User(kAdministratorsGroupID, {{"windows_group_name", "platform's own"}})}}});
  models::OS m = recorder_->Last();
  ASSERT_TRUE(m.Groups.contains(kAdministratorsGroupID));
  ASSERT_TRUE(m.Groups.contains(kRemoteDesktopUsersGroupID));
  const auto& admins = m.Groups[kAdministratorsGroupID];
  const auto& rdp = m.Groups[kRemoteDesktopUsersGroupID];
  EXPECT_EQ(admins.WindowsGroupName().value(), "Administrateurs");
  EXPECT_EQ(rdp.WindowsGroupName().value(), "Utilisateurs du Bureau à distance");
  EXPECT_EQ(admins.GroupMembers().value(), std::vector<std::string>{"u-admin"});
  EXPECT_EQ(rdp.GroupMembers().value(), (std::vector<std::string>{"u-admin", "u-plain", "u-text"}));
  for (const auto* g : {&admins, &rdp}) {
    EXPECT_TRUE(g->LocalValueWindowsGroupBuiltin().value());
    EXPECT_EQ(g->GroupStatus().value(), models::GroupStatus::kActive);
  }

  // An empty snapshot keeps both builtin groups but empties their members.
  SyncSnapshot(json::object());
  m = recorder_->Last();
  EXPECT_TRUE(m.Groups[kAdministratorsGroupID].GroupMembers().value().empty());
  EXPECT_TRUE(m.Groups[kRemoteDesktopUsersGroupID].GroupMembers().value().empty());
}

// A user with an on-demand period of 60 s is not created by a plain sync. EnableUserAndSync
// creates it and reports true, and the first sync after 61 s on the fake clock removes it.
TEST_F(OSSyncTest, OnDemandUserExistsOnlyWhileEnabled) {
  winsim::ScopedHost sim;
  Start(/*real_editor=*/true);
  json doc = {{"users",
               {User("u-od", {{"windows_user_name", "odin"}, {"user_status", "ACTIVE"},
                              {"user_on_demand_period", 60}})}}};
  SyncSnapshot(doc);
  EXPECT_FALSE(winsim::Accounts().GetUser("odin"));

  auto changed = task_->EnableUserAndSync("u-od");
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(winsim::Accounts().GetUser("odin"));
  // An unknown user sets nothing but still syncs.
  changed = task_->EnableUserAndSync("u-nobody");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  clock_.Advance(seconds(61));
  SyncSnapshot(doc);
  EXPECT_FALSE(winsim::Accounts().GetUser("odin"));
}

TEST_F(OSSyncTest, RateLimitedEditorLog) {
  winsim::ScopedHost sim;
  auto core = std::make_shared<osedit::testutil::RecordingCore>();
  auto restore = log::typed::ReplaceGlobals(log::typed::Logger(core));
  Start(/*real_editor=*/true, /*rate_limit=*/true);
  SyncSnapshot(json::object());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(task_->EnableUserAndSync("u-1"));
  EXPECT_EQ(core->Count("osedit: running collector"), 100);
  clock_.Advance(seconds(3600));
  ASSERT_TRUE(task_->EnableUserAndSync("u-1"));
  EXPECT_EQ(core->Count("osedit: running collector"), 101);
  restore();
}

// running is atomic because the task's thread reads it while the test sets it. A null scanner
// fails the call, and otherwise the call returns whatever result the test set.
class FakeLoop final : public AccountEventLoop {
 public:
  bool IsRunning() override { return running.load(); }
  Result<void> UpdateServerAccountState(const Context&, std::shared_ptr<osedit::scan::OS> scanner) override {
    ++calls;
    if (!scanner) return Error("no scanner");
    return result;
  }
  void SetPrincipalAccountTracker(PrincipalAccountTracker*) override {}
  std::atomic<bool> running = false;
  int calls = 0;
  Result<void> result = Ok();
};

// The loop is consulted only while IsRunning is true. A failed verification becomes
// EnableUserAndSync's error, and no sync runs, so Done stays unchanged.
TEST_F(OSSyncTest, RunningAccountEventLoopVerifiesFirst) {
  winsim::ScopedHost sim;
  FakeLoop loop;
  Start(false, false, &loop);
  SyncSnapshot(json::object());
  EXPECT_EQ(loop.calls, 0);  // not running
  loop.running = true;
  ASSERT_TRUE(task_->EnableUserAndSync("u-1"));
  EXPECT_EQ(loop.calls, 1);
  loop.result = Error("verification failed");
  int before = recorder_->Done();
  auto r = task_->EnableUserAndSync("u-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "verification failed");
  EXPECT_EQ(recorder_->Done(), before);
}

// Stands in for a loop whose token a pass holds: the verification waits
// until released.
class BlockedLoop final : public AccountEventLoop {
 public:
  bool IsRunning() override { return true; }
  // Counts itself as waiting, wakes the test, then blocks until Release; cv.wait frees mu
  // meanwhile so the test can read waiting.
  Result<void> UpdateServerAccountState(const Context&, std::shared_ptr<osedit::scan::OS>) override {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    return Ok();
  }
  void SetPrincipalAccountTracker(PrincipalAccountTracker*) override {}
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
};

TEST_F(OSSyncTest, WaitingForTheAccountEventLoopHoldsNoLock) {
  winsim::ScopedHost sim;
  BlockedLoop loop;
  Start(false, false, &loop);
  ThreadGroup threads;
  threads.Go([&](const Context&) { (void)task_->EnableUserAndSync("u-1"); });
  {
    // Waits on the loop's own mutex and condition variable for the first thread to block inside
    // the verification; the 30 s bound stops the test from hanging if it never gets there.
    std::unique_lock<std::mutex> l(loop.mu);
    ASSERT_TRUE(loop.cv.wait_for(l, seconds(30), [&] { return loop.waiting == 1; }));
  }
  // The broker's trust look-up answers while the sync waits for the loop.
  Latch answered(1);
  // GetTrusts fails here because no snapshot was synced, but the test only needs it to return.
  threads.Go([&](const Context&) {
    (void)task_->GetTrusts();
    answered.Done();
  });
  bool ok = answered.WaitFor(seconds(30));
  // Release comes before Join whatever ok is, so the blocked thread always ends and Join cannot
  // hang.
  loop.Release();
  threads.Join();
  EXPECT_TRUE(ok) << "GetTrusts waited for the account event loop";
}

}  // namespace
}  // namespace kx::tasks::ossync
