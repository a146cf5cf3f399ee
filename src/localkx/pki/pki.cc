#include "localkx/pki/pki.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certcodec/certcodec.h"
#include "crypto/crypto.h"

namespace kx::localkx::pki {
namespace {

struct KeyNames {
  const char* key;
  const char* cert;
};

Result<KeyNames> Names(modes::GatherMode mode) {
  switch (mode) {
    case modes::GatherMode::kServer: return KeyNames{"broker_host_key", "broker_host_cert"};
    case modes::GatherMode::kGateway: return KeyNames{"gateway_host_key", "gateway_host_cert"};
    default: return Error("unsupported device gathering mode for ensuring host credentials exist");
  }
}

Result<ossl::Cert> SelfSigned(const ossl::Key& key, SystemTime now) {
  ossl::Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!ASN1_TIME_set(X509_getm_notBefore(x), secs - 24 * 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), secs + 3650LL * 24 * 3600)) {
    return ossl::LastError("x509: validity");
  }
  if (X509_set_pubkey(x, key.get()) != 1) return ossl::LastError("x509: public key");
  KX_TRY(ossl::AddExtension(x, x, NID_key_usage, "critical,keyEncipherment"));
  KX_TRY(ossl::AddExtension(x, x, NID_basic_constraints, "critical,CA:FALSE"));
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return ossl::LastError("x509: sign");
  return cert;
}

}  // namespace

Result<void> Loader::EnsureCredentials(modes::GatherMode mode) {
  KX_ASSIGN_OR_RETURN(KeyNames n, Names(mode));
  KX_ASSIGN_OR_RETURN(bool has_key, store_->IsSet(bucket_, n.key));
  KX_ASSIGN_OR_RETURN(bool has_cert, store_->IsSet(bucket_, n.cert));
  if (has_key && has_cert) return Ok();
  KX_ASSIGN_OR_RETURN(ossl::Key key, crypto::GenerateRSAKeyPair(serverKeySize));
  KX_ASSIGN_OR_RETURN(ossl::Cert cert, SelfSigned(key, clock_->Now()));
  std::string key_pem = certcodec::MarshalRSAPrivateKey(key);
  KX_TRY(store_->Set(bucket_, n.cert, certcodec::MarshalX509Certificate(cert)));
  Result<void> s = store_->Set(bucket_, n.key, key_pem);
  ossl::Cleanse(key_pem);
  return s;
}

Result<std::optional<CertKey>> Loader::LoadCredentials(modes::GatherMode mode) {
  KX_ASSIGN_OR_RETURN(KeyNames n, Names(mode));
  auto key = store_->Get(bucket_, n.key);
  if (!key) {
    if (Is(key.error(), localstore::ErrNoDBBucket)) return std::optional<CertKey>();
    return key.error();
  }
  if (key->empty()) return std::optional<CertKey>();
  KX_ASSIGN_OR_RETURN(std::string cert, store_->Get(bucket_, n.cert));
  if (cert.empty()) return Error("host cert is not set");
  return std::optional<CertKey>(CertKey{std::move(*key), std::move(cert)});
}

Loader New(std::shared_ptr<localstore::LocalStore> store, modes::GatherMode mode) {
  return Loader(std::move(store), mode == modes::GatherMode::kGateway ? "gateway_host_credentials"
                                                                      : "broker_host_credentials");
}

}  // namespace kx::localkx::pki
