/*
 * Converts between Time (UTC Unix seconds, a nanosecond part in [0, 1e9) and the zone offset it is
 * shown in), civil calendar fields, RFC 3339 text and the system clock. Parse checks the
 * fixed-width layout and reads the fraction and the zone. It then hands the fields to FromCivil,
 * which checks their ranges and moves the local clock to UTC by subtracting the offset. Format and
 * Year go the other way: they add the offset back before splitting seconds into days and time of
 * day. All calendar work goes through DaysFromCivil, CivilFromDays and FloorDiv, so instants
 * before 1970 land on the right day.
 */
#include "client/lmx/datetime.h"

#include <fmt/format.h>

#include <limits>

#include "base/errorf.h"
#include "base/text.h"
#include "client/lmx/systime.h"

namespace kx::client::lmx {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months 13 and 14 of the year before, so a leap day falls last in
  // its counting year: 2024-02-29 is computed in year 2023.
  y -= m <= 2;
  // Eras are 400 years of 146097 days each; subtracting 399 makes the division floor for negative
  // years, so year -1 falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1970-01-01: for that date y is 1969, era 4 and doe 135080, and 4 *
  // 146097 + 135080 = 719468.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the next civil year, which undoes the shift made in DaysFromCivil.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives 0, so one
// second before 1970 falls on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}


}  // namespace

// Carries whole seconds out of nsec so that nsec ends in [0, 999999999]: an nsec of -1 gives sec -
// 1 and 999999999. The offset is stored as given, with no range check.
Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Time t;
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

Time FromSystemTime(SystemTime t, int32_t offset_sec) {
  // The count is treated as nanoseconds and split with FloorDiv, so -1 becomes second -1 and
  // nanosecond 999999999.
  const int64_t ns = t.time_since_epoch().count();
  return Time::FromUnix(FloorDiv(ns, 1000000000),
                        static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000), offset_sec);
}

Result<Time> Time::FromCivil(int64_t year, int month, int day, int hour, int min, int sec,
                             int32_t nsec, int32_t offset_sec) {
  // Seconds stop at 59, so a leap second 60 is refused; February 29 passes only in leap years. The
  // year itself has no bound here.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour < 0 || hour > 23 ||
      min < 0 || min > 59 || sec < 0 || sec > 59 || nsec < 0 || nsec > 999999999) {
    return Error("date-time out of range");
  }
  // Local seconds of the clock; subtracting the offset gives UTC, so 10:00 at +02:00 (7200)
  // becomes 08:00 UTC.
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
  return FromUnix(local - offset_sec, nsec, offset_sec);
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time \"{}\" as RFC 3339: invalid format", s); };
  int y, mo, d, h, mi, sec;
  // The first 19 characters sit at fixed positions, and at least one more is needed for the zone;
  // the size check comes first, so the fixed indexes are never read past the end.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, &y) || s[4] != '-' || !ParseDigits(s, 5, 2, &mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, &d) || s[10] != 'T' || !ParseDigits(s, 11, 2, &h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, &mi) || s[16] != ':' || !ParseDigits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t i = 19;
  int32_t ns = 0;
  // A dot counts as a fraction only when a digit follows it. The first digit weighs 1e8, and after
  // the ninth digit the scale is 0, so later digits add nothing: ".5" gives 500000000.
  if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    int32_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      ns += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  int32_t off = 0;
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    // UTC
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (i + 6 != s.size() || !ParseDigits(s, i + 1, 2, &oh) || s[i + 3] != ':' || !ParseDigits(s, i + 4, 2, &om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return Errorf("parsing time \"{}\": time zone offset out of range", s);
    // "-04:30" gives -(4 * 3600 + 30 * 60) = -16200.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  auto t = FromCivil(y, mo, d, h, mi, sec, ns, off);
  if (!t) return Errorf("parsing time \"{}\": {}", s, t.error().Message());
  return t;
}

int64_t Time::Year() const {
  // The offset is added before the floor, so 1970-01-01T00:30Z shown at -01:00 falls in year 1969.
  return CivilFromDays(FloorDiv(sec_ + offset_, 86400)).year;
}

Result<std::string> Time::Format() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const Civil c = CivilFromDays(days);
  if (c.year < 0 || c.year > 9999) return Error("Time.MarshalJSON: year outside of range [0,9999]");
  const int64_t tod = local - days * 86400;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, tod / 3600,
                                tod / 60 % 60, tod % 60);
  if (nsec_ != 0) {
    // Writes nine digits and then drops trailing zeros: 120000 ns gives "000120000" and then
    // "00012".
    std::string f = fmt::format("{:09}", nsec_);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  // Every zero offset is written as Z, so a parsed "+00:00" comes back as Z.
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int32_t a = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

Result<SystemTime> ToSystemTime(const Time& t) {
  // Bounds the seconds so that seconds * 1e9 plus the nanoseconds fits in int64; the zero instant
  // of year 1 lies beyond this bound and fails.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t.Unix() > kMax || t.Unix() < -kMax) return Error("date-time out of the range of the system clock");
  return SystemTime(std::chrono::nanoseconds(t.Unix() * 1000000000 + t.Nanosecond()));
}

}  // namespace kx::client::lmx
