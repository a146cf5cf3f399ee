// Randomness sources. Code that draws takes a Random& so tests can seed it.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string>

#include "base/error.h"

namespace kx {

// Safe for concurrent use.
class Random {
 public:
  virtual ~Random() = default;
  virtual void Fill(std::span<uint8_t> out) = 0;
  // Fill that reports a failing source as an error; for callers that can
  // refuse their work instead of stopping the process.
  virtual Result<void> TryFill(std::span<uint8_t> out);
  virtual uint64_t Uint64();
  // Uniform in [0, n); n > 0.
  uint64_t Uniform(uint64_t n);
  // Uniform in [0, 1).
  double Float64();
  std::string Bytes(size_t n);
};

// OpenSSL's generator; for keys, passwords, tokens and ids.
class CryptoRandom final : public Random {
 public:
  void Fill(std::span<uint8_t> out) override;
  Result<void> TryFill(std::span<uint8_t> out) override;
};

// Seedable PRNG (mt19937_64) behind a mutex; for jitter and back-off.
class PseudoRandom final : public Random {
 public:
  explicit PseudoRandom(uint64_t seed);
  PseudoRandom();  // seeded from CryptoRandom
  void Fill(std::span<uint8_t> out) override;
  uint64_t Uint64() override;
  void Seed(uint64_t seed);

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

// Process-wide instances.
Random& CryptoRand();
PseudoRandom& GlobalRand();

}  // namespace kx
