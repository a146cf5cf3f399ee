// Random instants for refresh scheduling.
#pragma once

#include "base/clock.h"
#include "base/random.h"

namespace kx::duration {

// The time from now until an instant drawn uniformly between the two given
// (in either order); negative when that instant has passed.
Duration RandomTimeBetween(SystemTime start_time, SystemTime refresh_by);
Duration RandomTimeBetween(SystemTime start_time, SystemTime refresh_by, const Clock& clock,
                           Random& rand);

}  // namespace kx::duration
