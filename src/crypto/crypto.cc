/*
 * Implements the helpers over OpenSSL's EVP interface: RSA-OAEP with a chosen digest, AES-GCM
 * decryption, and a session-key scheme that seals a secret with AES-128-CBC plus a truncated
 * HMAC-SHA-256 under a random 32-byte key, which is itself RSA-OAEP-encrypted to a certificate's
 * public key. EncryptWithSessionKey draws the session key, encrypts it through OAEPEncrypt and
 * hands it to cheapAEAD::New, whose Seal does the CBC step and appends the Tag output.
 * DecryptWithSessionKey runs the same chain backwards through RSADecrypt and Unseal. Session key
 * copies are cleansed once the cipher holds its split halves, and cheapAEAD cleanses those halves
 * when destroyed.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "base/errorf.h"
#include "base/random.h"
#include "lib/log/logger.h"

namespace kx::crypto {
namespace {

// Attaches the structured fields to one error-level log entry; the session-key functions use it to
// log each failure before returning it.
void LogError(std::string_view msg, const log::Fields& fields) { log::WithFields(fields).Error(msg); }

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Maps the Hash enum to an OpenSSL digest; OAEPContext passes the same digest for both the OAEP
// hash and MGF1.
const EVP_MD* Md(Hash h) {
  switch (h) {
    case Hash::kSHA1: return EVP_sha1();
    case Hash::kSHA256: return EVP_sha256();
    case Hash::kSHA384: return EVP_sha384();
    case Hash::kSHA512: return EVP_sha512();
  }
  return EVP_sha256();
}

// An OAEP context for `key`, set up for encryption or decryption.
Result<CtxPtr> OAEPContext(bool encrypt, Hash hash, EVP_PKEY* key) {
  // The context is built on `key`; a null context is reported from OpenSSL's error queue.
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return ossl::LastError("rsa");
  // Init must come first, because the padding and digest setters act on a context already set up
  // for an encrypt or decrypt operation; the chain stops at the first step that fails.
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), Md(hash)) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(hash)) != 1) {
    return ossl::LastError("rsa: set up OAEP");
  }
  return ctx;
}

// Two-pass EVP call: the first pass with a null output only reports an upper bound in `n`, and the
// second writes the ciphertext and stores the real length, so the string is trimmed afterwards.
// For a 2048-bit key the result is 256 bytes.
Result<std::string> OAEPEncrypt(std::string_view in, Hash hash, EVP_PKEY* key) {
  KX_ASSIGN_OR_RETURN(CtxPtr ctx, OAEPContext(true, hash, key));
  auto* inp = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, inp, in.size()) != 1)
    return ossl::LastError("crypto/rsa: encryption error");
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, inp, in.size()) != 1)
    return ossl::LastError("crypto/rsa: encryption error");
  out.resize(n);
  return out;
}

// Builds the 16-byte tag: HMAC-SHA-256 keyed with `mac_key` over header, then body, then the
// header's length in bits as eight big-endian bytes, keeping the first half of the 32-byte digest.
// Unseal recomputes it over the received body, so both sides must feed identical bytes in
// identical order.
std::string Tag(const std::string& mac_key, std::string_view header, std::string_view body) {
  unsigned char md[32];
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(mac_key.data()), mac_key.size(), params);
  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(header.data()), header.size());
  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // Worked value: a 5-byte header gives 40 bits, so `al` is seven zero bytes then 0x28; an empty
  // header gives eight zero bytes, which is what the command-line test feeds to its HMAC.
  uint64_t bits = static_cast<uint64_t>(header.size()) * 8;
  unsigned char al[8];
  for (int i = 0; i < 8; ++i) al[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  EVP_MAC_update(ctx.get(), al, sizeof al);
  size_t out_len = 0;
  EVP_MAC_final(ctx.get(), md, &out_len, sizeof md);
  return std::string(reinterpret_cast<char*>(md), 16);
}

}  // namespace

Result<ossl::Key> GenerateRSAKeyPair(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!k) return ossl::LastError("generate RSA key");
  return ossl::Key(k);
}

// Mirrors OAEPEncrypt with the decrypt side of OAEPContext, writing into SecretBytes. Decryption
// fails when `hash` differs from the digest used to encrypt, since the OAEP padding check depends
// on it.
Result<ossl::SecretBytes> RSADecrypt(std::string_view ciphertext, Hash hash, const ossl::Key& key) {
  // Checked before building a context, so a non-RSA key gets a plain error rather than an OpenSSL
  // failure.
  if (key.type() != ossl::KeyType::kRSA) return Error("crypto/rsa: key is not RSA");
  KX_ASSIGN_OR_RETURN(CtxPtr ctx, OAEPContext(false, hash, key.get()));
  auto* inp = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, inp, ciphertext.size()) != 1)
    return ossl::LastError("crypto/rsa: decryption error");
  ossl::SecretBytes out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, inp, ciphertext.size()) != 1)
    return ossl::LastError("crypto/rsa: decryption error");
  // The first pass gave only an upper bound; the second stored the real plaintext length, e.g. 32
  // for a session key.
  out.Truncate(n);
  return out;
}

Result<ossl::SecretBytes> AESDecrypt(std::string_view data, std::string_view key) {
  constexpr size_t kNonce = 12, kTag = 16;
  // The order of checks decides the message: under 12 bytes gives the size error, then a bad key
  // length is reported, and only then does 12..27 bytes become an authentication failure.
  if (data.size() < kNonce) {
    return Errorf("invalid data size. expected data to be at least {} bytes, received {} bytes", kNonce, data.size());
  }
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_gcm()
                        : key.size() == 24 ? EVP_aes_192_gcm()
                        : key.size() == 32 ? EVP_aes_256_gcm()
                                           : nullptr;
  if (!c) return Errorf("crypto/aes: invalid key size {}", key.size());
  if (data.size() < kNonce + kTag) return Error("cipher: message authentication failed");
  std::string_view nonce = data.substr(0, kNonce);
  // Example: 40 bytes of input give the nonce at 0..11, 12 ciphertext bytes at 12..23 and the tag
  // at 24..39.
  std::string_view ct = data.substr(kNonce, data.size() - kNonce - kTag);
  std::string tag(data.substr(data.size() - kTag));
  CipherPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  ossl::SecretBytes out(ct.size());
  int len = 0, fin = 0;
  // GCM needs this order: choose the cipher, set the IV length before key and nonce are loaded,
  // decrypt, then hand over the expected tag so that DecryptFinal_ex can check it; Final fails on
  // a tag mismatch.
  bool ok = EVP_DecryptInit_ex(ctx.get(), c, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len,
                              reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  if (!ok) {
    // Its result is dropped, so every failure, whether a tag mismatch or a setup error, reaches
    // the caller as the same authentication message.
    ossl::LastError("");
    return Error("cipher: message authentication failed");
  }
  // GCM adds no padding, so on success len + fin equals the ciphertext length.
  out.Truncate(size_t(len + fin));
  return out;
}

// Any length other than 32 is refused, so both key halves are always exactly 16 bytes.
Result<cheapAEAD> cheapAEAD::New(std::string_view session_key) {
  if (session_key.size() != 32) return Error("cheapAEAD: key must be 32 bytes long");
  cheapAEAD a;
  a.enc_key_ = session_key.substr(0, 16);
  a.mac_key_ = session_key.substr(16, 16);
  return a;
}

cheapAEAD::~cheapAEAD() {
  ossl::Cleanse(enc_key_);
  ossl::Cleanse(mac_key_);
}

// A fresh random 16-byte IV per call makes two seals of the same plaintext differ. The output is
// header, IV, CBC ciphertext, then the tag over the header and the IV-plus-ciphertext body, so the
// MAC covers the encrypted bytes.
Result<std::string> cheapAEAD::Seal(std::string_view header, std::string_view plaintext) const {
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1) {
    return ossl::LastError("read random IV");
  }
  CipherPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Room for a full extra padding block; e.g. 16 plaintext bytes produce 32 ciphertext bytes, and
  // 0 bytes produce 16.
  std::string ct(plaintext.size() + 16, '\0');
  int len = 0, fin = 0;
  // EVP's default PKCS#7 padding always adds 1..16 bytes.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(enc_key_.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &fin) != 1) {
    return ossl::LastError("aes-cbc encrypt");
  }
  ct.resize(len + fin);
  std::string body = iv + ct;
  std::string out(header);
  out += body;
  out += Tag(mac_key_, header, body);
  return out;
}

Result<std::string> cheapAEAD::Unseal(std::string_view header, std::string_view sealed) const {
  // A minimal message is IV 16 + one block 16 + tag 16 = 48 bytes, and IV plus tag take 32, so the
  // rest must be whole blocks; e.g. 64 passes with two ciphertext blocks while 50 fails.
  if (sealed.size() < 48 || (sealed.size() - 32) % 16 != 0) return Error("message authentication failed");
  std::string_view body = sealed.substr(0, sealed.size() - 16);
  std::string_view tag = sealed.substr(sealed.size() - 16);
  // The tag is checked before any decryption, so a changed IV, ciphertext or tag is reported with
  // this message and never reaches the padding check; the comparison goes through ossl::Equal
  // rather than ==.
  if (!ossl::Equal(Tag(mac_key_, header, body), tag)) return Error("message authentication failed");
  std::string_view iv = body.substr(0, 16), ct = body.substr(16);
  CipherPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The output buffer has one spare block beyond the ciphertext for EVP's decrypt routines.
  std::string out(ct.size() + 16, '\0');
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(enc_key_.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    // Reached only when the tag matched but the padding is bad; the partly decrypted bytes are
    // cleansed before the distinct padding error is returned.
    ossl::Cleanse(out);
    ossl::LastError("");
    return Error("invalid padding");
  }
  out.resize(len + fin);
  return out;
}

// Only RSA public keys are accepted. A random 32-byte session key is OAEP-encrypted with SHA-256
// into `key`, then used through cheapAEAD to seal `secret` with an empty header into `sealed`.
Result<SessionSealed> EncryptWithSessionKey(const ossl::Cert& cert, std::string_view secret) {
  ossl::Key pub = cert.PublicKey();
  if (pub.type() != ossl::KeyType::kRSA) {
    // Names the key algorithm only for the log entry; the returned error text stays fixed.
    const char* alg = pub.type() == ossl::KeyType::kEC ? "ECDSA"
                      : pub.type() == ossl::KeyType::kEd25519 ? "Ed25519" : "Unknown";
    LogError("Failed to get peer RSA Public Key",
                    {{"Subject", cert.Subject()}, {"PublicKeyAlgorithm", alg}});
    return Error("Failed to find peer RSA Public Key");
  }
  // Drawn fresh per call, so sealing the same secret twice gives different `key` and `sealed`
  // values.
  std::string session(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(session.data()), 32) != 1) {
    Error e = ossl::LastError("read random session key");
    LogError("Failed to read random session key", {{"error", e.Message()}});
    return e;
  }
  SessionSealed out;
  auto enc = OAEPEncrypt(session, Hash::kSHA256, pub.get());
  if (!enc) {
    // The session key is cleansed on this failure path too, not only after the cipher is built.
    ossl::Cleanse(session);
    LogError("Failed to encrypt session key with RSA-OAEP", {{"error", enc.error().Message()}});
    return enc.error();
  }
  out.key = std::move(*enc);
  auto aead = cheapAEAD::New(session);
  ossl::Cleanse(session);
  if (!aead) {
    LogError("Failed to construct session cipher", {{"error", aead.error().Message()}});
    return aead.error();
  }
  // With an empty header, Seal's output starts directly with the IV, the layout Unseal expects
  // here.
  auto sealed = aead->Seal("", secret);
  if (!sealed) {
    LogError("Failed to seal secret", {{"error", sealed.error().Message()}});
    return sealed.error();
  }
  out.sealed = std::move(*sealed);
  return out;
}

// Reverses EncryptWithSessionKey: RSA-OAEP with SHA-256 recovers the session key, the cipher is
// built from it, and the secret is unsealed with the same empty header. A recovered key of the
// wrong length fails in cheapAEAD::New.
Result<std::string> DecryptWithSessionKey(const ossl::Key& key, std::string_view encrypted_key,
                                          std::string_view sealed) {
  auto session = RSADecrypt(encrypted_key, Hash::kSHA256, key);
  if (!session) {
    LogError("Failed to decrypt session key with RSA-OAEP", {{"error", session.error().Message()}});
    return session.error();
  }
  auto aead = cheapAEAD::New(session->view());
  // The decrypted session key is wiped as soon as the cipher has copied its halves.
  session->Wipe();
  if (!aead) {
    LogError("Failed to construct session cipher", {{"error", aead.error().Message()}});
    return aead.error();
  }
  auto plain = aead->Unseal("", sealed);
  if (!plain) {
    LogError("Failed to unseal secret", {{"error", plain.error().Message()}});
    return plain.error();
  }
  return plain;
}

// Returns a fresh vector of nine fixed identifiers on each call.
std::vector<uint16_t> DefaultControlledCipherSuites() {
  return {0x1301, 0x1302, 0x1303, 0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
}

}  // namespace kx::crypto
