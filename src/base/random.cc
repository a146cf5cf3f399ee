#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>

namespace kx {

Result<void> Random::TryFill(std::span<uint8_t> out) {
  Fill(out);
  return Ok();
}

uint64_t Random::Uint64() {
  uint64_t v;
  Fill({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

uint64_t Random::Uniform(uint64_t n) {
  // Rejection sampling: no modulo bias.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

double Random::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

std::string Random::Bytes(size_t n) {
  std::string s(n, '\0');
  Fill({reinterpret_cast<uint8_t*>(s.data()), n});
  return s;
}

void CryptoRandom::Fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // No entropy means nothing secure can be made; stopping is the only safe answer.
    std::abort();
  }
}

Result<void> CryptoRandom::TryFill(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  ERR_clear_error();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error(std::string("crypto random source: ") + buf);
  }
  return Ok();
}

PseudoRandom::PseudoRandom(uint64_t seed) : gen_(seed) {}
namespace {

// The seed comes from the kernel: asking the crypto library would load and
// initialise it in every program run, even one that only prints its help.
uint64_t KernelSeed() {
  uint64_t v;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  return CryptoRand().Uint64();
}

}  // namespace

PseudoRandom::PseudoRandom() : gen_(KernelSeed()) {}

void PseudoRandom::Fill(std::span<uint8_t> out) {
  std::lock_guard l(mu_);
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t v = gen_();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, out.size() - i));
  }
}

uint64_t PseudoRandom::Uint64() {
  std::lock_guard l(mu_);
  return gen_();
}

void PseudoRandom::Seed(uint64_t seed) {
  std::lock_guard l(mu_);
  gen_.seed(seed);
}

Random& CryptoRand() {
  static CryptoRandom r;
  return r;
}

PseudoRandom& GlobalRand() {
  static PseudoRandom r;
  return r;
}

}  // namespace kx
