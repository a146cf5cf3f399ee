#include "lib/ssh/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/errorf.h"
#include "base/text.h"

namespace kx::ssh {

std::string Digest(std::string_view md, std::string_view data) {
  const EVP_MD* m = EVP_get_digestbyname(std::string(md).c_str());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!m || !EVP_Digest(data.data(), data.size(), out, &n, m, nullptr)) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hmac(std::string_view md, std::string_view key, std::string_view data) {
  const EVP_MD* m = EVP_get_digestbyname(std::string(md).c_str());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!m || !HMAC(m, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
                  data.size(), out, &n))
    return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) abort();
  return s;
}

void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string Base64Encode(std::string_view data) { return kx::Base64Encode(data); }

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (!(c == ' ' || c == '\n' || c == '\r' || c == '\t')) clean.push_back(c);
  return kx::Base64Decode(clean);
}

Error OpensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

// ---- bcrypt_pbkdf (OpenBSD) ----
namespace {

#include "lib/ssh/blowfish_init.inc"

struct Blowfish {
  uint32_t P[18];
  uint32_t S[4][256];

  Blowfish() {
    std::memcpy(P, kBlowfishInitP, sizeof P);
    std::memcpy(S, kBlowfishInitS, sizeof S);
  }
  uint32_t F(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
  }
  void Encipher(uint32_t& xl, uint32_t& xr) const {
    uint32_t l = xl, r = xr;
    l ^= P[0];
    for (int i = 1; i <= 16; i += 2) {
      r ^= F(l) ^ P[i];
      l ^= F(r) ^ P[i + 1];
    }
    r ^= P[17];
    xl = r;
    xr = l;
  }
};

uint32_t StreamWord(const uint8_t* data, size_t len, size_t& j) {
  uint32_t t = 0;
  for (int i = 0; i < 4; i++, j++) {
    if (j >= len) j = 0;
    t = (t << 8) | data[j];
  }
  return t;
}

void ExpandState(Blowfish& c, const uint8_t* data, size_t dlen, const uint8_t* key, size_t klen) {
  size_t j = 0;
  for (int i = 0; i < 18; i++) c.P[i] ^= StreamWord(key, klen, j);
  j = 0;
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    l ^= StreamWord(data, dlen, j);
    r ^= StreamWord(data, dlen, j);
    c.Encipher(l, r);
    c.P[i] = l;
    c.P[i + 1] = r;
  }
  for (auto& s : c.S)
    for (int k = 0; k < 256; k += 2) {
      l ^= StreamWord(data, dlen, j);
      r ^= StreamWord(data, dlen, j);
      c.Encipher(l, r);
      s[k] = l;
      s[k + 1] = r;
    }
}

void Expand0State(Blowfish& c, const uint8_t* key, size_t klen) {
  size_t j = 0;
  for (int i = 0; i < 18; i++) c.P[i] ^= StreamWord(key, klen, j);
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    c.Encipher(l, r);
    c.P[i] = l;
    c.P[i + 1] = r;
  }
  for (auto& s : c.S)
    for (int k = 0; k < 256; k += 2) {
      c.Encipher(l, r);
      s[k] = l;
      s[k + 1] = r;
    }
}

constexpr size_t kBcryptWords = 8;
constexpr size_t kBcryptHashSize = kBcryptWords * 4;

void BcryptHash(const uint8_t* sha2pass, const uint8_t* sha2salt, uint8_t* out) {
  static const char kCipherText[] = "OxychromaticBlowfishSwatDynamite";
  Blowfish state;
  ExpandState(state, sha2salt, 64, sha2pass, 64);
  for (int i = 0; i < 64; i++) {
    Expand0State(state, sha2salt, 64);
    Expand0State(state, sha2pass, 64);
  }
  uint32_t cdata[kBcryptWords];
  size_t j = 0;
  for (auto& w : cdata) w = StreamWord(reinterpret_cast<const uint8_t*>(kCipherText), kBcryptHashSize, j);
  for (int i = 0; i < 64; i++)
    for (size_t k = 0; k < kBcryptWords; k += 2) state.Encipher(cdata[k], cdata[k + 1]);
  for (size_t i = 0; i < kBcryptWords; i++) {
    out[4 * i + 3] = uint8_t(cdata[i] >> 24);
    out[4 * i + 2] = uint8_t(cdata[i] >> 16);
    out[4 * i + 1] = uint8_t(cdata[i] >> 8);
    out[4 * i + 0] = uint8_t(cdata[i]);
  }
}

void Sha512Raw(const void* d, size_t n, uint8_t* out) {
  unsigned int len = 0;
  EVP_Digest(d, n, out, &len, EVP_sha512(), nullptr);
}

}  // namespace

Result<std::string> BcryptPbkdf(std::string_view pass, std::string_view salt, uint32_t rounds, size_t keylen) {
  if (rounds < 1 || keylen == 0 || keylen > kBcryptHashSize * kBcryptHashSize || salt.empty() || salt.size() > (1 << 20))
    return Error("bcrypt_pbkdf: bad parameters");
  const size_t stride = (keylen + kBcryptHashSize - 1) / kBcryptHashSize;
  const size_t amt = (keylen + stride - 1) / stride;
  std::string key(keylen, '\0');
  uint8_t sha2pass[64], sha2salt[64], out[kBcryptHashSize], tmpout[kBcryptHashSize];
  Sha512Raw(pass.data(), pass.size(), sha2pass);
  std::string countsalt(salt);
  countsalt.append(4, '\0');
  size_t remaining = keylen;
  for (uint32_t count = 1; remaining > 0; count++) {
    countsalt[salt.size() + 0] = char(count >> 24);
    countsalt[salt.size() + 1] = char(count >> 16);
    countsalt[salt.size() + 2] = char(count >> 8);
    countsalt[salt.size() + 3] = char(count);
    Sha512Raw(countsalt.data(), countsalt.size(), sha2salt);
    BcryptHash(sha2pass, sha2salt, tmpout);
    std::memcpy(out, tmpout, sizeof out);
    for (uint32_t i = 1; i < rounds; i++) {
      Sha512Raw(tmpout, sizeof tmpout, sha2salt);
      BcryptHash(sha2pass, sha2salt, tmpout);
      for (size_t j = 0; j < sizeof out; j++) out[j] ^= tmpout[j];
    }
    size_t n = std::min(amt, remaining);
    size_t i = 0;
    for (; i < n; i++) {
      size_t dest = i * stride + (count - 1);
      if (dest >= keylen) break;
      key[dest] = static_cast<char>(out[i]);
    }
    remaining -= i;
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(out, sizeof out);
  return key;
}

}  // namespace kx::ssh
