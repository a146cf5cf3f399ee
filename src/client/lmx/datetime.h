// The date-time of the models: an instant with nanoseconds and the zone offset
// it was written in. Unlike SystemTime it reaches the zero instant (year 1),
// which models write for date-times that were never set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::client::lmx {

class Time {
 public:
  // The zero instant, 0001-01-01T00:00:00Z.
  Time() = default;

  // `offset_sec` is the zone the time is shown in (east of UTC positive).
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_sec = 0);
  // Year, month 1-12, day 1-31 and clock in the zone `offset_sec`.
  static Result<Time> FromCivil(int64_t year, int month, int day, int hour, int min, int sec,
                                int32_t nsec = 0, int32_t offset_sec = 0);

  // RFC 3339: "T" and "Z" upper case, an optional fraction (digits past the
  // ninth ignored) and "Z" or ±hh:mm.
  static Result<Time> Parse(std::string_view s);
  // RFC 3339 with the fraction trimmed of trailing zeros; fails when the year
  // in the time's own zone lies outside 0 to 9999.
  Result<std::string> Format() const;

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // The year in the time's own zone.
  int64_t Year() const;
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // Same instant and same zone.
  bool operator==(const Time&) const = default;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Conversions to the system clock's time are in client/lmx/systime.h.

}  // namespace kx::client::lmx
