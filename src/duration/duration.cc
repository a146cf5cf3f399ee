/*
 * Computes the delay from now until a random instant between two bounds; the short overload binds
 * the system clock and the global random source.
 */
#include "duration/duration.h"

#include <algorithm>

namespace kx::duration {

Duration RandomTimeBetween(SystemTime start_time, SystemTime refresh_by) {
  return RandomTimeBetween(start_time, refresh_by, SystemClock(), GlobalRand());
}

// Orders the bounds, measures both from clock.Now(), and adds a draw over the span's tick count to
// the earlier offset. Example: bounds 1 h and 3 h ahead give de = 1 h and a span of 2 h. Equal
// bounds skip the draw.
Duration RandomTimeBetween(SystemTime start_time, SystemTime refresh_by, const Clock& clock,
                           Random& rand) {
  SystemTime e = std::min(start_time, refresh_by);
  SystemTime l = std::max(start_time, refresh_by);
  SystemTime now = clock.Now();
  Duration de = e - now;
  Duration dl = l - now;
  Duration span = dl - de;
  if (span > Duration(0)) {
    return de + Duration(static_cast<int64_t>(rand.Uniform(static_cast<uint64_t>(span.count()))));
  }
  return de;
}

}  // namespace kx::duration
