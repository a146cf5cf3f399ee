/*
 * Seals a payload under a fresh 32-byte data key with AES-256-GCM, then hands that data key to a
 * Kms. RSAKms makes a fresh wrapping key, seals it with RSA-OAEP, and seals the data key under it
 * with the same envelope. SingleKMSProvider packs both layers into one pb.EncryptedData, filing
 * the key record under its Kms's KeyID, and reverses the path on Decrypt. Every layer is bound to
 * the same EncryptionContext, which always has "id" set to the message id. The context is the GCM
 * additional data and the OAEP label, so changing the id breaks every layer.
 */
#include "keyenvelope/keyenvelope.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/err.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/openssl_ptr.h"
#include "base/random.h"
#include "certcodec/certcodec.h"
#include "keyenvelope/pb.pb.h"

namespace kx::keyenvelope {

namespace {

// Byte sizes of the GCM nonce, the GCM tag and an AES-256 key.
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;

Error OsslError(std::string_view what) { return ossl::LastError(what); }

// `ec` with "id" -> id, replacing any entry of that key.
EncryptionContext WithID(const EncryptionContext& ec, const std::string& id) {
  EncryptionContext out = ec;
  out.values["id"] = id;
  return out;
}

// Falls back to the decimal number for unknown types, so 3 prints as "3" in error texts.
std::string EnvelopeName(int type) {
  if (pb::EnvelopeType_IsValid(type)) return pb::EnvelopeType_Name(static_cast<pb::EnvelopeType>(type));
  return std::to_string(type);
}

// SHA-1 over the PKCS#1 RSA public key, or the raw Ed25519 key.
Result<std::string> PublicKeyDigest(const ossl::Key& key) {
  if (key.type() != ossl::KeyType::kRSA && key.type() != ossl::KeyType::kEd25519) {
    return Error("unsupported key type");
  }
  KX_ASSIGN_OR_RETURN(std::string digest, certcodec::ComputeSubjectKeyId(key));
  return certcodec::BytesToFingerprint(digest);
}

// Uses SHA-256 for both the OAEP hash and MGF1, and the additional-data JSON as the label. The
// same label must be given to decrypt what was encrypted.
Result<std::string> RsaOaep(const ossl::Key& key, bool encrypt, std::string_view in, const std::string& label) {
  OsslPtr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!c) return OsslError("rsa-oaep");
  if ((encrypt ? EVP_PKEY_encrypt_init(c.get()) : EVP_PKEY_decrypt_init(c.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), EVP_sha256()) != 1) {
    return OsslError("rsa-oaep");
  }
  // An empty label is simply not set.
  if (!label.empty()) {
    // OpenSSL takes ownership of the label buffer.
    auto* l = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
    if (!l || EVP_PKEY_CTX_set0_rsa_oaep_label(c.get(), l, int(label.size())) != 1) {
      // The label is freed here only when OpenSSL did not accept it.
      OPENSSL_free(l);
      return OsslError("rsa-oaep");
    }
  }
  auto run = [&](unsigned char* out, size_t* n) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    return encrypt ? EVP_PKEY_encrypt(c.get(), out, n, p, in.size()) : EVP_PKEY_decrypt(c.get(), out, n, p, in.size());
  };
  // The first call with a null buffer only reports an upper bound on the output size. The second
  // call writes the output and sets n to the real length, which for decryption is shorter than the
  // bound, hence the resize.
  size_t n = 0;
  if (run(nullptr, &n) != 1) return OsslError(encrypt ? "rsa-oaep: encryption" : "rsa-oaep: decryption error");
  std::string out(n, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    return OsslError(encrypt ? "rsa-oaep: encryption" : "rsa-oaep: decryption error");
  }
  out.resize(n);
  return out;
}

class RSAKms final : public Kms {
 public:
  RSAKms(ossl::Key priv, ossl::Key pub) : privateKey_(std::move(priv)), publicKey_(std::move(pub)) {}

  // Without a private key the report stops after the public key line. Otherwise both keys' digests
  // must match, which holds only when the private key belongs to that public key.
  Result<std::string> Check(const Context&) const override {
    std::string report = fmt::format("Public Key: {}\n", KeyID());
    if (!privateKey_) return report + "Private Key: not configured\n";
    KX_ASSIGN_OR_RETURN(std::string pub_id, PublicKeyDigest(publicKey_));
    KX_ASSIGN_OR_RETURN(std::string priv_id, PublicKeyDigest(privateKey_));
    if (pub_id != priv_id) return Error("public/private key mismatch");
    return report + fmt::format("Private Key: {}\n", priv_id);
  }

