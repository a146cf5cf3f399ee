/*
 * Checks RandomTimeBetween with a fake clock and a seeded generator. Results stay within the
 * bounds whichever order they are passed in, equal bounds give the exact offset, and bounds in the
 * past give negative durations.
 */
#include "duration/duration.h"

#include <gtest/gtest.h>

namespace kx::duration {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(DurationTest, RandomTimeBetween) {
  FakeClock clock;
  PseudoRandom rand(7);
  SystemTime now = clock.Now();
  SystemTime a = now + hours(1), b = now + hours(3);
  for (int i = 0; i < 100; ++i) {
    for (auto d : {RandomTimeBetween(a, b, clock, rand), RandomTimeBetween(b, a, clock, rand)}) {
      ASSERT_GE(d, hours(1));
      ASSERT_LT(d, hours(3));
    }
  }
  EXPECT_EQ(RandomTimeBetween(a, a, clock, rand), hours(1));
  Duration past = RandomTimeBetween(now - hours(2), now - hours(1), clock, rand);
  EXPECT_LT(past, -hours(1) + minutes(1));
  EXPECT_GE(past, -hours(2));
}

}  // namespace
}  // namespace kx::duration
