// Model date-times to and from the system clock's time (kept apart so that
// model headers stay free of <chrono>).
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "client/lmx/datetime.h"

namespace kx::client::lmx {

Time FromSystemTime(SystemTime t, int32_t offset_sec = 0);
// Fails when the instant lies outside what SystemTime holds (about 1678 to 2262).
Result<SystemTime> ToSystemTime(const Time& t);

}  // namespace kx::client::lmx
