#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

struct NameKey {
  using Type = std::string;
};

TEST(ContextTest, CancelledParentEndsChildBlockedInSleep) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  std::atomic<int64_t> woke_ms{-1};
  std::optional<Error> err;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&, child = child] {
    Result<void> s = SleepFor(child, 60s);
    woke_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    if (!s) err = s.error();
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, kErrCanceled));
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_LT(woke_ms.load(), 20'000);  // far below the 60 s sleep, with room for a slow thread start
  child_cancel();
}

TEST(ContextTest, DeadlineEndsSleepWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  Result<void> s = SleepFor(ctx, 60s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A child created after its parent's deadline passed is done at once.
  auto [late, late_cancel] = WithCancel(ctx);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(*late.Err(), kErrDeadlineExceeded));
  cancel();
  late_cancel();
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParents) {
  auto [p, pc] = WithTimeout(Context::Background(), 1s);
  auto [c, cc] = WithTimeout(p, 1h);
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  cc();
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(p.Done());  // cancelling a child leaves the parent running
  pc();
}

TEST(ContextTest, ValuesAndCallbacks) {
  auto [base, cancel] = WithCancel(Context::Background());
  Context v = WithValue<NameKey>(base, "alice");
  ASSERT_NE(v.Value<NameKey>(), nullptr);
  EXPECT_EQ(*v.Value<NameKey>(), "alice");
  EXPECT_EQ(base.Value<NameKey>(), nullptr);
  EXPECT_FALSE(WithoutCancel(v).Done());

  int calls = 0, dropped = 0;
  DoneRegistration r1 = v.OnDone([&] { ++calls; });
  {
    DoneRegistration r2 = v.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(v.Done());
  EXPECT_FALSE(WithoutCancel(v).Done());
  EXPECT_EQ(*WithoutCancel(v).Value<NameKey>(), "alice");
  DoneRegistration r3 = v.OnDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 2);
}

// The callbacks run on the cancelling thread; whoever registered them may drop
// the registration at that moment and free what the callback uses.
TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> first_started = false, first_finished = false, second_ran = false;
  DoneRegistration first = ctx.OnDone([&] {
    first_started = true;
    std::this_thread::sleep_for(100ms);
    first_finished = true;
  });
  DoneRegistration second = ctx.OnDone([&] { second_ran = true; });
  std::jthread canceller([cancel] { cancel(); });
  while (!first_started) std::this_thread::yield();
  second.Reset();  // before its turn: never runs
  first.Reset();   // running: waits for it
  EXPECT_TRUE(first_finished);
  canceller.join();
  EXPECT_FALSE(second_ran);

  // A callback may drop its own registration (and a child context's, which
  // ends inside the parent's callback) without waiting for itself.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto own = std::make_shared<DoneRegistration>();
  auto child = std::make_optional(WithCancel(parent));
  *own = parent.OnDone([&] {
    own->Reset();
    child.reset();
  });
  std::jthread([cancel_parent] { cancel_parent(); }).join();
  EXPECT_FALSE(child.has_value());
}

TEST(FakeClockTest, SleepWaitsForAdvance) {
  FakeClock clock;
  auto t0 = clock.Now();
  std::thread t([&] { EXPECT_TRUE(clock.Sleep(Context::Background(), 10s)); });
  ASSERT_TRUE(clock.WaitForSleeps(1, 20s));
  clock.Advance(5s);
  clock.Advance(5s);
  t.join();
  EXPECT_EQ(clock.Now() - t0, 10s);
  clock.SetAutoAdvance(true);
  EXPECT_TRUE(clock.Sleep(Context::Background(), 1h));
  EXPECT_EQ(clock.Now() - t0, 1h + 10s);
}

TEST(FakeClockTest, CancelWakesSleeperAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> err;
  std::thread t([&, ctx = ctx] {
    auto s = clock.Sleep(ctx, 1h);
    if (!s) err = s.error();
  });
  ASSERT_TRUE(clock.WaitForSleeps(1, 20s));
  auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the hour
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, kErrCanceled));
}

