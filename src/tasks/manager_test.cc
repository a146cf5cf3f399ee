#include "tasks/manager.h"

#include <future>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace kx::tasks
