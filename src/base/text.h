// The text forms the system's messages and files use: quoting, durations,
// RFC 3339 times, HTTP dates, base64/base32/hex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kx {

// Double-quoted with backslash escapes (\a \b \f \n \r \t \v \\ \"); printable
// Unicode kept as is; other bytes \xHH, other runes \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);
// Inverse of Quote (also accepts back-quoted raw strings).
Result<std::string> Unquote(std::string_view s);

// The list in source-literal form: `[]string{"a", "b"}`; `[]string(nil)` when
// `nil` is set and the list is empty.
std::string StringListLiteral(const std::vector<std::string>& v, bool nil = false);

// The `n` decimal digits of `s` at `pos` (the fields of a time stamp); false
// when they are not all there.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out);

// "1", "t", "T", "TRUE", "true", "True" and their false forms; any other
// text is none.
std::optional<bool> ParseBool(std::string_view s);

// "1h5m0s", "500ms", "0s", "1.5µs", "-2s".
std::string FormatDuration(Duration d);
// "1h5m", "300ms", "-1.5h", "2us", "0"; units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 with the fractional seconds trimmed of trailing zeros (none when
// whole). `offset` is the zone offset to print ("Z" when zero).
std::string FormatRFC3339Nano(SystemTime t, std::chrono::seconds offset = {});
// RFC 3339 without fractional seconds.
std::string FormatRFC3339(SystemTime t, std::chrono::seconds offset = {});

struct ZonedTime {
  SystemTime time;                 // the instant
  std::chrono::seconds offset{};   // the zone it was written in
};
// Accepts an optional fraction of any length and "Z" or ±hh:mm.
Result<ZonedTime> ParseRFC3339(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string FormatHTTPDate(SystemTime t);
// The three HTTP-date forms: RFC 1123, RFC 850 and asctime.
Result<SystemTime> ParseHTTPDate(std::string_view s);

std::string Base64Encode(std::string_view data);        // standard, padded
std::string Base64RawEncode(std::string_view data);     // standard, unpadded
std::string Base64URLEncode(std::string_view data);     // URL alphabet, padded
std::string Base64RawURLEncode(std::string_view data);  // URL alphabet, unpadded
Result<std::string> Base64Decode(std::string_view s);
Result<std::string> Base64RawDecode(std::string_view s);
Result<std::string> Base64URLDecode(std::string_view s);
Result<std::string> Base64RawURLDecode(std::string_view s);

std::string Base32Encode(std::string_view data, bool padding = true);  // RFC 4648 standard alphabet
Result<std::string> Base32Decode(std::string_view s, bool padding = true);

std::string HexEncode(std::string_view data);  // lower case
Result<std::string> HexDecode(std::string_view s);

// A-Z lowered; every other byte (UTF-8 included) kept, whatever the locale.
std::string ToLowerASCII(std::string_view s);

}  // namespace kx
