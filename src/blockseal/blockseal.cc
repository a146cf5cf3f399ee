/*
 * Reads and writes the signed block format. Parse checks the lengths in field order and slices the
 * block into views without copying. Verify checks the Ed25519 signature over every byte before the
 * last 64. Seal writes the fields in the same order and appends a signature over them. The views
 * borrow the caller's bytes, so a Parsed must not outlive the block it came from.
 */
#include "blockseal/blockseal.h"

#include <openssl/evp.h>

#include "base/openssl_ptr.h"

namespace kx::blockseal {

const Error kErrInvalidSignature = Error::Sentinel("blockseal: invalid signature");

namespace {

uint16_t U16(std::string_view b, size_t at) {
  // Little-endian: the bytes 0x07 0x00 give 7.
  return uint16_t(uint8_t(b[at]) | uint16_t(uint8_t(b[at + 1])) << 8);
}

uint32_t U32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Reads from the highest byte down, so the bytes 05 04 03 02 give 0x02030405, the order PutU32
  // writes.
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<Parsed> Parse(std::string_view block) {
  const size_t l = block.size();
  if (l < 66) return Error("blockseal.Parse: short data");
  if (block.substr(0, 2) != "S2") return Error("blockseal.Parse: invalid block header");
  // K comes from the block and can be up to 65535. Each check below names the first field that K
  // bytes of key id leave no room for: K = 61 in 66 bytes passes k + 4 = 65 but fails k + 6 = 67,
  // the period.
  const size_t k = U16(block, 2);
  if (l < k + 4) return Error("blockseal.Parse: short read on KeyID data");
  if (l < k + 6) return Error("blockseal.Parse: short read on PeriodIncrement");
  if (l < k + 10) return Error("blockseal.Parse: short read on Block Counter");
  // kMinBlockSize covers every fixed field, so once this passes the payload length l - K - 74
  // can't go below zero.
  if (l < k + kMinBlockSize) return Error("blockseal.Parse: short read on Signature");
  Parsed p;
  p.raw = block;
  p.KeyID = block.substr(4, k);
  p.PeriodIncrement = U16(block, 4 + k);
  p.Counter = U32(block, 6 + k);
  // The payload is whatever lies between the counter, ending at 10 + K, and the 64-byte signature.
  p.Data = block.substr(10 + k, l - k - kMinBlockSize);
  p.Signature = block.substr(l - kSignatureSize);
  return p;
}

Result<void> Parsed::Verify(std::string_view public_key) const {
  if (public_key.size() != kPublicKeySize) return Error("blockseal: public key must be 32 bytes");
  // The 32 bytes are loaded as a raw key. With no digest set, DigestVerifyInit gives the one-shot
  // verify that Ed25519 needs.
  OsslPtr<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), public_key.size()));
  OsslPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error("blockseal: could not load the public key");
  }
  // Taken from raw rather than rebuilt from the fields, so it covers exactly the bytes Seal
  // signed.
  const std::string_view signed_part = raw.substr(0, raw.size() - kSignatureSize);
  // Any mismatch, a changed header byte included, returns the sentinel, so callers can tell a bad
  // block from a key that failed to load.
  if (EVP_DigestVerify(md.get(), U(Signature), Signature.size(), U(signed_part), signed_part.size()) != 1) {
    return kErrInvalidSignature;
  }
  return Ok();
}

Result<std::string> Seal(std::string_view key_id, uint16_t period_increment, uint32_t counter,
                         std::string_view payload, std::string_view private_key) {
  // The length has to fit the u16 field.
  if (key_id.size() > 0xffff) return Error("blockseal: key id longer than 65535 bytes");
  OsslPtr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(private_key), private_key.size()));
  OsslPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error("blockseal: could not load the private key");
  }
  std::string out = "S2";
  out.reserve(key_id.size() + payload.size() + kMinBlockSize);
  PutU16(out, uint16_t(key_id.size()));
  out.append(key_id);
  PutU16(out, period_increment);
  PutU32(out, counter);
  out.append(payload);
  const size_t n = out.size();
  // Room for the signature is added after the n signed bytes and filled in place.
  out.resize(n + kSignatureSize);
  size_t sig_len = kSignatureSize;
  // Ed25519 signs the n bytes in one call; any length other than 64 counts as a failure.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data() + n), &sig_len, U(out), n) != 1 ||
      sig_len != kSignatureSize) {
    return Error("blockseal: signing failed");
  }
  return out;
}

}  // namespace kx::blockseal
