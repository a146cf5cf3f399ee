#include "utils/ticker/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kx::utils::ticker {
namespace {

using namespace std::chrono_literals;

// The waiter sleeps once to each tick, not in slices, and a Reset from
// another thread ends that sleep at once.
TEST(TickerTest, OneSleepPerTickAndResetWakesTheWaiter) {
  FakeClock clock;
  Ticker t(clock, 60s);
  std::atomic<int> ticks{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread waiter([&, ctx = ctx] {
    while (t.Wait(ctx)) ticks++;
  });
  ASSERT_TRUE(clock.WaitForSleeps(1, 20s));
  EXPECT_EQ(clock.SleepLog()[0], 60s);
  ASSERT_TRUE(t.Reset(5s));
  ASSERT_TRUE(clock.WaitForSleeps(2, 20s));
  EXPECT_EQ(clock.SleepLog()[1], 5s);
  EXPECT_EQ(ticks, 0);
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleeps(3, 20s));
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(clock.SleepLog()[2], 5s);
  cancel();
}

}  // namespace
}  // namespace kx::utils::ticker
