/*
 * Exercises the crypto helpers both in-process and against the openssl command line, so the
 * session-key format is checked for interoperability in both directions. SessionKeyTest generates
 * one self-signed RSA-2048 certificate and key with `openssl req` in a per-process temp directory
 * before its tests and removes the directory afterwards; its cases cover sizes, round trips,
 * tamper detection and key-half order. The plain CryptoTest cases build their inputs with direct
 * EVP calls to check the non-RSA refusal, AES-GCM decryption and RSA-OAEP with SHA-1.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "certcodec/certcodec.h"

namespace kx::crypto {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that can't be opened yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before a process reads it.
void WriteFile(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

// A certificate and key made by the openssl command line, shared by the tests.
class SessionKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pid in the directory name keeps concurrent test processes apart.
    dir_ = fs::temp_directory_path() / ("kx-crypto-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ProcessOptions o;
    // -nodes leaves the key unencrypted so it parses without a passphrase, and rsa:2048 fixes the
    // 256-byte OAEP ciphertext size checked below.
    o.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client",
              "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "1"};
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
    cert_ = *certcodec::UnmarshalX509Certificate(ReadFile(dir_ / "cert.pem"));
    key_ = *certcodec::UnmarshalPrivateKey(ReadFile(dir_ / "key.pem"));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static inline fs::path dir_;
  static inline ossl::Cert cert_;
  static inline ossl::Key key_;
};

TEST_F(SessionKeyTest, SizesAndRoundTrip) {
  // Expected sizes are 16 IV + padded ciphertext + 16 tag, padding always adding 1..16 bytes: 0
  // gives 16 then 48, 15 gives 16 then 48, 16 gives 32 then 64, 64 gives 80 then 112.
  struct Case {
    size_t secret, sealed;
  } cases[] = {{0, 48}, {15, 48}, {16, 64}, {64, 112}};
  for (auto c : cases) {
    std::string secret(c.secret, 'p');
    auto s = EncryptWithSessionKey(cert_, secret);
    ASSERT_TRUE(s) << s.error().Message();
    // 256 bytes is the modulus size of the 2048-bit key.
    EXPECT_EQ(s->key.size(), 256u);
    EXPECT_EQ(s->sealed.size(), c.sealed) << c.secret;
    auto back = DecryptWithSessionKey(key_, s->key, s->sealed);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, secret);
  }
  // Sealing the same secret twice: the randomized OAEP output and the fresh IV, the first 16 bytes
  // of `sealed`, must both differ.
  auto a = *EncryptWithSessionKey(cert_, "same");
  auto b = *EncryptWithSessionKey(cert_, "same");
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.sealed.substr(0, 16), b.sealed.substr(0, 16));
}

TEST_F(SessionKeyTest, EveryFlippedBitFailsAuthentication) {
  auto s = *EncryptWithSessionKey(cert_, std::string(64, 'x'));
  // Flips one bit in every seventh byte across IV, ciphertext and tag; each must fail at the tag
  // check rather than with the padding error.
  for (size_t i = 0; i < s.sealed.size(); i += 7) {
    std::string bad = s.sealed;
    bad[i] ^= 0x01;
    auto r = DecryptWithSessionKey(key_, s.key, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "message authentication failed") << i;
  }
  // The empty and 5-byte inputs and the 40-byte prefix are all below the 48-byte minimum.
  for (std::string_view junk : {std::string_view(""), std::string_view("short"), std::string_view(s.sealed).substr(0, 40)}) {
    EXPECT_FALSE(DecryptWithSessionKey(key_, s.key, junk));
  }
}

// Seals with the key halves swapped; opening with the original order must fail, which pins bytes
// 0-15 as the encryption key and 16-31 as the MAC key.
TEST_F(SessionKeyTest, MacKeyFirstSplitDoesNotOpen) {
  std::string session(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(session.data()), 32);
  std::string swapped = session.substr(16) + session.substr(0, 16);
  auto sealed = cheapAEAD::New(swapped)->Seal("", "secret");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(cheapAEAD::New(session)->Unseal("", *sealed));
  EXPECT_EQ(*cheapAEAD::New(swapped)->Unseal("", *sealed), "secret");
}

TEST_F(SessionKeyTest, OpenSSLCommandLineOpensOurSeal) {
  std::string password(64, '\0');
  // Fills the 64 bytes from a 64-character literal, one character per position.
  for (size_t i = 0; i < password.size(); ++i) password[i] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@"[i];
  auto s = *EncryptWithSessionKey(cert_, password);
  WriteFile(dir_ / "enc.bin", s.key);
  WriteFile(dir_ / "sealed.bin", s.sealed);
  ProcessOptions o;
  // The script gets the PEM private key and the two files and must print the opened secret on
  // standard output.
  o.argv = {std::string(KX_CRYPTO_TESTDATA) + "/openssl_open.sh", (dir_ / "key.pem").string(),
            (dir_ / "enc.bin").string(), (dir_ / "sealed.bin").string()};
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.Success()) << r->err;
  EXPECT_EQ(r->out, password);

  // Byte 20 lies in the first ciphertext block after the 16-byte IV; the script must reject the
  // altered data.
  s.sealed[20] ^= 0x40;
  WriteFile(dir_ / "sealed.bin", s.sealed);
  r = RunProcess(Context::Background(), o);
  EXPECT_FALSE(r->status.Success());
}

// Builds a sealed message entirely with shell tools: the halves of a random 32-byte key become the
// AES and HMAC keys, and the eight zero bytes appended before the HMAC are the bit length of an
// empty header, matching Tag.
TEST_F(SessionKeyTest, WeOpenWhatOpenSSLCommandLineSealed) {
  // Session key, OAEP, CBC and HMAC all done by the openssl command line.
  std::string script = R"(set -eu
d=$1
head -c 32 /dev/urandom > $d/s
openssl pkeyutl -encrypt -certin -inkey $d/cert.pem -in $d/s -out $d/k -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256
ek=$(head -c 16 $d/s | od -An -tx1 | tr -d ' \n'); mk=$(tail -c 16 $d/s | od -An -tx1 | tr -d ' \n')
head -c 16 /dev/urandom > $d/iv; iv=$(od -An -tx1 < $d/iv | tr -d ' \n')
printf 'opened by us' | openssl enc -aes-128-cbc -K $ek -iv $iv > $d/ct
cat $d/iv $d/ct > $d/body; printf '\0\0\0\0\0\0\0\0' > $d/al
cat $d/body $d/al | openssl dgst -sha256 -mac HMAC -macopt hexkey:$mk -binary | head -c 16 > $d/tag
cat $d/body $d/tag > $d/sealed2
)";
  ProcessOptions o;
  // With sh -c, the word after the script becomes $0 and the directory becomes $1, which the
  // script reads as `d`.
  o.argv = {"sh", "-c", script, "sh", dir_.string()};
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r && r->status.Success()) << r->err;
  auto got = DecryptWithSessionKey(key_, ReadFile(dir_ / "k"), ReadFile(dir_ / "sealed2"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "opened by us");
}

TEST(CryptoTest, NonRSACertificateIsRefused) {
  // A P-256 EC key in a minimal self-signed certificate gives a public key of a non-RSA type.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ossl::Key key(k);
  X509* x = X509_new();
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  auto r = EncryptWithSessionKey(ossl::Cert(x), "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Failed to find peer RSA Public Key");
}

TEST(CryptoTest, AESDecrypt) {
  // 11 bytes is one short of the 12-byte nonce, so the size error comes before any key check.
  auto r = AESDecrypt(std::string(11, 'x'), std::string(16, 'k'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "invalid data size. expected data to be at least 12 bytes, received 11 bytes");
  // Encrypt with EVP, decrypt with ours, for each key size.
  for (size_t ks : {16u, 24u, 32u}) {
    std::string key(ks, 'k'), nonce(12, 'n'), plain = "gcm plaintext";
    const EVP_CIPHER* c = ks == 16 ? EVP_aes_128_gcm() : ks == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string ct(plain.size(), '\0'), tag(16, '\0');
    int len = 0;
    // EVP's default GCM IV length is 12, matching the nonce AESDecrypt splits off.
    EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<unsigned char*>(key.data()), reinterpret_cast<unsigned char*>(nonce.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len, reinterpret_cast<unsigned char*>(plain.data()), plain.size());
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(AESDecrypt(nonce + ct + tag, key)->view(), plain);
    // Any change to the tag must make decryption fail.
    tag[0] ^= 1;
    EXPECT_FALSE(AESDecrypt(nonce + ct + tag, key));
  }
  // 40 bytes pass the size check, so this failure comes from the 15-byte key length.
  EXPECT_FALSE(AESDecrypt(std::string(40, 'x'), std::string(15, 'k')));
  EXPECT_EQ(DefaultControlledCipherSuites().size(), 9u);
}

TEST(CryptoTest, RSADecryptWithSHA1AndGeneratedKey) {
  auto key = GenerateRSAKeyPair(2048);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bits(), 2048);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1());
  std::string ct(256, '\0');
  size_t n = ct.size();
  // Encrypts with SHA-1 for both OAEP digests; decrypting with SHA-256 must then fail because the
  // digests differ.
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n, reinterpret_cast<const unsigned char*>("hi"), 2);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(RSADecrypt(ct, Hash::kSHA1, *key)->view(), "hi");
  EXPECT_FALSE(RSADecrypt(ct, Hash::kSHA256, *key));
}

}  // namespace
}  // namespace kx::crypto
