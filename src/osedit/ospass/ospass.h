// Random passwords for the local accounts the agent makes and for broker
// sessions: 64 characters, at least two of each class, every character and
// every position drawn from the given source (the cryptographic one by default).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace kx::osedit::ospass {

inline constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kSymbols = "!$#%@";
inline constexpr std::string_view kAll =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!$#%@";

inline constexpr size_t kLength = 64;

// A failure of the source is returned wrapped, with the source's error kept.
// Safe from any thread when `source` is.
Result<std::string> Generate(Random& source = CryptoRand());

// `length` characters, each uniform over `alphabet` (2 to 256 characters):
// bytes are read in batches of length + length/4 and a byte above
// 255 - (256 mod n) is skipped, so no character is favoured.
Result<std::string> newLenChars(Random& source, size_t length, std::string_view alphabet);

}  // namespace kx::osedit::ospass
