#include "localkx/peersvc/peersvc.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/random.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"

namespace kx::localkx::peersvc {
namespace {

using json = nlohmann::ordered_json;

constexpr int kKeyBits = 2048;

Result<void> Empty(const char* key) { return Error(std::string("PeerInfo: .") + key + " is empty"); }

Result<void> AddSAN(X509* x, const std::vector<std::string>& names) {
  if (names.empty()) return Ok();
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  auto free_gens = [&] { sk_GENERAL_NAME_pop_free(gens, GENERAL_NAME_free); };
  for (const std::string& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str())) {
      GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, n.data(), static_cast<int>(n.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(gens, g);
  }
  int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  free_gens();
  if (ok != 1) return ossl::LastError("x509: subject alternative names");
  return Ok();
}

// Serial, validity, key id, usages and names; the CA flag stays off.
Result<void> Template(X509* x, const ossl::Key& pub, const std::vector<std::string>& names, SystemTime now) {
  X509_set_version(x, 2);
  uint8_t serial[16];
  KX_TRY(CryptoRand().TryFill(serial));
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x))) {
    BN_free(bn);
    return ossl::LastError("x509: serial");
  }
  BN_free(bn);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 60;
  if (!ASN1_TIME_set(X509_getm_notBefore(x), secs) || !ASN1_TIME_set(X509_getm_notAfter(x), secs + 87600LL * 3600)) {
    return ossl::LastError("x509: validity");
  }
  if (X509_set_pubkey(x, pub.get()) != 1) return ossl::LastError("x509: public key");
  KX_ASSIGN_OR_RETURN(std::string ski, certcodec::ComputeSubjectKeyId(pub));
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(ski.data()), static_cast<int>(ski.size()));
  int ok = X509_add1_ext_i2d(x, NID_subject_key_identifier, os, 0, X509V3_ADD_DEFAULT);
  ASN1_OCTET_STRING_free(os);
  if (ok != 1) return ossl::LastError("x509: subject key identifier");
  KX_TRY(ossl::AddExtension(x, x, NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign"));
  KX_TRY(ossl::AddExtension(x, x, NID_ext_key_usage, "serverAuth,clientAuth"));
  return AddSAN(x, names);
}

Result<void> SetName(X509_NAME* name, const char* org, const std::string& cn) {
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org), -1, -1, 0) !=
          1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1) {
    return ossl::LastError("x509: subject");
  }
  return Ok();
}

}  // namespace

Result<void> Info::Valid() const {
  if (Address.empty()) return Empty("address");
  if (CA.empty()) return Empty("ca");
  if (Certificate.empty()) return Empty("certificate");
  if (PrivateKey.empty()) return Empty("private_key");
  return Ok();
}

Result<void> BrokerInfo::Valid() const {
  if (ListenAddress.empty()) return Empty("listen_address");
  if (ListenCertificate.empty()) return Empty("listen_certificate");
  if (ListenPrivateKey.empty()) return Empty("listen_private_key");
  if (ListenClientCA.empty()) return Empty("listen_client_cas");
  if (ServerId.empty()) return Empty("server_id");
  return Info::Valid();
}

std::string BrokerInfo::ToJSON() const {
  json j;
  j["address"] = Address;
  j["ca"] = CA;
  j["certificate"] = Certificate;
  j["private_key"] = PrivateKey;
  j["server_id"] = ServerId;
  j["listen_address"] = ListenAddress;
  j["listen_certificate"] = ListenCertificate;
  j["listen_private_key"] = ListenPrivateKey;
  j["listen_client_cas"] = ListenClientCA;
  if (!ForwardRDP.empty()) j["forward_rdp"] = ForwardRDP;
  return DumpJSON(j);
}

