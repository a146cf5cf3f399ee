// Time texts of the platform's records and headers.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace kx::client::sdk {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Nano(SystemTime t);
Result<SystemTime> ParseRFC3339(const std::string& s);
// IMF-fixdate, then the RFC 850 form, then the asctime form.
Result<SystemTime> ParseHTTPDate(const std::string& s);
// IMF-fixdate, for Date headers.
std::string FormatHTTPDate(SystemTime t);

}  // namespace kx::client::sdk
