// The agent's small cryptographic helpers: a secret sealed to the RSA key of
// a certificate (session key + AES-128-CBC/HMAC-SHA-256), RSA-OAEP and
// AES-GCM decryption, RSA key generation. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/ossl/ossl.h"

namespace kx::crypto {

enum class Hash { kSHA1, kSHA256, kSHA384, kSHA512 };

Result<ossl::Key> GenerateRSAKeyPair(int bits);
// OAEP with `hash` for both the padding and MGF1, empty label.
Result<ossl::SecretBytes> RSADecrypt(std::string_view ciphertext, Hash hash, const ossl::Key& key);
// nonce(12) || ciphertext || tag(16), no additional data; the key length picks
// AES-128/192/256.
Result<ossl::SecretBytes> AESDecrypt(std::string_view data, std::string_view key);

struct SessionSealed {
  std::string key;     // RSA-OAEP(SHA-256) of the 32-byte session key
  std::string sealed;  // IV || AES-128-CBC(secret) || tag
};
Result<SessionSealed> EncryptWithSessionKey(const ossl::Cert& cert, std::string_view secret);
Result<std::string> DecryptWithSessionKey(const ossl::Key& key, std::string_view encrypted_key,
                                          std::string_view sealed);

// One AES-128-CBC + HMAC-SHA-256 (16-byte tag) cipher keyed with a 32-byte
// session key: bytes 0-15 encrypt, bytes 16-31 authenticate.
class cheapAEAD {
 public:
  static Result<cheapAEAD> New(std::string_view session_key);
  ~cheapAEAD();
  cheapAEAD(cheapAEAD&&) = default;
  cheapAEAD& operator=(cheapAEAD&&) = default;

  // header || IV || ciphertext || tag, the tag covering the header.
  Result<std::string> Seal(std::string_view header, std::string_view plaintext) const;
  Result<std::string> Unseal(std::string_view header, std::string_view sealed) const;

 private:
  cheapAEAD() = default;
  std::string enc_key_, mac_key_;
};

// TLS cipher-suite identifiers, in preference order.
std::vector<uint16_t> DefaultControlledCipherSuites();

}  // namespace kx::crypto
