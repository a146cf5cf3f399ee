/*
 * Keeps one process-wide scale factor in an atomic and applies it to durations. SetIntervalScale
 * is the only place that stores the factor. SetIntervalScaleFromEnv parses the variable strictly
 * and then goes through it. Loads and stores are relaxed because no other data is published
 * together with the factor.
 */
#include "base/interval.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace kx {

namespace {
std::atomic<double> interval_scale{1.0};
}  // namespace

Result<void> SetIntervalScale(double f) {
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (!(f > 0 && f <= 1)) return Error("interval scale must be above 0 and at most 1");
  interval_scale.store(f, std::memory_order_relaxed);
  return Ok();
}

double IntervalScale() { return interval_scale.load(std::memory_order_relaxed); }

Duration ScaledInterval(Duration d) {
  const double f = IntervalScale();
  if (f == 1.0) return d;
  // For example, 60 s at 0.1 gives 6 s. The cast truncates any fraction below one Duration tick.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(double(d.count()) * f));
}

Result<void> SetIntervalScaleFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return Ok();
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(v, &end);
  // This rejects overflow (ERANGE), text with no number (which includes " ", since strtod skips
  // the blank) and trailing characters such as "0.5s".
  if (errno != 0 || end == v || *end != '\0') return Error(std::string(name) + ": not a number: " + v);
  if (auto st = SetIntervalScale(f); !st) return st.error().Wrap(name);
  return Ok();
}

}  // namespace kx
