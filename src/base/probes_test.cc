#include "base/probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/clock.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(ProbesTest, FirstAnswerCancelsAndJoinsTheSlowOnes) {
  // Owned by the caller and destroyed right after the call: a probe that
  // outlived the call would touch freed memory (ASan) or race (TSan).
  auto owned = std::make_unique<std::atomic<int>>(0);
  std::atomic<int>* counter = owned.get();
  std::vector<Probe<std::optional<std::string>>> probes = {
      [counter](const Context& ctx) -> std::optional<std::string> {
        (void)SleepFor(ctx, 60s);  // slow: ends only through cancellation
        counter->fetch_add(1);
        return "slow";
      },
      [](const Context&) -> std::optional<std::string> { return std::nullopt; },
      [counter](const Context&) -> std::optional<std::string> {
        counter->fetch_add(1);
        return "fast";
      },
  };
  auto start = std::chrono::steady_clock::now();
  auto got = FirstAnswer(Context::Background(), probes);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "fast");
  EXPECT_EQ(counter->load(), 2);  // the slow probe has returned too
  owned.reset();
}

TEST(ProbesTest, NoAnswerAndEndedContext) {
  std::vector<Probe<std::optional<int>>> none = {
      [](const Context&) -> std::optional<int> { return std::nullopt; },
      [](const Context&) -> std::optional<int> { return std::nullopt; },
  };
  EXPECT_FALSE(FirstAnswer(Context::Background(), none));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::vector<Probe<std::optional<int>>> waiting = {
      [](const Context& c) -> std::optional<int> {
        c.Wait();
        return 1;
      },
  };
  // The caller's context has ended: no answer is taken, and the probe is joined.
  EXPECT_FALSE(FirstAnswer(ctx, waiting));
}

TEST(ProbesTest, TakeSeesEveryAnswerUntilItStops) {
  std::vector<Probe<int>> probes;
  for (int i = 0; i < 5; ++i) probes.push_back([i](const Context&) { return i; });
  int sum = 0, calls = 0;
  RunProbes<int>(Context::Background(), probes, [&](int& v) {
    sum += v;
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(sum, 10);
}

}  // namespace
}  // namespace kx