  // Unwraps the wrapping key with RSA-OAEP using the context as the label, then opens the data key
  // under it with env.
  Result<std::string> Decrypt(const Context&, const Envelope& env, std::string_view sealed_wrapping_key,
                              std::string_view sealed_data_key, const EncryptionContext& ec) const override {
    if (!privateKey_) return NoPrivateKeyConfiguredErr;
    KX_ASSIGN_OR_RETURN(std::string wrapping, RsaOaep(privateKey_, false, sealed_wrapping_key, ec.AdditionalData()));
    return env.Decrypt(wrapping, sealed_data_key, ec);
  }

  // Each call makes a new wrapping key with env.GenerateKey. Only publicKey_ is used, so a
  // seal-only instance can encrypt.
  Result<SealedKey> Encrypt(const Context&, const Envelope& env, std::string_view data_key,
                            const EncryptionContext& ec) const override {
    KX_ASSIGN_OR_RETURN(std::string wrapping, env.GenerateKey());
    SealedKey out;
    KX_ASSIGN_OR_RETURN(out.wrapping_key, RsaOaep(publicKey_, true, wrapping, ec.AdditionalData()));
    KX_ASSIGN_OR_RETURN(out.data_key, env.Encrypt(wrapping, data_key, ec));
    return out;
  }

  // An empty string if the digest fails; a provider built on such a Kms then has an empty provider
  // id.
  std::string KeyID() const override {
    auto id = PublicKeyDigest(publicKey_);
    return id ? *id + "::v1" : std::string();
  }

 private:
  ossl::Key privateKey_;
  ossl::Key publicKey_;
};

class SingleKMSProvider final : public KmsProvider {
 public:
  // The provider id is read once here. The clock is held by reference and must outlive the
  // provider.
  SingleKMSProvider(std::shared_ptr<const Kms> kms, Clock& clock)
      : providerId_(kms->KeyID()), provider_(std::move(kms)), defaultEnvelope_(std::make_shared<AES256GCMEnvelope>()),
        clock_(clock) {}

  // Looks up only the record filed under this provider's own id and fails if the message has none.
  Result<std::string> Decrypt(const Context& ctx, const pb::EncryptedData& data,
                              const EncryptionContext& ec) const override {
    auto it = data.encrypted_data_keys().find(providerId_);
    if (it == data.encrypted_data_keys().end()) {
      return Error(fmt::format("kmsprovider: providerId {} doesn't match envelope", providerId_));
    }
    return SingleDecrypt(ctx, it->second, data, ec);
  }

  std::map<std::string, std::shared_ptr<const Kms>> Decryptors() const override { return {{providerId_, provider_}}; }
  std::map<std::string, std::shared_ptr<const Kms>> Encryptors() const override { return {{providerId_, provider_}}; }

  Result<std::unique_ptr<pb::EncryptedData>> Encrypt(const Context& ctx, const std::string& id,
                                                     std::string_view payload,
                                                     const EncryptionContext& ec_in) const override {
    if (id.empty()) return Error("kmsprovider: id is required");
    EncryptionContext ec = WithID(ec_in, id);
    // One timestamp, in whole seconds since the epoch, is used for both created_at fields.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // The payload is sealed before the data key is wrapped. Both layers use ec, which already
    // holds the id.
    KX_ASSIGN_OR_RETURN(std::string data_key, defaultEnvelope_->GenerateKey());
    KX_ASSIGN_OR_RETURN(std::string sealed, defaultEnvelope_->Encrypt(data_key, payload, ec));
    KX_ASSIGN_OR_RETURN(SealedKey key, provider_->Encrypt(ctx, *defaultEnvelope_, data_key, ec));
    auto out = std::make_unique<pb::EncryptedData>();
    out->set_id(id);
    out->set_created_at(now);
    out->set_encrypted_data(std::move(sealed));
    out->set_envelope_type(static_cast<pb::EnvelopeType>(defaultEnvelope_->Type()));
    pb::EncryptedDataKey& k = (*out->mutable_encrypted_data_keys())[providerId_];
    k.set_provider_id(providerId_);
    k.set_created_at(now);
    k.set_envelope_type(static_cast<pb::EnvelopeType>(defaultEnvelope_->Type()));
    k.set_encrypted_data_key(std::move(key.wrapping_key));
    k.set_encrypted_data(std::move(key.data_key));
    return out;
  }

