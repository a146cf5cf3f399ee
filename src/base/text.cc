/*
 * Converts between in-memory values and their text forms: quoted strings with escapes, durations,
 * RFC 3339 and HTTP date stamps, and base64, base32 and hex. Quote and Unquote are inverses over
 * escapes, with DecodeRune and AppendRune handling UTF-8 and IsPrint choosing which runes stay
 * literal. The duration and time parsers walk the input by index and reject at the first mismatch,
 * and both time parsers pass their fields through MakeTime, which alone checks ranges. The base64
 * variants share one encoder and one decoder, chosen by alphabet and padding.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/errorf.h"
#include "base/utf8.h"

namespace kx {
namespace {

// Lower-case hex digits indexed by a 4-bit value; shared by AppendHex and HexEncode.
constexpr char kLowerHex[] = "0123456789abcdef";

// Decides whether Quote writes a rune as is. ASCII takes a fast path that keeps 0x20 through 0x7E,
// so space is printable; above ASCII only letters, marks, numbers, punctuation and symbols pass,
// so separators such as no-break space, and controls, format, private-use, surrogate and
// unassigned runes are escaped.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly digits hex digits, most significant first, so short values are zero padded: v 0x7
// with 2 digits gives "07". Bits above 4*digits are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

// Decodes one rune at a time and picks an escape that Unquote turns back into the same bytes. The
// reserve covers only the quotes and one byte per input byte; escapes grow the string further.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // A decode error of width 1 marks a byte that is not valid UTF-8; it is written as \x of that
    // raw byte so Unquote restores the exact bytes. A genuine U+FFFD in the input decodes with
    // width 3 and falls through to be kept as is.
    if (r == kRuneError && w == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += w;
      continue;
    }
    i += w;
    // Quote and backslash are printable, so they must be tested before IsPrint or they would be
    // written unescaped and end or corrupt the literal.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Runes without a named escape: ASCII controls and DEL take two hex digits, other runes
          // below 0x10000 take four, the rest eight, so U+E0001 becomes \U000e0001.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

// Accepts either a double-quoted string with Quote's escapes plus \' and three-digit octal, or a
// back-quoted raw string. Every malformed input gives the same "invalid syntax" error with no
// position.
Result<std::string> Unquote(std::string_view s) {
  const Error bad("invalid syntax");
  if (s.size() < 2) return bad;
  char q = s.front();
  // Both ends must be the same quote character, and only " or ` is allowed.
  if (q != s.back() || (q != '"' && q != '`')) return bad;
  s = s.substr(1, s.size() - 2);
  // Raw strings have no escapes: an inner backquote is rejected and carriage returns are dropped,
  // so a CR LF pair inside yields just LF.
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return bad;
    std::string out;
    for (char c : s) if (c != '\r') out += c;
    return out;
  }
  std::string out;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // An unescaped double quote or newline cannot appear inside the literal; Quote never produces
    // either.
    if (c == '"' || c == '\n') return bad;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A lone backslash at the end has nothing to escape.
    if (++i >= s.size()) return bad;
    char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x': case 'u': case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return bad;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int h = hexval(s[i + k]);
          if (h < 0) return bad;
          v = v * 16 + h;
        }
        i += n;
        // \x yields one raw byte, which may leave the result invalid UTF-8; this is how Quote's
        // \xff comes back as the original byte.
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad;
          AppendRune(out, v);
        }
        break;
      }
      default:
        // Octal escapes take exactly three digits, the first being e: \377 is 255 and the largest
        // allowed, \400 is 256 and rejected.
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) return bad;
          uint32_t v = e - '0';
          for (int k = 0; k < 2; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return bad;
            v = v * 8 + (d - '0');
          }
          if (v > 255) return bad;
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return bad;
    }
  }
  return out;
}

// The nil flag only changes the empty case; a non-empty list prints the same either way, each
// element passed through Quote.
std::string StringListLiteral(const std::vector<std::string>& v, bool nil) {
  if (v.empty() && nil) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += Quote(v[i]);
  }
  out += '}';
  return out;
}

// --- durations

namespace {

// Appends v / 10^prec as ".ddd" with trailing zeros trimmed; returns v / 10^prec.
uint64_t FracPart(std::string& frac, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    // Digits are taken least significant first, and collecting starts at the first nonzero one,
    // which trims trailing zeros: v 1500 with prec 3 sees 0, 0, 5, so frac becomes ".5" and 1 is
    // returned.
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  // When every fractional digit is zero, frac is left as it was, so callers pass it empty.
  if (print) frac = "." + digits;
  return v;
}

}  // namespace

// Below one second it picks one unit with a fraction; from one second up it writes hours, minutes
// and seconds, dropping zero leading fields but always keeping seconds. 2 min 300 ms is
// 120300000000 ns: FracPart leaves 120 and ".3", giving "0.3s", then the 2 minutes prefix "2m".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the magnitude of INT64_MIN, 9223372036854775808, which
  // negating the signed value would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    std::string frac, unit;
    int prec;
    // prec is how many decimal digits go behind the point: microseconds show 3 fractional digits
    // of nanoseconds, milliseconds 6.
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    u = FracPart(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    u = FracPart(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Reads one or more number-unit pairs and sums them in 128-bit arithmetic so each intermediate
// fits before being checked against limit. A leading sign applies to the whole sum, and only a
// bare "0" may omit the unit.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  unsigned __int128 total = 0;
  // A negative sum may reach one past INT64_MAX, the magnitude of INT64_MIN, so the text
  // FormatDuration prints for INT64_MIN parses back.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  while (!s.empty()) {
    // Each pair must start with a digit or point; a unit with no number before it, like "h", fails
    // here.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    unsigned __int128 v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked per digit so a long digit string cannot overflow the 128-bit accumulator.
      if (v > limit) return invalid();
      ++i;
      pre = true;
    }
    // f holds the fraction digits as an integer and scale the matching power of ten: ".25" gives f
    // 25, scale 100.
    unsigned __int128 f = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < static_cast<unsigned __int128>(1e18)) {  // extra digits cannot matter
          f = f * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        post = true;
      }
    }
    // At least one digit must appear on either side of the point: "5.s" and ".5s" pass, "." alone
    // fails.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, where the next pair begins: in "1h5m" the first
    // unit is "h".
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) return Errorf("time: missing unit in duration {}", Quote(orig));
    uint64_t mult;
    // Matching is exact and case-sensitive; microseconds are accepted as "us" and two multibyte
    // spellings.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    // The whole part is checked before the fraction is added, then the fraction is scaled with
    // truncation: "1.5h" gives 3600000000000 plus 5 * 3600000000000 / 10, 5400000000000 ns, 90
    // minutes. With scale at most 10^18 and mult at most 3.6*10^12, the product fits in 128 bits.
    v *= mult;
    if (v > limit) return invalid();
    v += f * mult / scale;
    total += v;
    if (total > limit) return invalid();
    s.remove_prefix(j);
  }
  // A total of exactly INT64_MAX + 1 can only come from a negative input and already is INT64_MIN,
  // so it is not negated again.
  int64_t r = total == static_cast<unsigned __int128>(INT64_MAX) + 1
                  ? INT64_MIN
                  : static_cast<int64_t>(total);
  return Duration(neg && r != INT64_MIN ? -r : r);
}

// --- times

namespace {

using Days = std::chrono::sys_days;

// Zero-pads the magnitude to width digits and puts the sign before the padding: -5 with width 4
// gives "-0005". Longer numbers are kept whole.
std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

// Shifts the instant by offset to get wall-clock fields, so the printed date and time are local to
// the zone while the suffix records the offset. Flooring to days, not truncating, keeps times
// before the epoch on the right day with a non-negative time of day.
std::string FormatTime(SystemTime t, std::chrono::seconds offset, bool nano) {
  SystemTime local = t + offset;
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{Days(day.time_since_epoch())};
  auto tod = local - day;
  int64_t ns = tod.count();
  int64_t secs = ns / 1000000000LL;
  int64_t frac_ns = ns % 1000000000LL;
  std::string out = Pad(static_cast<int>(ymd.year()), 4) + "-" +
                    Pad(static_cast<unsigned>(ymd.month()), 2) + "-" +
                    Pad(static_cast<unsigned>(ymd.day()), 2) + "T" + Pad(secs / 3600, 2) + ":" +
                    Pad(secs / 60 % 60, 2) + ":" + Pad(secs % 60, 2);
  // The fraction is padded on the left to nine digits, then trimmed of trailing zeros: 120 ms is
  // 120000000, printed ".12".
  if (nano && frac_ns != 0) {
    std::string f = Pad(frac_ns, 9);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  int64_t off = offset.count();
  if (off == 0) {
    out += "Z";
  } else {
    // Offsets print as hours and minutes; any seconds in the offset are not printed.
    out += off < 0 ? "-" : "+";
    off = off < 0 ? -off : off;
    out += Pad(off / 3600, 2) + ":" + Pad(off / 60 % 60, 2);
  }
  return out;
}

// The one range check for both parsers: the calendar date must exist (February 30 fails ok()), and
// hour, minute and second must fit a day, so a second of 60 is rejected.
Result<SystemTime> MakeTime(int y, int mo, int d, int h, int mi, int sec, int64_t ns) {
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return Error("time out of range");
  // Whole seconds first: the clock's type spans only the years 1678 to 2262
  // (a day's margin leaves room for a zone offset).
  const std::chrono::sys_seconds s = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                     std::chrono::seconds(sec);
  // SystemTime's limits rounded inward to whole seconds and pulled in by a day, so adding a
  // fraction under one second or a zone offset stays within the clock's range.
  constexpr auto kFirst = std::chrono::ceil<std::chrono::seconds>(SystemTime::min()) + std::chrono::days(1);
  constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(SystemTime::max()) - std::chrono::days(1);
  if (s < kFirst || s > kLast) return Error("time out of range");
  return SystemTime(s) + std::chrono::nanoseconds(ns);
}

// Returns 1 for "Jan" through 12 for "Dec", and 0, never a valid month, for anything else, so
// callers test for zero. Matching is case-sensitive.
int MonthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

std::string FormatRFC3339Nano(SystemTime t, std::chrono::seconds offset) {
  return FormatTime(t, offset, true);
}

std::string FormatRFC3339(SystemTime t, std::chrono::seconds offset) {
  return FormatTime(t, offset, false);
}

// Fixed layout up to the seconds, then an optional fraction and a required zone. Fields are only
// read here; MakeTime checks their ranges.
Result<ZonedTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {} as RFC 3339: invalid format", Quote(s)); };
  int y, mo, d, h, mi, sec;
  // ParseDigits bounds-checks its own reads, but the bare s[4] through s[16] reads are only safe
  // after the length check, which is why it comes before them.
  if (!ParseDigits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, &mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, &h) || s[13] != ':' || !ParseDigits(s, 14, 2, &mi) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Each digit is weighted from 10^8 down, so ".5" adds 500000000 ns; after nine digits scale
    // reaches 0 and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  // A zone designator is mandatory.
  if (i >= s.size()) return bad();
  int64_t off = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return bad();
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // The offset must be exactly "+hh:mm" or "-hh:mm" and end the string.
    if (i + 6 != s.size() || !ParseDigits(s, i + 1, 2, &oh) || s[i + 3] != ':' ||
        !ParseDigits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  auto t = MakeTime(y, mo, d, h, mi, sec, ns);
  if (!t) return Errorf("parsing time {}: {}", Quote(s), t.error().Message());
  // The parsed clock reading is local, so subtracting the offset gives the instant: 08:04:05 at
  // -07:00 has off -25200 s, giving 15:04:05 UTC. The offset is kept so the time can be printed in
  // the same zone.
  return ZonedTime{*t - std::chrono::seconds(off), std::chrono::seconds(off)};
}

// Prints in UTC with the GMT suffix. c_encoding numbers Sunday 0, matching kDays.
std::string FormatHTTPDate(SystemTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{Days(day.time_since_epoch())};
  std::chrono::weekday wd{Days(day.time_since_epoch())};
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t - day).count();
  return std::string(kDays[wd.c_encoding()]) + ", " + Pad(static_cast<unsigned>(ymd.day()), 2) +
         " " + kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " +
         Pad(static_cast<int>(ymd.year()), 4) + " " + Pad(secs / 3600, 2) + ":" +
         Pad(secs / 60 % 60, 2) + ":" + Pad(secs % 60, 2) + " GMT";
}

// The position of the first comma picks the layout: at index 3 is RFC 1123, anywhere else RFC 850,
// none asctime. Each branch checks exact length and separators; the weekday name is never checked
// against the date, and MakeTime's range error is reported as the same format error.
Result<SystemTime> ParseHTTPDate(std::string_view s) {
  auto bad = [&] { return Errorf("parsing HTTP date {}: invalid format", Quote(s)); };
  // Reads "hh:mm:ss" at p. The first ParseDigits guards its own read, and p + 8 <= size is checked
  // before the separators at p + 2 and p + 5 are read.
  auto clock = [&](size_t p, int* h, int* mi, int* sec) {
    return ParseDigits(s, p, 2, h) && p + 8 <= s.size() && s[p + 2] == ':' &&
           ParseDigits(s, p + 3, 2, mi) && s[p + 5] == ':' && ParseDigits(s, p + 6, 2, sec);
  };
  int y, mo, d, h, mi, sec;
  size_t comma = s.find(',');
  if (comma == 3) {
    // RFC 1123: "Mon, 02 Jan 2006 15:04:05 GMT"
    if (s.size() != 29 || s[4] != ' ' || !ParseDigits(s, 5, 2, &d) || s[7] != ' ' ||
        (mo = MonthIndex(s.substr(8, 3))) == 0 || s[11] != ' ' || !ParseDigits(s, 12, 4, &y) ||
        s[16] != ' ' || !clock(17, &h, &mi, &sec) || s.substr(25) != " GMT") {
      return bad();
    }
  } else if (comma != std::string_view::npos) {
    // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"
    size_t p = comma + 2;
    int yy;
    // 22 is the fixed length from the day to the end, "dd-Mon-yy hh:mm:ss GMT".
    if (p + 22 != s.size() || s[comma + 1] != ' ' || !ParseDigits(s, p, 2, &d) || s[p + 2] != '-' ||
        (mo = MonthIndex(s.substr(p + 3, 3))) == 0 || s[p + 6] != '-' ||
        !ParseDigits(s, p + 7, 2, &yy) || s[p + 9] != ' ' || !clock(p + 10, &h, &mi, &sec) ||
        s.substr(p + 18) != " GMT") {
      return bad();
    }
    // Two-digit years 69 to 99 map to 1969 to 1999 and 00 to 68 to 2000 to 2068, so "94" is 1994.
    y = yy >= 69 ? 1900 + yy : 2000 + yy;
  } else {
    // asctime: "Mon Jan  2 15:04:05 2006"
    if (s.size() != 24 || s[3] != ' ' || (mo = MonthIndex(s.substr(4, 3))) == 0 || s[7] != ' ') {
      return bad();
    }
    // asctime pads a one-digit day with a space: in "Nov  6" the space is at 8 and the digit at 9.
    if (s[8] == ' ') {
      if (!ParseDigits(s, 9, 1, &d)) return bad();
    } else if (!ParseDigits(s, 8, 2, &d)) {
      return bad();
    }
    if (s[10] != ' ' || !clock(11, &h, &mi, &sec) || s[19] != ' ' || !ParseDigits(s, 20, 4, &y)) {
      return bad();
    }
  }
  auto t = MakeTime(y, mo, d, h, mi, sec, 0);
  if (!t) return bad();
  return *t;
}

// --- base64 / base32 / hex

namespace {

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Packs each 3 input bytes into 24 bits and emits four 6-bit indexes. A tail of 1 byte gives 2
// characters and of 2 bytes 3, padded to 4: "f" is 0x66, v 0x660000, indexes 25 and 32, giving
// "Zg" then "==".
std::string Enc64(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int k = 3; k >= 0; --k) out += alpha[(v >> (6 * k)) & 63];
  }
  size_t rem = in.size() - i;
  if (rem) {
    uint32_t v = b(i) << 16 | (rem == 2 ? b(i + 1) << 8 : 0);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rem == 2) out += alpha[(v >> 6) & 63];
    if (pad) out.append(rem == 1 ? 2 : 1, '=');
  }
  return out;
}

// Builds a reverse map with -1 for bytes outside the alphabet, drops CR and LF anywhere, then
// feeds 6 bits per character into an accumulator and emits a byte whenever 8 are pending.
Result<std::string> Dec64(std::string_view in, const char* alpha, bool pad) {
  int8_t map[256];
  std::memset(map, -1, sizeof map);
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s += c;
  }
  size_t n = s.size();
  // Padded input must be a multiple of 4 long; at most two trailing '=' are removed, and any other
  // '=' fails the map lookup below.
  if (pad) {
    if (n % 4 != 0) return Error("illegal base64 data: bad length");
    size_t p = 0;
    while (p < 2 && n > 0 && s[n - 1] == '=') {
      --n;
      ++p;
    }
  }
  // A final group of 1 character carries only 6 bits, too few for a byte; groups of 2 and 3 yield
  // 1 and 2 bytes.
  if (n % 4 == 1) return Errorf("illegal base64 data at input byte {}", n - 1);
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = map[static_cast<unsigned char>(s[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // acc keeps shifting, but at most 13 bits are pending, so only its low bits matter. Leftover
    // bits at the end are dropped without checking that they are zero.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view d) { return Enc64(d, kStd64, true); }
std::string Base64RawEncode(std::string_view d) { return Enc64(d, kStd64, false); }
std::string Base64URLEncode(std::string_view d) { return Enc64(d, kURL64, true); }
std::string Base64RawURLEncode(std::string_view d) { return Enc64(d, kURL64, false); }
Result<std::string> Base64Decode(std::string_view s) { return Dec64(s, kStd64, true); }
Result<std::string> Base64RawDecode(std::string_view s) { return Dec64(s, kStd64, false); }
Result<std::string> Base64URLDecode(std::string_view s) { return Dec64(s, kURL64, true); }
Result<std::string> Base64RawURLDecode(std::string_view s) { return Dec64(s, kURL64, false); }

// Shifts in 8 bits per byte and emits a character per 5 bits; remaining bits are left-aligned into
// one last character. Padding fills to a multiple of 8 characters: "f" gives "MY" then six '='.
std::string Base32Encode(std::string_view in, bool padding) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kStd32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kStd32[(acc << (5 - bits)) & 31];
  if (padding) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

// Strips trailing '=' when padding is on, then takes 5 bits per character and emits a byte per 8.
// Leftover bits are dropped unchecked.
Result<std::string> Base32Decode(std::string_view in, bool padding) {
  size_t n = in.size();
  if (padding) {
    if (n % 8 != 0) return Error("illegal base32 data: bad length");
    while (n > 0 && in[n - 1] == '=') --n;
  }
  size_t r = n % 8;
  // A final group of 1, 3 or 6 characters matches no byte count; groups of 2, 4, 5 and 7
  // characters carry 1 to 4 bytes.
  if (r == 1 || r == 3 || r == 6) return Errorf("illegal base32 data at input byte {}", n);
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* p = std::strchr(kStd32, in[i]);
    // strchr also matches the terminating NUL of kStd32, so a NUL input byte must be rejected here
    // or it would decode as index 32.
    if (in[i] == '\0' || p == nullptr) return Errorf("illegal base32 data at input byte {}", i);
    acc = acc << 5 | static_cast<uint64_t>(p - kStd32);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
  }
  return out;
}

// Pairs are checked before the length, so "zzz" reports the invalid byte rather than the odd
// length.
Result<std::string> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int a = val(s[i]), b = val(s[i + 1]);
    if (a < 0) return Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(s[i]), Quote(s.substr(i, 1)));
    if (b < 0) return Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(s[i + 1]), Quote(s.substr(i + 1, 1)));
    out += static_cast<char>(a << 4 | b);
  }
  if (s.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  return out;
}

// All n bytes must be ASCII digits, and out is written only on success. There is no overflow
// check; the callers here pass at most 4 digits.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Exact, case-sensitive match, so "tRUE" or " true" gives nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kx
