/*
 * Converts between SystemTime and text in UTC: RFC 3339 with optional fraction and offset, and the
 * three HTTP date forms. Seconds are split from nanoseconds and handed to the C calendar functions
 * gmtime_r, timegm, strptime and strftime.
 */
#include "client/sdk/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace kx::client::sdk {
namespace {

// Rounds toward negative infinity, e.g. FloorDiv(-1500000000, 1000000000): -1 from the division,
// then -1 more because the remainder is non-zero and the signs differ, giving -2. This keeps the
// fraction in [0, 1e9) before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatRFC3339Nano(SystemTime t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = FloorDiv(ns, 1000000000);
  // With secs floored, frac is never negative; for -1.5s it is 500000000.
  int64_t frac = ns - secs * 1000000000;
  time_t tt = time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A zero fraction omits the dot entirely; otherwise trailing zeros are trimmed, e.g. 500000000
  // becomes ".5".
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

Result<SystemTime> ParseRFC3339(const std::string& s) {
  int Y, M, D, h, m, sec;
  int n = 0;
  // %n records how many characters the six fields consumed, and requiring 19 ensures they took
  // exactly the date-time prefix before any fraction or zone.
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19) {
    return Error(fmt::format("parsing time \"{}\" as RFC 3339: bad format", s));
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the ninth are read but dropped, so extra precision is truncated, not rounded.
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return Error(fmt::format("parsing time \"{}\": missing fraction", s));
    while (digits++ < 9) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = std::atoi(s.substr(i + 1, 2).c_str()), om = std::atoi(s.substr(i + 4, 2).c_str());
    // The offset is subtracted below, so 10:00:00+02:00 becomes 08:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Error(fmt::format("parsing time \"{}\": missing time zone", s));
  }
  if (i != s.size()) return Error(fmt::format("parsing time \"{}\": extra text", s));
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the zone is applied only through offset.
  int64_t secs = int64_t(timegm(&tm)) - offset;
  return SystemTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac));
}

Result<SystemTime> ParseHTTPDate(const std::string& s) {
  // The forms are tried in order, and one counts only if strptime consumes the whole string.
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') return SystemTime(std::chrono::seconds(int64_t(timegm(&tm))));
  }
  return Error(fmt::format("parsing time \"{}\" as an HTTP date: no form matches", s));
}

std::string FormatHTTPDate(SystemTime t) {
  // Any sub-second part is dropped, since HTTP dates carry whole seconds.
  time_t tt = time_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  // The formatted date is 29 characters, well within the 64-byte buffer.
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace kx::client::sdk
