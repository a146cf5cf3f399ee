// Time texts of the platform's records and headers.
#pragma once

#include <string>

#include "base/text.h"

namespace kx::client::sdk {

inline std::string FormatRFC3339Nano(SystemTime t) { return kx::FormatRFC3339Nano(t); }
inline Result<SystemTime> ParseRFC3339(const std::string& s) {
  KX_ASSIGN_OR_RETURN(ZonedTime z, kx::ParseRFC3339(s));
  return z.time;
}

}  // namespace kx::client::sdk
