/*
 * Parses a sign, then a base prefix, then digits, accumulating the magnitude in a uint64_t. Before
 * each step the code checks that the value cannot pass the limit, which is INT64_MAX, or one more
 * for a negative number. Underscores are skipped only on request. Any character that is not a
 * digit of the base is a syntax error.
 */
#include "base/intlit.h"

namespace kx {

const Error kErrIntSyntax = Error::Sentinel("invalid syntax");
const Error kErrIntRange = Error::Sentinel("value out of range");

Result<int64_t> ParseIntLiteral(std::string_view s, bool skip_underscores) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // `| 0x20` folds an ASCII letter to lower case, so 0X matches too. Requiring more than two
  // characters means "0x" falls through to the leading-0 octal case, where the "x" is a syntax
  // error.
  if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'o') {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'b') {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A negative number may reach 2^63, which is the magnitude of INT64_MIN.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  uint64_t v = 0;
  bool digits = false;
  for (char c : s) {
    if (c == '_' && skip_underscores) continue;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    // 99 marks any non-digit, so it fails in every base; digits at or above the base (8 in octal,
    // 2 in binary) fail the same way.
    if (d >= base) return kErrIntSyntax;
    // This tests v*base+d <= limit without computing it, so the test itself cannot overflow.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return kErrIntRange;
    v = v * base + static_cast<uint64_t>(d);
    digits = true;
  }
  // An empty string, a bare sign, a bare "_" and a prefix with nothing after it all have no
  // digits.
  if (!digits) return kErrIntSyntax;
  // The unsigned negation wraps; for v = 2^63 the result converts to INT64_MIN (the conversion is
  // modular in C++20).
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace kx
