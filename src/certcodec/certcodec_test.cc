#include "certcodec/certcodec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/process.h"

#include <filesystem>
#include <fstream>
#include "crypto/crypto.h"

namespace kx::certcodec {
namespace {

ossl::Key Gen(const char* type, const char* param = nullptr) {
  if (std::string_view(type) == "RSA") return *crypto::GenerateRSAKeyPair(2048);
  return ossl::Key(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string PubDer(const ossl::Key& k) {
  unsigned char* d = nullptr;
  int n = i2d_PUBKEY(k.get(), &d);
  std::string s(reinterpret_cast<char*>(d), n);
  OPENSSL_free(d);
  return s;
}

ossl::Cert SelfSigned(const ossl::Key& k) {
  X509* x = X509_new();
  X509_set_pubkey(x, k.get());
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_sign(x, k.get(), k.type() == ossl::KeyType::kEd25519 ? nullptr : EVP_sha256());
  return ossl::Cert(x);
}

TEST(CertcodecTest, FingerprintAndSubjectKeyId) {
  EXPECT_EQ(BytesToFingerprint("\xab\x01"), "ab:01");
  EXPECT_EQ(BytesToFingerprint("\x0f"), "0f");
  EXPECT_EQ(BytesToFingerprint(""), "");
  for (auto k : {Gen("RSA"), Gen("EC", "P-256"), Gen("ED25519")}) {
    auto ski = ComputeSubjectKeyId(k);
    ASSERT_TRUE(ski);
    EXPECT_EQ(ski->size(), 20u);
  }
  // openssl's own subject key identifier of the certificates it makes is the
  // same SHA-1 over the key's bit string.
  for (const char* newkey : {"rsa:2048", "ec:-pkeyopt ec_paramgen_curve:P-256"}) {
    std::string algo = newkey;
    ProcessOptions o;
    o.argv = {"sh", "-c", "openssl req -x509 -nodes -subj /CN=x -keyout /dev/null -newkey " +
              (algo.starts_with("ec") ? std::string("ec -pkeyopt ec_paramgen_curve:P-256") : algo)};
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r && r->status.Success()) << r->err;
    ossl::Cert c = *UnmarshalX509Certificate(r->out);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(c.get());
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(*ComputeSubjectKeyId(c.PublicKey()),
              std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)));
  }
  ossl::Key rsa = Gen("RSA");
  EXPECT_NE(*ComputeSubjectKeyId(rsa), *ComputeSubjectKeyId(Gen("RSA")));
  ossl::Key x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  EXPECT_EQ(ComputeSubjectKeyId(x25519).error().Message(), "unsupported key type");
}

TEST(CertcodecTest, PrivateKeysRoundTrip) {
  for (auto k : {Gen("RSA"), Gen("EC", "P-256"), Gen("ED25519")}) {
    auto pem = MarshalPrivateKey(k);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto back = UnmarshalPrivateKey("junk before\n" + *pem);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->PublicEquals(k));
  }
  ossl::Key rsa = Gen("RSA");
  std::string pkcs1 = MarshalRSAPrivateKey(rsa);
  EXPECT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(UnmarshalRSAPrivateKey(pkcs1)->PublicEquals(rsa));
  EXPECT_EQ(UnmarshalRSAPrivateKey(*MarshalPrivateKey(Gen("ED25519"))).error().Message(),
            "key is not of type RSA");
}

