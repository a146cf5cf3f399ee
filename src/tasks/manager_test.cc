#include "tasks/manager.h"

#include <future>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/random.h"

namespace kx::tasks {
namespace {

// Runs until its context ends, or until released.
class FakeTask final : public Task {
 public:
  explicit FakeTask(std::string name, bool fail_init = false) : fail_init_(fail_init) { status_.SName = name; }
  status::Status& GetStatus() override { return status_; }
  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    if (fail_init_) return Error("init failed");
    return Ok();
  }
  std::string Name() override { return status_.Name(); }
  void Run() override {
    started = true;
    auto [c, cancel] = WithCancel(ctx_);
    release_ = cancel;
    ready_.store(true);
    c.Wait();
  }
  void Release() {
    while (!ready_.load()) std::this_thread::yield();
    release_();
  }
  const Context& ctx() const { return ctx_; }
  std::atomic<bool> started{false};

 private:
  status::Status status_;
  bool fail_init_;
  Context ctx_;
  CancelFunc release_;
  std::atomic<bool> ready_{false};
};

bool WaitUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ManagerTest, RunWithoutTasksReturnsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Manager m(ctx);
  std::promise<void> returned;
  std::future<void> f = returned.get_future();
  std::jthread runner([&] {
    m.Run();
    returned.set_value();
  });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Run() with no tasks did not return";
  cancel();  // so a Run() that waits for its context still ends and the test reports
}

TEST(ManagerTest, FailedInitIsNotFiledAndItsContextEnds) {
  Manager m(Context::Background());
  auto t = std::make_shared<FakeTask>("bad", true);
  auto id = m.Add(t);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "init failed");
  EXPECT_TRUE(t->ctx().Done());
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ManagerTest, TasksStartOnRunAndLateTasksAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Manager m(ctx);
  auto a = std::make_shared<FakeTask>("a");
  auto id = m.Add(a);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(a->started);

  std::thread runner([&] { m.Run(); });
  ASSERT_TRUE(WaitUntil([&] { return a->started.load(); }));
  auto b = std::make_shared<FakeTask>("b");
  ASSERT_TRUE(m.Add(b));
  EXPECT_TRUE(WaitUntil([&] { return b->started.load(); }));

  // A task that ends is removed and its context cancelled; Run goes on.
  a->Release();
  EXPECT_TRUE(WaitUntil([&] { return m.Size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return a->ctx().Done(); }));  // cancelled just after the removal
  EXPECT_FALSE(b->ctx().Done());
  b->Release();
  runner.join();  // returns after the last task
  EXPECT_EQ(m.Size(), 0u);
  cancel();
}

TEST(ManagerTest, CancelledContextEndsRunAndEveryTask) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Manager m(ctx);
  auto a = std::make_shared<FakeTask>("a");
  auto b = std::make_shared<FakeTask>("b");
  ASSERT_TRUE(m.Add(a));
  ASSERT_TRUE(m.Add(b));
  std::thread runner([&] { m.Run(); });
  ASSERT_TRUE(WaitUntil([&] { return a->started && b->started; }));
  cancel();
  runner.join();
  EXPECT_TRUE(a->ctx().Done());
  EXPECT_TRUE(b->ctx().Done());
}

// Fails its first `failures` Inits; runs until its context ends.
class FlakyTask final : public Task {
 public:
  explicit FlakyTask(int failures) : failures_(failures) { status_.SName = "flaky"; }
  status::Status& GetStatus() override { return status_; }
  kx::Result<void> Init(const Context& ctx) override {
    std::lock_guard l(mu_);
    contexts_.push_back(ctx);
    if (static_cast<int>(contexts_.size()) <= failures_) return Error("no CA yet");
    return Ok();
  }
  std::string Name() override { return status_.Name(); }
  void Run() override {
    started = true;
    Context ctx;
    {
      std::lock_guard l(mu_);
      ctx = contexts_.back();
    }
    ctx.Wait();
  }
  std::vector<Context> Contexts() {
    std::lock_guard l(mu_);
    return contexts_;
  }
  std::atomic<bool> started{false};

 private:
  status::Status status_;
  const int failures_;
  std::mutex mu_;
  std::vector<Context> contexts_;  // guarded by mu_
};

TEST(ManagerTest, FailedInitIsRetriedWithBackOffWhileOthersRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeClock clock;
  PseudoRandom rand(7);
  Manager m(ctx, &clock, &rand);
  auto flaky = std::make_shared<FlakyTask>(2);
  auto other = std::make_shared<FakeTask>("other");
  m.AddRetrying(flaky);
  m.AddRetrying(other);
  EXPECT_EQ(m.Size(), 1u);
  std::jthread runner([&] { m.Run(); });
  ASSERT_TRUE(WaitUntil([&] { return other->started.load(); }));

  // The Service profile: the first wait from 5 to 15 s, the next from 7.5 to 22.5 s.
  ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(20)));
  Duration first = clock.SleepLog().at(0);
  EXPECT_GE(first, std::chrono::seconds(5));
  EXPECT_LE(first, std::chrono::seconds(15));
  EXPECT_EQ(flaky->Contexts().size(), 1u);
  clock.Advance(first);
  ASSERT_TRUE(clock.WaitForSleeps(2, std::chrono::seconds(20)));
  Duration second = clock.SleepLog().at(1);
  EXPECT_GE(second, std::chrono::milliseconds(7500));
  EXPECT_LE(second, std::chrono::milliseconds(22500));
  EXPECT_FALSE(flaky->started);
  clock.Advance(second);
  ASSERT_TRUE(WaitUntil([&] { return flaky->started.load(); }));
  EXPECT_EQ(m.Size(), 2u);
  auto contexts = flaky->Contexts();
  ASSERT_EQ(contexts.size(), 3u);
  EXPECT_TRUE(contexts[0].Done());  // each failed Init's context ends with it
  EXPECT_TRUE(contexts[1].Done());
  EXPECT_FALSE(contexts[2].Done());
  EXPECT_EQ(clock.Sleeps(), 2);  // none after the start
  cancel();
  runner.join();
  EXPECT_TRUE(contexts[2].Done());
}

// A stop during the back-off wait ends it at once, with no time passing; a
// pending retry alone keeps Run waiting until then.
TEST(ManagerTest, CancelEndsTheRetryWaitAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeClock clock;
  PseudoRandom rand(7);
  auto flaky = std::make_shared<FlakyTask>(1000);
  {
    Manager m(ctx, &clock, &rand);
    m.AddRetrying(flaky);
    std::promise<void> returned;
    std::future<void> f = returned.get_future();
    std::jthread runner([&] {
      m.Run();
      returned.set_value();
    });
    ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(20)));
    EXPECT_NE(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    cancel();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }  // the retry thread is joined here
  EXPECT_EQ(flaky->Contexts().size(), 1u);
  EXPECT_EQ(clock.Sleeps(), 1);
}

// A manager that goes without Run (a pass that failed later on) ends its
// retries itself, though its context goes on.
TEST(ManagerTest, DestroyedManagerEndsItsRetries) {
  FakeClock clock;
  PseudoRandom rand(7);
  auto flaky = std::make_shared<FlakyTask>(1000);
  {
    Manager m(Context::Background(), &clock, &rand);
    m.AddRetrying(flaky);
    ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(20)));
  }
  EXPECT_EQ(flaky->Contexts().size(), 1u);
  EXPECT_TRUE(flaky->Contexts()[0].Done());
}

}  // namespace
}  // namespace kx::tasks
