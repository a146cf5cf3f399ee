// JSON Web Keys and key sets over OpenSSL keys: RSA, EC (P-256, P-384,
// P-521), OKP (Ed25519, Ed448, X25519, X448) and oct, with public and private
// members in unpadded base64url.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/ossl/ossl.h"

namespace kx::jose {

// Outside input that is not a well-formed JOSE object or key.
inline const Error kErrMalformed = Error::Sentinel("malformed JOSE input");
// Well-formed, but asks for something this library refuses to do.
inline const Error kErrUnsupported = Error::Sentinel("unsupported JOSE feature");

enum class KeyType { kRSA, kEC, kOKP, kOct };

std::string_view KeyTypeName(KeyType t);

class Jwk {
 public:
  // Parses one key from its JSON object text. Material is checked: EC points
  // must lie on their curve, members have their exact lengths.
  static Result<Jwk> Parse(std::string_view json);
  // Wraps an OpenSSL RSA, EC (named curve above) or OKP key.
  static Result<Jwk> FromKey(ossl::Key key);
  static Jwk FromSecret(std::string bytes);
  // "RSA" with a size in bits, "EC" with a curve ("P-256"), "OKP" with a
  // curve ("X25519"), "oct" with a size in bits.
  static Result<Jwk> Generate(std::string_view kty, std::string_view param);

  KeyType kty() const { return kty_; }
  // The curve for EC and OKP, empty otherwise.
  const std::string& crv() const { return crv_; }
  const std::string& kid() const { return kid_; }
  const std::string& alg() const { return alg_; }
  const std::string& use() const { return use_; }
  void set_kid(std::string v) { kid_ = std::move(v); }
  void set_alg(std::string v) { alg_ = std::move(v); }
  void set_use(std::string v) { use_ = std::move(v); }

  bool IsPrivate() const;
  const ossl::Key& key() const { return key_; }
  const std::string& secret() const { return secret_; }  // oct only

  // The key without private members (an oct key has none to drop).
  Result<Jwk> Public() const;
  // The JSON object text; private members only when asked for and present.
  // Members this library doesn't interpret ("x5c", "key_ops"...) are written
  // back as they were read.
  std::string ToJSON(bool include_private = false) const;

 private:
  KeyType kty_ = KeyType::kOct;
  std::string crv_, kid_, alg_, use_;
  ossl::Key key_;
  std::string secret_;
  std::map<std::string, std::string> extra_;  // member name -> JSON text
};

struct JwkSet {
  std::vector<Jwk> keys;

  // {"keys": [...]}; a key that doesn't parse fails the whole set.
  static Result<JwkSet> Parse(std::string_view json);
  std::string ToJSON(bool include_private = false) const;
};

}  // namespace kx::jose
