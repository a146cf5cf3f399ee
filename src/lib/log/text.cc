/*
 * Formats instants as RFC 3339 in the local zone, using the offset in effect at each instant.
 */
#include "lib/log/text.h"

#include <ctime>

#include "base/text.h"

namespace kx::log::internal {

std::chrono::seconds LocalOffset(SystemTime t) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // tm_gmtoff counts seconds east of UTC, so +01:00 gives 3600.
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string FormatLocalRFC3339(SystemTime t, bool nanos) {
  auto off = LocalOffset(t);
  return nanos ? FormatRFC3339Nano(t, off) : FormatRFC3339(t, off);
}

}  // namespace kx::log::internal
