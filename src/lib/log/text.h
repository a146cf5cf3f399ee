// Local-time forms used by the log line. Internal to the logging library.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"

namespace kx::log::internal {

// The local zone's offset at `t`.
std::chrono::seconds LocalOffset(SystemTime t);
// RFC 3339 in local time; whole seconds unless `nanos`.
std::string FormatLocalRFC3339(SystemTime t, bool nanos = false);

}  // namespace kx::log::internal
