#pragma once

#include <string>
#include <string_view>

namespace kx {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]. Invalid, overlong, surrogate or truncated input
// yields kRuneError with width 1, so callers can tell it from a real U+FFFD (width 3).
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

}  // namespace kx