TEST(CertcodecTest, PassphrasePEMOpensWithOpenSSL) {
  ossl::Key rsa = Gen("RSA");
  auto pem = MarshalRSAPrivateKeyWithPassphrase(rsa, "hunter2");
  ASSERT_TRUE(pem);
  EXPECT_NE(pem->find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  EXPECT_NE(pem->find("DEK-Info: AES-128-CBC,"), std::string::npos);
  ProcessOptions o;
  o.argv = {"openssl", "rsa", "-passin", "pass:hunter2", "-pubout"};
  auto r = RunProcess(Context::Background(), o, *pem);
  ASSERT_TRUE(r && r->status.Success()) << r->err;
  EXPECT_TRUE(UnmarshalRSAPublicKey(r->out)->PublicEquals(rsa));
  // Encrypted PKCS#1 is not readable without the passphrase.
  EXPECT_EQ(UnmarshalPrivateKey(*pem).error().Message(), "Could not parse PKCS1 private key");
}

TEST(CertcodecTest, ErrorTexts) {
  ossl::Key rsa = Gen("RSA");
  std::string cert = MarshalX509Certificate(SelfSigned(rsa));
  std::string key = *MarshalPrivateKey(rsa);
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"pub none", UnmarshalRSAPublicKey("nothing").error().Message(), "no PEM block found"},
      {"pub cert", UnmarshalRSAPublicKey(cert).error().Message(), "invalid PEM block type"},
      {"priv ec", UnmarshalPrivateKey(*GenPEM("abc", "EC PRIVATE KEY")).error().Message(),
       "Unrecognized PEM block type"},
      {"priv none", UnmarshalPrivateKey("").error().Message(), "no PEM block found"},
      {"pkcs8 junk", UnmarshalPrivateKey(*GenPEM("abc", "PRIVATE KEY")).error().Message(),
       "Could not parse PKCS8 private key"},
      {"pkcs1 junk", UnmarshalPrivateKey(*GenPEM("abc", "RSA PRIVATE KEY")).error().Message(),
       "Could not parse PKCS1 private key"},
      {"certs then key", UnmarshalX509Certificates(cert + key).error().Message(), "invalid PEM block type"},
      {"trailing blank", UnmarshalX509Certificates(cert + "\n").error().Message(), "no PEM block found"},
      {"ec pub", UnmarshalRSAPublicKey(*GenPEM(PubDer(Gen("EC", "P-256")), "PUBLIC KEY")).error().Message(),
       "invalid public key type"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CertcodecTest, CertificateLists) {
  ossl::Cert a = SelfSigned(Gen("EC", "P-256")), b = SelfSigned(Gen("ED25519"));
  auto both = UnmarshalX509Certificates(MarshalX509Certificate(a) + MarshalX509Certificate(b));
  ASSERT_TRUE(both) << both.error().Message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].Der(), a.Der());
  EXPECT_EQ((*both)[1].Der(), b.Der());
  EXPECT_TRUE(UnmarshalX509Certificates("")->empty());
  // What we write, openssl reads.
  ProcessOptions o;
  o.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256"};
  auto r = RunProcess(Context::Background(), o, MarshalX509Certificate(a));
  ASSERT_TRUE(r && r->status.Success()) << r->err;
}

TEST(CertcodecTest, SSHCertificatesAndKeysFromSshKeygen) {
  auto dir = std::filesystem::temp_directory_path() / ("kx-certcodec-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto run = [](std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
  };
  std::string ca = (dir / "ca").string(), user = (dir / "user").string();
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca});
  run({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "pw", "-f", user});
  run({"ssh-keygen", "-q", "-s", ca, "-I", "id", "-n", "alice", "-V", "+1h", user + ".pub"});
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto cert = UnmarshalSSHCertificate(read(user + "-cert.pub"));
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_TRUE(cert->IsCertificate());
  auto plain = UnmarshalSSHCertificate(read(user + ".pub"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "invalid certificate, got: ecdsa-sha2-nistp256");

  auto key = ParseRawPrivateKeyWithPassphrase(read(user), std::string_view("pw"));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(key->Public() == cert->Plain());
  EXPECT_TRUE(Is(ParseRawPrivateKeyWithPassphrase(read(user), std::string_view("no")).error(),
                 ssh::kErrIncorrectPassphrase));
  EXPECT_FALSE(ParseRawPrivateKeyWithPassphrase(read(user), std::nullopt));
  EXPECT_TRUE(ParseRawPrivateKeyWithPassphrase(read(ca), std::nullopt));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kx::certcodec
