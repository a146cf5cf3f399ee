// Text forms used by the log line. Internal to the logging library.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace kx::log::internal {

// Double-quoted with backslash escapes, as Go's %q.
std::string Quote(std::string_view s);
// "1h5m0s", "1.5s", "0s", as Go's Duration.String.
std::string FormatDuration(Duration d);
// RFC 3339 in local time; whole seconds unless `nanos`.
std::string FormatLocalRFC3339(SystemTime t, bool nanos = false);

}  // namespace kx::log::internal
