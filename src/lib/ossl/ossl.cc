/*
 * Wraps OpenSSL keys and certificates in value types that share reference-counted handles. Copies
 * take a reference, moves hand the pointer over and leave the source empty, and destructors
 * release it. Helpers parse DER certificates, add X509v3 extensions and turn the thread's OpenSSL
 * error queue into an Error. SecretBytes owns a zeroed buffer that is cleansed on truncation, on
 * move assignment and on destruction.
 */
#include "lib/ossl/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kx::ossl {

Key::Key(const Key& o) : p_(o.p_) {
  if (p_) EVP_PKEY_up_ref(p_);
}
Key& Key::operator=(const Key& o) {
  if (this != &o) {
    // The new handle is referenced before the old one is freed, so two keys sharing one handle
    // never drop its last reference.
    if (o.p_) EVP_PKEY_up_ref(o.p_);
    EVP_PKEY_free(p_);
    p_ = o.p_;
  }
  return *this;
}
Key& Key::operator=(Key&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(p_);
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}
Key::~Key() { EVP_PKEY_free(p_); }

KeyType Key::type() const {
  if (!p_) return KeyType::kNone;
  switch (EVP_PKEY_get_base_id(p_)) {
    case EVP_PKEY_RSA: return KeyType::kRSA;
    case EVP_PKEY_EC: return KeyType::kEC;
    case EVP_PKEY_ED25519: return KeyType::kEd25519;
    default: return KeyType::kOther;
  }
}

int Key::bits() const { return p_ ? EVP_PKEY_get_bits(p_) : 0; }

bool Key::PublicEquals(const Key& o) const {
  // An empty key is never equal to anything; EVP_PKEY_eq signals a match with 1.
  return p_ && o.p_ && EVP_PKEY_eq(p_, o.p_) == 1;
}

Result<Key> Key::Public() const {
  if (!p_) return Error("no key");
  unsigned char* der = nullptr;
  // The key is round-tripped through DER public-key form so that the result has no private part.
  // d2i advances its pointer, hence the copy q, and der is freed whether or not decoding worked.
  int n = i2d_PUBKEY(p_, &der);
  if (n <= 0) return LastError("encode public key");
  const unsigned char* q = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &q, n);
  OPENSSL_free(der);
  if (!pub) return LastError("decode public key");
  return Key(pub);
}

Cert::Cert(const Cert& o) : p_(o.p_) {
  if (p_) X509_up_ref(p_);
}
Cert& Cert::operator=(const Cert& o) {
  if (this != &o) {
    if (o.p_) X509_up_ref(o.p_);
    X509_free(p_);
    p_ = o.p_;
  }
  return *this;
}
Cert& Cert::operator=(Cert&& o) noexcept {
  if (this != &o) {
    X509_free(p_);
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}
Cert::~Cert() { X509_free(p_); }

std::string Cert::Der() const {
  if (!p_) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(p_, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

Key Cert::PublicKey() const {
  if (!p_) return Key();
  // X509_get_pubkey returns a new reference, which the Key takes over.
  return Key(X509_get_pubkey(p_));
}

std::string Cert::Subject() const {
  if (!p_) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(p_), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The memory BIO's data is not null-terminated, so n bounds the copy, which is made before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

Result<Cert> ParseCertDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return LastError("x509: malformed certificate");
  // d2i_X509 consumes one certificate; leftover bytes are rejected and x is freed.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return Error("x509: trailing data");
  }
  return Cert(x);
}

Result<void> AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are given so that extensions such as key identifiers can be derived
  // from them; there is no config database to refer to.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return LastError("x509: extension");
  // -1 appends the extension; ext is freed on both paths.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return LastError("x509: add extension");
  return Ok();
}

Error LastError(std::string_view what) {
  // Takes the earliest queued error, then clears the rest so none leaks into a later call.
  unsigned long e = ERR_get_error();
  std::string msg;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg = buf;
  }
  ERR_clear_error();
  if (msg.empty()) return Error(std::string(what));
  return Error(msg).Wrap(what);
}

bool Equal(std::string_view a, std::string_view b) {
  // Lengths are compared first; CRYPTO_memcmp's timing does not depend on where the contents
  // differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

SecretBytes::SecretBytes(size_t capacity)
    : p_(capacity ? new unsigned char[capacity]() : nullptr), cap_(capacity), size_(capacity) {}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept : p_(o.p_), cap_(o.cap_), size_(o.size_) {
  o.p_ = nullptr;
  o.cap_ = o.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Wipe();
    p_ = o.p_;
    cap_ = o.cap_;
    size_ = o.size_;
    o.p_ = nullptr;
    o.cap_ = o.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Truncate(size_t n) {
  if (n >= size_) return;
  // Only the tail is cleansed: truncating 32 bytes to 16 cleanses bytes 16 to 31, and the capacity
  // stays the same.
  OPENSSL_cleanse(p_ + n, size_ - n);
  size_ = n;
}

void SecretBytes::Wipe() {
  if (p_) {
    // The whole capacity is cleansed, including bytes past size.
    OPENSSL_cleanse(p_, cap_);
    delete[] p_;
  }
  p_ = nullptr;
  cap_ = size_ = 0;
}

}  // namespace kx::ossl