Result<BrokerInfo> BrokerInfo::FromJSON(std::string_view text) {
  nlohmann::json j = ParseJSONOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return Error("PeerInfo: not a JSON object");
  BrokerInfo b;
  auto str = [&](const char* key, std::string& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Error(std::string("PeerInfo: .") + key + " is not a string");
    out = it->get<std::string>();
    return Ok();
  };
  KX_TRY(str("address", b.Address));
  KX_TRY(str("ca", b.CA));
  KX_TRY(str("certificate", b.Certificate));
  KX_TRY(str("private_key", b.PrivateKey));
  KX_TRY(str("server_id", b.ServerId));
  KX_TRY(str("listen_address", b.ListenAddress));
  KX_TRY(str("listen_certificate", b.ListenCertificate));
  KX_TRY(str("listen_private_key", b.ListenPrivateKey));
  KX_TRY(str("forward_rdp", b.ForwardRDP));
  if (auto it = j.find("listen_client_cas"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("PeerInfo: .listen_client_cas is not a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return Error("PeerInfo: .listen_client_cas holds a non-string");
      b.ListenClientCA.push_back(v.get<std::string>());
    }
  }
  return b;
}

Result<CA> CA::NewCAWithSAN(const std::vector<std::string>& names, Clock* clock) {
  CA ca;
  ca.clock_ = clock;
  KX_ASSIGN_OR_RETURN(ca.privateKey_, crypto::GenerateRSAKeyPair(kKeyBits));
  ossl::Cert cert(X509_new());
  X509* x = cert.get();
  KX_TRY(Template(x, ca.privateKey_, names, clock->Now()));
  KX_TRY(ossl::AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:1"));
  KX_TRY(SetName(X509_get_subject_name(x), "Kestrix Local Helper Connection", "kestrix-helper-ca"));
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) return ossl::LastError("x509: issuer");
  if (X509_sign(x, ca.privateKey_.get(), EVP_sha256()) <= 0) return ossl::LastError("x509: sign");
  KX_ASSIGN_OR_RETURN(ca.caCertBytes_, certcodec::GenPEM(cert.Der(), "CERTIFICATE"));
  KX_ASSIGN_OR_RETURN(ca.caCert_, certcodec::UnmarshalX509Certificate(ca.caCertBytes_));
  return ca;
}

Result<TLSServerConfig> CA::TLSConfig() const {
  auto pool = certcodec::UnmarshalX509Certificates(caCertBytes_);
  if (!pool || pool->empty()) return Error("Failed to parse client CA certificate: " + caCertBytes_);
  return TLSServerConfig{caCertBytes_, caCertBytes_, certcodec::MarshalRSAPrivateKey(privateKey_)};
}

Result<std::pair<std::string, std::string>> CA::ClientKeyPairWithExtensions(const std::string& common_name,
                                                                            const std::vector<Extension>& exts) const {
  KX_ASSIGN_OR_RETURN(ossl::Key key, crypto::GenerateRSAKeyPair(kKeyBits));
  ossl::Cert cert(X509_new());
  X509* x = cert.get();
  KX_TRY(Template(x, key, {"127.0.0.1", "localhost"}, clock_->Now()));
  KX_TRY(ossl::AddExtension(x, x, NID_basic_constraints, "critical,CA:FALSE"));
  KX_TRY(SetName(X509_get_subject_name(x), "Kestrix Local Helper CA", common_name));
  if (X509_set_issuer_name(x, X509_get_subject_name(caCert_.get())) != 1) return ossl::LastError("x509: issuer");
  KX_TRY(ossl::AddExtension(x, caCert_.get(), NID_authority_key_identifier, "keyid:always"));
  for (const Extension& e : exts) {
    ASN1_OBJECT* obj = OBJ_txt2obj(e.Oid.c_str(), 1);
    if (!obj) return Error("x509: bad extension identifier " + e.Oid);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(e.Value.data()), static_cast<int>(e.Value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.Critical ? 1 : 0, os);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(os);
    int ok = ext ? X509_add_ext(x, ext, -1) : 0;
    X509_EXTENSION_free(ext);
    if (ok != 1) return ossl::LastError("x509: extension " + e.Oid);
  }
  if (X509_sign(x, privateKey_.get(), EVP_sha256()) <= 0) return ossl::LastError("x509: sign");
  KX_ASSIGN_OR_RETURN(std::string cert_pem, certcodec::GenPEM(cert.Der(), "CERTIFICATE"));
  return std::pair<std::string, std::string>(certcodec::MarshalRSAPrivateKey(key), std::move(cert_pem));
}

}  // namespace kx::localkx::peersvc
