/*
 * Checks back-off behaviour using a fake clock and seeded generators for Service, and real
 * defaults for every profile: the first delay lies within ±50% of the initial interval, intervals
 * grow by 1.5 up to the cap, delays at the cap stay within ±50% of it, Reset starts over, and no
 * profile returns kStop.
 */
#include "xbackoff/xbackoff.h"

#include <gtest/gtest.h>

namespace kx::xbackoff {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(XbackoffTest, ServiceGrowsToCapAndResets) {
  FakeClock clock;
  PseudoRandom rand(42);
  auto b = Service(clock, rand);
  for (int trial = 0; trial < 2; ++trial) {
    Duration first = b->NextBackOff();
    EXPECT_GE(first, seconds(5));
    EXPECT_LE(first, seconds(15));
    // Together with the first call these make 12, enough for 10·1.5^k to reach the 900 s cap.
    for (int i = 0; i < 11; ++i) b->NextBackOff();
    EXPECT_EQ(b->CurrentInterval(), seconds(900));
    for (int i = 0; i < 200; ++i) {
      // The fake clock moves 1000 s per call, far beyond any limit, yet kStop never appears
      // because no maximum elapsed time is set.
      clock.Advance(seconds(1000));
      Duration d = b->NextBackOff();
      ASSERT_GE(d, seconds(450));
      ASSERT_LE(d, seconds(1350));
    }
    // The second trial repeats the checks from 10 s, showing that Reset restores the initial
    // interval.
    b->Reset();
  }
}

TEST(XbackoffTest, ServiceIntervalSequence) {
  FakeClock clock;
  PseudoRandom rand(1);
  auto b = Service(clock, rand);
  // Each value is 1.5 times the previous one, truncated to nanoseconds, until 864.98 s passes
  // 900/1.5 and is capped at 900.
  const double want[] = {10, 15, 22.5, 33.75, 50.625, 75.9375, 113.90625, 170.859375,
                         256.2890625, 384.43359375, 576.650390625, 864.9755859375, 900};
  for (double w : want) {
    // The interval is read before each call, so the first expected value is the initial interval.
    EXPECT_EQ(b->CurrentInterval(), Duration(static_cast<int64_t>(w * 1e9))) << w;
    b->NextBackOff();
  }
}

TEST(XbackoffTest, ProfilesFirstAndCappedRanges) {
  struct Case {
    const char* name;
    std::unique_ptr<ExponentialBackOff> b;
    Duration first_lo, first_hi, cap_lo, cap_hi;
  };
  // Each range is half to one and a half times the initial interval or the cap; SyncAPI's initial
  // interval already equals its cap.
  Case cases[] = {
      {"PlatformConcurrencyError", PlatformConcurrencyError(), milliseconds(2500), milliseconds(7500), seconds(30), seconds(90)},
      {"Service", Service(), seconds(5), seconds(15), seconds(450), seconds(1350)},
      {"ServerAPI", ServerAPI(), milliseconds(2500), milliseconds(7500), seconds(300), seconds(900)},
      {"EventsAPI", EventsAPI(), milliseconds(7500), milliseconds(22500), seconds(300), seconds(900)},
      {"SyncAPI", SyncAPI(), seconds(30), seconds(90), seconds(30), seconds(90)},
      {"HumanAPI", HumanAPI(), milliseconds(250), milliseconds(750), seconds(5), seconds(15)},
      {"HumanLocal", HumanLocal(), milliseconds(50), milliseconds(150), seconds(5), seconds(15)},
  };
  for (auto& c : cases) {
    Duration first = c.b->NextBackOff();
    EXPECT_GE(first, c.first_lo) << c.name;
    EXPECT_LE(first, c.first_hi) << c.name;
    // Thirty extra calls are more than enough to reach every cap; the largest ratio, 0.1 s to 10
    // s, is reached after about 12.
    for (int i = 0; i < 30; ++i) c.b->NextBackOff();
    for (int i = 0; i < 50; ++i) {
      Duration d = c.b->NextBackOff();
      ASSERT_NE(d, kStop) << c.name;
      ASSERT_GE(d, c.cap_lo) << c.name;
      ASSERT_LE(d, c.cap_hi) << c.name;
    }
  }
}

}  // namespace
}  // namespace kx::xbackoff
