// Internal: the shared representation behind PublicKey and PrivateKey.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "lib/ssh/cert.h"
#include "lib/ssh/keys.h"

namespace kx::ssh::internal {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyData {
  std::string type;  // wire type name (certificate name for certificates)
  std::string blob;
  KeyKind kind = KeyKind::kEd25519;
  PkeyPtr pkey;  // null for security-key types
  std::shared_ptr<const Certificate> cert;

  static PublicKey Wrap(std::shared_ptr<const KeyData> d) {
    PublicKey k;
    k.d_ = std::move(d);
    return k;
  }
  static const KeyData* Of(const PublicKey& k) { return k.d_.get(); }
  static const KeyData* Of(const PrivateKey& k) { return k.d_.get(); }
  static PrivateKey MakePrivate(std::shared_ptr<const KeyData> priv, PublicKey pub) {
    PrivateKey k;
    k.d_ = std::move(priv);
    k.pub_ = std::move(pub);
    return k;
  }
};

// Reads the public fields of plain key type `type` from `r` and builds the key.
Result<std::shared_ptr<KeyData>> ReadPlainKey(std::string_view type, Reader& r);
bool IsCertType(std::string_view type);
std::string CertTypeFor(std::string_view plain_type);

}  // namespace kx::ssh::internal
