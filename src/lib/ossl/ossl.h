// Small owning handles over OpenSSL keys and certificates, so headers across
// the tree can pass them around without including OpenSSL's API.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::ossl {

enum class KeyType { kNone, kRSA, kEC, kEd25519, kOther };

// A reference-counted EVP_PKEY: copies share the key.
class Key {
 public:
  Key() = default;
  explicit Key(EVP_PKEY* owned) : p_(owned) {}
  Key(const Key& o);
  Key& operator=(const Key& o);
  Key(Key&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Key& operator=(Key&& o) noexcept;
  ~Key();

  EVP_PKEY* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  KeyType type() const;
  // Modulus size for RSA, curve size for EC, 256 for Ed25519.
  int bits() const;
  // True when both hold the same public key.
  bool PublicEquals(const Key& o) const;
  // The key without its private part.
  Result<Key> Public() const;

 private:
  EVP_PKEY* p_ = nullptr;
};

// A reference-counted X509 certificate.
class Cert {
 public:
  Cert() = default;
  explicit Cert(X509* owned) : p_(owned) {}
  Cert(const Cert& o);
  Cert& operator=(const Cert& o);
  Cert(Cert&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Cert& operator=(Cert&& o) noexcept;
  ~Cert();

  X509* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  std::string Der() const;
  Key PublicKey() const;
  // One-line subject name, e.g. "CN=host,O=org" (RFC 2253 order).
  std::string Subject() const;

 private:
  X509* p_ = nullptr;
};

// Parses DER; errors name the parser.
Result<Cert> ParseCertDer(std::string_view der);

// The OpenSSL error queue as text (and cleared); `what` comes first.
Error LastError(std::string_view what);

// Adds an extension written in OpenSSL's configuration syntax (e.g.
// "critical,CA:FALSE"); `issuer` resolves issuer-relative values such as
// "keyid:always".
Result<void> AddExtension(X509* cert, X509* issuer, int nid, const char* value);

// Constant-time comparison.
bool Equal(std::string_view a, std::string_view b);

// Overwrites with zeros in a way the compiler keeps.
void Cleanse(std::string& s);

// Key material or plaintext. The bytes are allocated once, never moved or
// copied, and the whole allocation is wiped when the buffer goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Room for `capacity` bytes, all of them in use until Truncate.
  explicit SecretBytes(size_t capacity);
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  unsigned char* data() { return p_; }
  const unsigned char* data() const { return p_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(p_), size_}; }
  // Keeps the first `n` bytes in use (n <= size()); the rest is wiped now.
  void Truncate(size_t n);
  // Wipes and frees the bytes now.
  void Wipe();

 private:
  unsigned char* p_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
};

}  // namespace kx::ossl
