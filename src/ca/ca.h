// Offline-group keys: an offline group's CA private key sealed for the
// group's RSA activation public key (key envelope, AES-256-GCM data key).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "lib/ossl/ossl.h"

namespace pb {
class EncryptedData;
}

namespace kx::ca {

inline const Error ErrGroupNotFound = Error::Sentinel("Offline group not found");
inline const Error ErrGroupNotActivated = Error::Sentinel("Offline group not activated");
inline const Error ErrDisconnectedModeDisabled = Error::Sentinel("Disconnected mode not enabled");

// The PEM (PKCS#1) form of `payload`, sealed under a fresh random id.
Result<std::unique_ptr<pb::EncryptedData>> EncryptDMKey(const ossl::Key& payload, const ossl::Key& encryption_key);
// The same, in the protobuf wire form.
Result<std::string> EncryptDMKeyMarshalled(const ossl::Key& payload, const ossl::Key& encryption_key);

}  // namespace kx::ca