TEST(FakeClockTest, DeadlineEndsTheContextWhenTheClockPassesIt) {
  auto clock = std::make_unique<FakeClock>();
  auto [ctx, cancel] = clock->WithTimeout(Context::Background(), 10s);
  auto [grandchild, cancel_grandchild] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Deadline());  // fake time has no steady-clock deadline
  clock->Advance(9s);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(clock->Deadlines(), 1);
  clock->Advance(1s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(Is(*grandchild.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(clock->Deadlines(), 0);

  // Passed already, set backwards, ended early by its own cancel or its parent's.
  auto [past, c1] = clock->WithDeadline(Context::Background(), clock->Now());
  EXPECT_TRUE(past.Err() && Is(*past.Err(), kErrDeadlineExceeded));
  auto [early, c2] = clock->WithTimeout(Context::Background(), 5s);
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [orphan, c3] = clock->WithTimeout(parent, 5s);
  auto [kept, c4] = clock->WithTimeout(Context::Background(), 5s);
  EXPECT_EQ(clock->Deadlines(), 3);
  c2();
  cancel_parent();
  EXPECT_EQ(clock->Deadlines(), 1);
  clock->Set(clock->Now() - 1h);
  clock->Advance(1h + 4s);
  EXPECT_FALSE(kept.Done());
  clock->Advance(1s);
  EXPECT_TRUE(Is(*early.Err(), kErrCanceled));
  EXPECT_TRUE(Is(*orphan.Err(), kErrCanceled));
  EXPECT_TRUE(Is(*kept.Err(), kErrDeadlineExceeded));

  // A context outliving its clock never expires and still cancels.
  auto [outlives, c5] = clock->WithTimeout(Context::Background(), 1s);
  clock.reset();
  EXPECT_FALSE(outlives.Done());
  c5();
  EXPECT_TRUE(Is(*outlives.Err(), kErrCanceled));
}

TEST(FakeClockTest, SleepersAndDeadlinesFireInTimeOrder) {
  FakeClock clock;
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 10s);
  std::optional<Error> long_sleep;
  bool short_sleep_ok = false;
  std::thread long_sleeper([&, ctx = ctx] {
    if (auto s = clock.Sleep(ctx, 1h); !s) long_sleep = s.error();
  });
  std::thread short_sleeper([&, ctx = ctx] {
    short_sleep_ok = bool(clock.Sleep(ctx, 5s));
  });
  ASSERT_TRUE(clock.WaitForSleeps(2, 20s));
  // One step past both: the short sleep ends before the deadline, the long one
  // is ended by it instead of running to its own end.
  clock.Advance(2h);
  long_sleeper.join();
  short_sleeper.join();
  EXPECT_TRUE(short_sleep_ok);
  ASSERT_TRUE(long_sleep);
  EXPECT_TRUE(Is(*long_sleep, kErrDeadlineExceeded));

  // Auto-advance runs a polling loop into its deadline instead of forever.
  clock.SetAutoAdvance(true);
  auto [polled, c2] = clock.WithTimeout(Context::Background(), 10s);
  int rounds = 0;
  while (clock.Sleep(polled, 1s)) ++rounds;
  EXPECT_EQ(rounds, 9);
  EXPECT_TRUE(Is(*polled.Err(), kErrDeadlineExceeded));
}

TEST(FakeClockTest, CancelsRaceTheClockWithoutLosingAContext) {
  FakeClock clock;
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  for (int i = 0; i < 200; ++i) ctxs.push_back(clock.WithTimeout(Context::Background(), 1s + i * 10ms));
  std::jthread canceller([&] {
    for (size_t i = 0; i < ctxs.size(); i += 2) ctxs[i].second();
  });
  for (int i = 0; i < 30; ++i) clock.Advance(100ms);
  canceller.join();
  for (const auto& [ctx, cancel] : ctxs) EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(clock.Deadlines(), 0);
}

TEST(RealClockTest, DeadlineOnTheSystemClock) {
  RealClock clock;
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  auto [never, c2] = clock.WithDeadline(Context::Background(), SystemTime::max());
  auto [past, c3] = clock.WithDeadline(Context::Background(), SystemTime::min());
  EXPECT_FALSE(never.Done());
  EXPECT_TRUE(Is(*past.Err(), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace kx
