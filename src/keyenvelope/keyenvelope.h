// Envelope encryption: a payload sealed under a fresh AES-256-GCM data key,
// the data key sealed for an RSA key-encryption provider, both in one
// pb.EncryptedData. Every layer binds the same encryption context, which
// always holds the message id, so a sealed value can't move to another id.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lib/ossl/ossl.h"

namespace pb {
class EncryptedData;
class EncryptedDataKey;
}  // namespace pb

namespace kx::keyenvelope {

inline const Error NoPrivateKeyConfiguredErr = Error::Sentinel("no private key configured");

// Numbers of pb.EnvelopeType.
enum class EnvelopeType : int { AES256_GCM_V1 = 0 };

// Text keys to texts; a value may be absent (written as null).
struct EncryptionContext {
  std::map<std::string, std::optional<std::string>> values;
  // Compact JSON, keys in byte order, <, > and & (and U+2028/9) escaped.
  std::string AdditionalData() const;
};

class Envelope {
 public:
  virtual ~Envelope() = default;
  virtual Result<std::string> Decrypt(std::string_view key, std::string_view sealed,
                                      const EncryptionContext& ctx) const = 0;
  virtual Result<std::string> Encrypt(std::string_view key, std::string_view value,
                                      const EncryptionContext& ctx) const = 0;
  virtual Result<std::string> GenerateKey() const = 0;
  virtual int KeySize() const = 0;
  virtual EnvelopeType Type() const = 0;
};

// Nonce (12) || ciphertext || tag (16), 32-byte keys.
class AES256GCMEnvelope final : public Envelope {
 public:
  Result<std::string> Decrypt(std::string_view key, std::string_view sealed,
                              const EncryptionContext& ctx) const override;
  Result<std::string> Encrypt(std::string_view key, std::string_view value,
                              const EncryptionContext& ctx) const override;
  Result<std::string> GenerateKey() const override;
  int KeySize() const override { return 32; }
  EnvelopeType Type() const override { return EnvelopeType::AES256_GCM_V1; }
};

Result<std::shared_ptr<const Envelope>> GetEnvelope(int type);

struct SealedKey {
  std::string wrapping_key;  // RSA-OAEP sealed
  std::string data_key;      // sealed under the wrapping key
};

class Kms {
 public:
  virtual ~Kms() = default;
  virtual Result<std::string> Check(const Context& ctx) const = 0;
  virtual Result<std::string> Decrypt(const Context& ctx, const Envelope& env, std::string_view sealed_wrapping_key,
                                      std::string_view sealed_data_key, const EncryptionContext& ec) const = 0;
  virtual Result<SealedKey> Encrypt(const Context& ctx, const Envelope& env, std::string_view data_key,
                                    const EncryptionContext& ec) const = 0;
  virtual std::string KeyID() const = 0;
};

class KmsProvider {
 public:
  virtual ~KmsProvider() = default;
  virtual Result<std::string> Decrypt(const Context& ctx, const pb::EncryptedData& data,
                                      const EncryptionContext& ec) const = 0;
  virtual std::map<std::string, std::shared_ptr<const Kms>> Decryptors() const = 0;
  virtual Result<std::unique_ptr<pb::EncryptedData>> Encrypt(const Context& ctx, const std::string& id,
                                                             std::string_view payload,
                                                             const EncryptionContext& ec) const = 0;
  virtual std::map<std::string, std::shared_ptr<const Kms>> Encryptors() const = 0;
  virtual Result<std::string> SingleDecrypt(const Context& ctx, const pb::EncryptedDataKey& key,
                                            const pb::EncryptedData& data, const EncryptionContext& ec) const = 0;
};

// `private_key` may be empty (sealing only); `public_key` is required.
Result<std::shared_ptr<const Kms>> MakeDirectRSAKMS(ossl::Key private_key, ossl::Key public_key);
// Clock for created_at; the system clock unless a test passes one.
Result<std::shared_ptr<const KmsProvider>> MakeKmsProvider(std::shared_ptr<const Kms> kms,
                                                           Clock& clock = SystemClock());

// Lower-case hex pairs joined by ":" of SHA-1 over the PKCS#1 public key
// (RSA) or the raw 32 bytes (Ed25519).
Result<std::string> KeyIdentifier(const ossl::Key& key);

}  // namespace kx::keyenvelope
