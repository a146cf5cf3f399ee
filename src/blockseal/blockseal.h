// Signed blocks of gateway session logs:
//
//   "S2" | key id length (u16 LE) | key id | period increment (u16 LE) |
//   counter (u32 LE) | payload | Ed25519 signature (64 bytes)
//
// The signature covers every byte before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::blockseal {

// "blockseal: invalid signature"
extern const Error kErrInvalidSignature;

inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kPublicKeySize = 32;
// Prefix, key-id length, period, counter and signature with an empty key id and payload.
inline constexpr size_t kMinBlockSize = 74;

// Views into the parsed block; they copy nothing and live as long as its bytes.
struct Parsed {
  std::string_view raw;
  std::string_view KeyID;
  uint16_t PeriodIncrement = 0;
  uint32_t Counter = 0;
  std::string_view Data;
  std::string_view Signature;

  // Ed25519 check of Signature over everything before it; `public_key` is the
  // 32-byte raw key. kErrInvalidSignature when it does not hold.
  Result<void> Verify(std::string_view public_key) const;
};

Result<Parsed> Parse(std::string_view block);

// Builds a signed block with a 32-byte raw Ed25519 private key (the seed);
// the gateway's side, used to make logs for checks and benchmarks.
Result<std::string> Seal(std::string_view key_id, uint16_t period_increment, uint32_t counter,
                         std::string_view payload, std::string_view private_key);

}  // namespace kx::blockseal