  // Checks the message's envelope type first, then that the record belongs to this provider, then
  // the record's envelope type, before any key is touched. The context gets data.id(), so a
  // message whose id was changed fails when the wrapping key is unwrapped.
  Result<std::string> SingleDecrypt(const Context& ctx, const pb::EncryptedDataKey& key, const pb::EncryptedData& data,
                                    const EncryptionContext& ec_in) const override {
    EncryptionContext ec = WithID(ec_in, data.id());
    auto data_env = GetEnvelope(data.envelope_type());
    if (!data_env) return Error(fmt::format("multikms: unsupported envelope type {}", EnvelopeName(data.envelope_type())));
    if (key.provider_id() != providerId_) {
      return Error(fmt::format("kmsprovider: provider id {} doesn't match {}", providerId_, key.provider_id()));
    }
    auto key_env = GetEnvelope(key.envelope_type());
    if (!key_env) return Error(fmt::format("multikms: unsupported envelope type {}", EnvelopeName(key.envelope_type())));
    KX_ASSIGN_OR_RETURN(std::string data_key,
                        provider_->Decrypt(ctx, **key_env, key.encrypted_data_key(), key.encrypted_data(), ec));
    return (*data_env)->Decrypt(data_key, data.encrypted_data(), ec);
  }

 private:
  std::string providerId_;
  std::shared_ptr<const Kms> provider_;
  std::shared_ptr<const Envelope> defaultEnvelope_;
  Clock& clock_;
};

}  // namespace

std::string EncryptionContext::AdditionalData() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : values) {  // std::map: byte order
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    if (v) {
      AppendJSONString(out, *v);
    } else {
      out += "null";
    }
  }
  return out + "}";
}

// Output is nonce, then ciphertext, then tag. A fresh random nonce per call makes two seals of the
// same value differ. An empty value gives 12 + 0 + 16 = 28 bytes.
Result<std::string> AES256GCMEnvelope::Encrypt(std::string_view key, std::string_view value,
                                               const EncryptionContext& ctx) const {
  if (key.size() != kKey) return Error("aes256gcmenvelope: invalid key size");
  std::string nonce = CryptoRand().Bytes(kNonce);
  const std::string aad = ctx.AdditionalData();
  OsslPtr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  out.resize(kNonce + value.size() + kTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // The additional data goes in through an update with a null output buffer. The ciphertext starts
  // right after the nonce, and the tag is written at offset 12 plus the value length.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), o + kNonce, &n, reinterpret_cast<const unsigned char*>(value.data()),
                        int(value.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + kNonce + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), o + kNonce + value.size()) != 1) {
    return OsslError("aes256gcmenvelope: seal");
  }
  return out;
}

Result<std::string> AES256GCMEnvelope::Decrypt(std::string_view key, std::string_view sealed,
                                               const EncryptionContext& ctx) const {
  if (key.size() != kKey) return Error("aes256gcmenvelope: invalid key size");
  // Fewer than 12 bytes gets its own message. From 12 to 27 bytes there is no room for a tag, so
  // it is reported as an authentication failure.
  if (sealed.size() < kNonce) return Error("aes256gcmenvelope: ciphertext too short");
  if (sealed.size() < kNonce + kTag) return Error("cipher: message authentication failed");
  const std::string aad = ctx.AdditionalData();
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  // For example, 35 sealed bytes leave 35 - 12 - 16 = 7 bytes of ciphertext.
  const size_t n_ct = sealed.size() - kNonce - kTag;
  std::string out(n_ct, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(kNonce + n_ct));
  OsslPtr<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), s) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), o, &n, s + kNonce, int(n_ct)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), o + n, &n) != 1) {
    // Every failure clears the OpenSSL error queue and is reported the same way. A wrong key, a
    // wrong context and altered bytes are therefore indistinguishable.
    ERR_clear_error();
    return Error("cipher: message authentication failed");
  }
  return out;
}

Result<std::string> AES256GCMEnvelope::GenerateKey() const { return CryptoRand().Bytes(kKey); }

// Only AES256_GCM_V1 (0) is known, and each call returns a new envelope object.
Result<std::shared_ptr<const Envelope>> GetEnvelope(int type) {
  if (type == int(EnvelopeType::AES256_GCM_V1)) return std::shared_ptr<const Envelope>(std::make_shared<AES256GCMEnvelope>());
  return Error(fmt::format("invalid envelope type: {}", EnvelopeName(type)));
}

Result<std::string> KeyIdentifier(const ossl::Key& key) { return PublicKeyDigest(key); }

// The private key may be empty, giving a Kms that can seal but not open.
Result<std::shared_ptr<const Kms>> MakeDirectRSAKMS(ossl::Key private_key, ossl::Key public_key) {
  if (!public_key) return Error("rsakms: pubkey is required");
  return std::shared_ptr<const Kms>(std::make_shared<RSAKms>(std::move(private_key), std::move(public_key)));
}

// Performs no checks of its own and always returns a provider.
Result<std::shared_ptr<const KmsProvider>> MakeKmsProvider(std::shared_ptr<const Kms> kms, Clock& clock) {
  return std::shared_ptr<const KmsProvider>(std::make_shared<SingleKMSProvider>(std::move(kms), clock));
}

}  // namespace kx::keyenvelope
