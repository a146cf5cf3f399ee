/*
 * Tests for the interval scale: which factors are accepted, the scaled values, and reading the
 * factor from the environment. Each test restores the factor to 1 through a Cleanup, because the
 * factor is global to the process and would otherwise leak into later tests.
 */
#include "base/interval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/cleanup.h"

namespace kx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(IntervalScaleTest, ShortensOnlyByAFactorUpToOne) {
  Cleanup restore([] { (void)SetIntervalScale(1); });
  EXPECT_EQ(ScaledInterval(seconds(60)), seconds(60));
  struct Case {
    double f;
    bool ok;
  };
  for (const Case& c : {Case{0, false}, Case{-0.5, false}, Case{1.5, false}, Case{NAN, false}, Case{INFINITY, false},
                        Case{0.1, true}, Case{1, true}}) {
    // Resetting to 0.5 before each case shows that a rejected factor leaves the previous value in
    // place.
    ASSERT_TRUE(SetIntervalScale(0.5));
    EXPECT_EQ(bool(SetIntervalScale(c.f)), c.ok) << c.f;
    EXPECT_EQ(IntervalScale(), c.ok ? c.f : 0.5) << c.f;
  }
  ASSERT_TRUE(SetIntervalScale(0.1));
  EXPECT_EQ(ScaledInterval(seconds(60)), seconds(6));
  // 15 ms × 0.1 = 1.5 ms compares equal to 1500 µs only if Duration resolves microseconds or
  // finer; at millisecond resolution the result would truncate to 1 ms.
  EXPECT_EQ(ScaledInterval(milliseconds(15)), std::chrono::microseconds(1500));
  EXPECT_EQ(ScaledInterval(Duration(0)), Duration(0));
}

TEST(IntervalScaleTest, FromTheEnvironment) {
  Cleanup restore([] {
    (void)SetIntervalScale(1);
    unsetenv("KX_TEST_INTERVAL_SCALE");
  });
  unsetenv("KX_TEST_INTERVAL_SCALE");
  ASSERT_TRUE(SetIntervalScaleFromEnv("KX_TEST_INTERVAL_SCALE"));
  EXPECT_EQ(IntervalScale(), 1);
  // "abc" and " " hold no number, "0.5s" has trailing text, and "0" and "2" parse but lie outside
  // (0, 1]. In every case the factor stays 1.
  for (const char* bad : {"abc", "0.5s", "0", "2", " "}) {
    setenv("KX_TEST_INTERVAL_SCALE", bad, 1);
    auto st = SetIntervalScaleFromEnv("KX_TEST_INTERVAL_SCALE");
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().Message().find("KX_TEST_INTERVAL_SCALE"), std::string::npos) << st.error().Message();
    EXPECT_EQ(IntervalScale(), 1) << bad;
  }
  // An empty value counts as unset and is not an error.
  setenv("KX_TEST_INTERVAL_SCALE", "", 1);
  ASSERT_TRUE(SetIntervalScaleFromEnv("KX_TEST_INTERVAL_SCALE"));
  EXPECT_EQ(IntervalScale(), 1);
  setenv("KX_TEST_INTERVAL_SCALE", "0.25", 1);
  ASSERT_TRUE(SetIntervalScaleFromEnv("KX_TEST_INTERVAL_SCALE"));
  EXPECT_EQ(ScaledInterval(seconds(60)), seconds(15));
}

}  // namespace
}  // namespace kx
