// JSON Web Encryption. Decrypts RSA-OAEP, RSA-OAEP-256 and
// ECDH-ES+A128KW/A192KW/A256KW key management with A128GCM, A192GCM, A256GCM,
// A128CBC-HS256, A192CBC-HS384 or A256CBC-HS512 content encryption, in the
// compact form and the JSON form (flattened, or general with one recipient).
// Encrypts with RSA-OAEP-256 or ECDH-ES+A*KW and A256GCM. RSA1_5, dir and
// none are refused.
//
// Tokens are outside input. Parsing refuses compression, any critical
// extension, IVs and tags of the wrong size and an ephemeral key off its
// curve, so nothing reaches a decryption that a well-formed token wouldn't.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/jose/jwk.h"

namespace kx::jose {

// Authentication failed: wrong key, or a changed token.
inline const Error kErrDecrypt = Error::Sentinel("JWE decryption failed");

class Jwe {
 public:
  // The encoded protected header as it travels; it is the AAD.
  const std::string& protected_b64() const { return protected_b64_; }
  // The joint header as JSON text (protected, then shared and per-recipient
  // unprotected members).
  const std::string& header_json() const { return header_json_; }
  const std::string& alg() const { return alg_; }
  const std::string& enc() const { return enc_; }
  const std::string& kid() const { return kid_; }
  const std::string& encrypted_key() const { return encrypted_key_; }
  const std::string& iv() const { return iv_; }
  const std::string& ciphertext() const { return ciphertext_; }
  const std::string& tag() const { return tag_; }

  // Five dot-separated parts; fails when the token carries unprotected
  // headers or AAD, which the compact form can't hold.
  Result<std::string> Compact() const;
  // {"protected","unprotected","header","encrypted_key","aad","iv","ciphertext","tag"},
  // the optional members only when present; a general-form token comes out flattened.
  std::string Flattened() const;

 private:
  friend Result<Jwe> Encrypt(std::string_view, const Jwk&, std::string_view, std::string_view);
  friend Result<Jwe> ParseCompact(std::string_view);
  friend Result<Jwe> ParseFlattened(std::string_view);
  friend Result<std::string> Decrypt(const Jwe&, const Jwk&);
  // Fills the header fields from the JSON texts and checks everything that
  // doesn't need the key.
  Result<void> Check();

  std::string protected_b64_;
  std::string unprotected_json_;  // shared unprotected header, flattened only
  std::string recipient_json_;    // per-recipient header, flattened only
  std::optional<std::string> aad_;
  std::string encrypted_key_, iv_, ciphertext_, tag_;

  std::string header_json_;
  std::string alg_, enc_, kid_;
  std::string epk_json_;  // ECDH-ES only
  std::string apu_, apv_;
};

// Encrypts to one recipient. `alg` empty takes the key's own alg. The key's
// kid, when set, goes into the protected header.
Result<Jwe> Encrypt(std::string_view plaintext, const Jwk& recipient, std::string_view alg = "",
                    std::string_view enc = "A256GCM");

Result<Jwe> ParseCompact(std::string_view token);
// The JSON form: flattened, or general with exactly one recipient. Without
// "protected" the header comes from the unprotected members alone.
Result<Jwe> ParseFlattened(std::string_view json);
// Either form: a token starting with "{" is the JSON form.
Result<Jwe> Parse(std::string_view token);

// Needs the private key matching the token's alg.
Result<std::string> Decrypt(const Jwe& jwe, const Jwk& key);

}  // namespace kx::jose
