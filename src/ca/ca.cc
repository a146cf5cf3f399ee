/*
 * Seals an RSA private key for offline groups. The key is written as PEM, a key-envelope KMS and
 * provider are built from the encryption key, and the PEM is encrypted under a fresh random UUID.
 * The marshalled variant turns the result into protobuf bytes. Each failure is wrapped with the
 * step that failed.
 */
#include "ca/ca.h"

#include <fmt/format.h>

#include "base/cause.h"
#include "base/random.h"
#include "certcodec/certcodec.h"
#include "keyenvelope/keyenvelope.h"
#include "keyenvelope/pb.pb.h"

namespace kx::ca {

namespace {

// A random (version 4) UUID, lower case.
std::string NewUUID() {
  std::string b = CryptoRand().Bytes(16);
  // Byte 6 gets the version nibble 4 and byte 8 the top bits 10, so the text reads
  // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
  b[6] = char((b[6] & 0x0f) | 0x40);
  b[8] = char((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<pb::EncryptedData>> EncryptDMKey(const ossl::Key& payload, const ossl::Key& encryption_key) {
  if (payload.type() != ossl::KeyType::kRSA) {
    return Error("EncryptDMKey, error marshalling payload: not an RSA private key");
  }
  std::string pem = certcodec::MarshalRSAPrivateKey(payload);
  auto kms = keyenvelope::MakeDirectRSAKMS(ossl::Key(), encryption_key);
  if (!kms) return WithCause(Error("error encrypting key, unable to make KMS"), kms.error());
  auto provider = keyenvelope::MakeKmsProvider(*kms);
  if (!provider) return WithCause(Error("error encrypting key, unable to make KMS provider"), provider.error());
  auto sealed = (*provider)->Encrypt(Context::Background(), NewUUID(), pem, {});
  if (!sealed) return WithCause(Error("EncryptDMKey, error while encrypting"), sealed.error());
  return std::move(*sealed);
}

Result<std::string> EncryptDMKeyMarshalled(const ossl::Key& payload, const ossl::Key& encryption_key) {
  KX_ASSIGN_OR_RETURN(std::unique_ptr<pb::EncryptedData> data, EncryptDMKey(payload, encryption_key));
  std::string out;
  if (!data->SerializeToString(&out)) return Error("EncryptDMKey, error marshalling result: serialization failed");
  return out;
}

}  // namespace kx::ca
