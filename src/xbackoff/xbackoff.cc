/*
 * Computes exponential back-off delays: each NextBackOff returns a random delay around the current
 * interval, then grows that interval by the multiplier up to the maximum. When a non-zero maximum
 * elapsed time is set, it returns kStop once the time since Reset plus the delay would exceed it.
 * The clock and generator are held by pointer so that tests can inject fakes, and the named
 * profiles only fix the initial and maximum interval, keeping the other defaults.
 */
#include "xbackoff/xbackoff.h"

#include <cmath>

namespace kx::xbackoff {

using std::chrono::milliseconds;
using std::chrono::seconds;

ExponentialBackOff::ExponentialBackOff(Settings s, Clock& clock, Random& rand)
    : s_(s), clock_(&clock), rand_(&rand) {
  // Reset sets the interval and start time before the first NextBackOff can read them.
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = s_.initial_interval;
  start_ = clock_->Now();
}

Duration ExponentialBackOff::NextBackOff() {
  Duration elapsed = clock_->Now() - start_;
  double r = rand_->Float64();
  double c = static_cast<double>(current_.count());
  double delta = s_.randomization_factor * c;
  double low = c - delta;
  double high = c + delta;
  // With an interval of 10 s and factor 0.5, low is 5 s and high is 15 s, and the delay is low +
  // r·(high − low + 1) in Duration ticks.
  Duration delay(static_cast<int64_t>(low + r * (high - low + 1)));
  // Comparing against max/multiplier decides the cap before multiplying: for Service, 576.65 s <
  // 600 s grows to 864.98 s, and 864.98 s ≥ 600 s jumps straight to 900 s.
  if (c >= static_cast<double>(s_.max_interval.count()) / s_.multiplier) {
    current_ = s_.max_interval;
  } else {
    current_ = Duration(static_cast<int64_t>(c * s_.multiplier));
  }
  // The interval has already grown even when kStop is returned; a max_elapsed_time of 0 disables
  // stopping, and the profiles leave it at 0.
  if (s_.max_elapsed_time != Duration(0) && elapsed + delay > s_.max_elapsed_time) return kStop;
  return delay;
}

std::unique_ptr<ExponentialBackOff> Profile(Duration initial, Duration max, Clock& clock,
                                            Random& rand) {
  ExponentialBackOff::Settings s;
  s.initial_interval = initial;
  s.max_interval = max;
  return std::make_unique<ExponentialBackOff>(s, clock, rand);
}

namespace {
std::unique_ptr<ExponentialBackOff> Make(Duration initial, Duration max) {
  // Named profiles run on the system clock and the global generator.
  return Profile(initial, max, SystemClock(), GlobalRand());
}
}  // namespace

std::unique_ptr<ExponentialBackOff> PlatformConcurrencyError() { return Make(seconds(5), seconds(60)); }
std::unique_ptr<ExponentialBackOff> Service() { return Make(seconds(10), seconds(900)); }
std::unique_ptr<ExponentialBackOff> Service(Clock& clock, Random& rand) {
  return Profile(seconds(10), seconds(900), clock, rand);
}
std::unique_ptr<ExponentialBackOff> ServerAPI() { return Make(seconds(5), seconds(600)); }
std::unique_ptr<ExponentialBackOff> EventsAPI() { return Make(seconds(15), seconds(600)); }
std::unique_ptr<ExponentialBackOff> SyncAPI() { return Make(seconds(60), seconds(60)); }
std::unique_ptr<ExponentialBackOff> HumanAPI() { return Make(milliseconds(500), seconds(10)); }
std::unique_ptr<ExponentialBackOff> HumanLocal() { return Make(milliseconds(100), seconds(10)); }

}  // namespace kx::xbackoff
