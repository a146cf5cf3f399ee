/*
 * Creates an in-memory P-256 test CA and a server certificate it signs for the loopback names, and
 * can write both to a directory or read them back. MakeTestPKI makes two keys and the self-signed
 * CA, then uses the CA key to sign the server certificate, and returns all four as PEM.
 * EnsureTestPKI decides between loading and generating by whether ca.pem alone exists. The helpers
 * hold OpenSSL objects in unique_ptrs so every early return frees them.
 */
#include "pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/random.h"

namespace kx::standin {
namespace {

struct KeyDel { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertDel { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDel>;
using CertPtr = std::unique_ptr<X509, CertDel>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Written with no cipher, so the PEM private key is unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, size_t(n));
  BIO_free(b);
  return s;
}

std::string CertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, size_t(n));
  BIO_free(b);
  return s;
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate is needed here so that "keyid:always" can copy the CA's subject key
  // identifier into the server certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// A null issuer makes the certificate self-signed: the issuer name becomes its own subject, and it
// is signed with its own key.
CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr c(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions below require.
  X509_set_version(c.get(), 2);
  // Shifting right by one keeps the random serial within 63 bits, so it stays positive.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.get()), GlobalRand().Uint64() >> 1);
  // Validity starts one hour in the past and ends one year ahead, so a small clock difference does
  // not reject it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 365);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  if (ca) {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    // These names cover each loopback form that main.cc accepts for --listen.
    AddExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return c;
}

Result<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<void> WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) return Error("cannot write " + p.string());
  // Each file, keys included, is left readable and writable by the owner only.
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return Ok();
}

}  // namespace

Result<TestPKI> MakeTestPKI(const std::string& ca_name) {
  KeyPtr ca_key = NewKey(), srv_key = NewKey();
  if (!ca_key || !srv_key) return Error("test pki: key generation failed");
  CertPtr ca = MakeCert(ca_key.get(), ca_name, nullptr, nullptr, true);
  if (!ca) return Error("test pki: CA certificate failed");
  CertPtr srv = MakeCert(srv_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  if (!srv) return Error("test pki: server certificate failed");
  return TestPKI{CertPEM(ca.get()), KeyPEM(ca_key.get()), CertPEM(srv.get()), KeyPEM(srv_key.get())};
}

Result<TestPKI> EnsureTestPKI(const std::string& dir) {
  std::filesystem::path d(dir);
  std::error_code ec;
  // Only ca.pem is checked. If it exists but any of the other three files is missing, the read
  // fails and the error is returned, with nothing regenerated.
  if (std::filesystem::exists(d / "ca.pem", ec)) {
    TestPKI p;
    KX_ASSIGN_OR_RETURN(p.ca_cert, ReadFile(d / "ca.pem"));
    KX_ASSIGN_OR_RETURN(p.ca_key, ReadFile(d / "ca.key"));
    KX_ASSIGN_OR_RETURN(p.server_cert, ReadFile(d / "server.pem"));
    KX_ASSIGN_OR_RETURN(p.server_key, ReadFile(d / "server.key"));
    return p;
  }
  std::filesystem::create_directories(d, ec);
  if (ec) return Error("test pki: cannot make " + dir + ": " + ec.message());
  // A fresh set uses the default CA name.
  KX_ASSIGN_OR_RETURN(TestPKI p, MakeTestPKI());
  KX_TRY(WriteFile(d / "ca.pem", p.ca_cert));
  KX_TRY(WriteFile(d / "ca.key", p.ca_key));
  KX_TRY(WriteFile(d / "server.pem", p.server_cert));
  KX_TRY(WriteFile(d / "server.key", p.server_key));
  return p;
}

}  // namespace kx::standin
