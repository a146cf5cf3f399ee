// Keyrings protect the client's secrets at rest: tokens and keys become
// "v1::<base64>" texts through a SecretBox, and SSH key passphrases are kept.
// One keyring is chosen per command run (ProvideKeyring) and travels in the
// command's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kx::keyring {

extern const Error ErrMissingSymmetricKey;     // "missing symmetric key"
extern const Error ErrNoSystemKeyringDefined;  // "no system keyring defined"
extern const Error ErrKeyringSystemError;      // "error interacting with system keyring"
extern const Error ErrInvalidKeyringType;      // "invalid keyring type"
// A keyring name with the "test" option ran the backend's self test and
// printed its outcome; the command then ends with the SelfTestExit code.
extern const Error ErrSelfTestDone;            // "keyring self test done"
struct SelfTestExit {
  int code;
};

inline constexpr std::string_view kVersionPrefix = "v1::";

// Safe for concurrent use.
class SecretBox {
 public:
  virtual ~SecretBox() = default;
  // A text without the "v1::" prefix comes back unchanged.
  virtual Result<std::string> Decrypt(std::string_view text) = 0;
  Result<std::string> DecryptBytes(std::string_view data) { return Decrypt(data); }
  // Empty input gives the empty text.
  virtual Result<std::string> Encrypt(std::string_view plaintext) = 0;
  // Whether Encrypt really protects.
  virtual bool EncryptsTokens() const = 0;
  static bool IsTokenEncrypted(std::string_view data) { return data.starts_with(kVersionPrefix); }
};

class Management {
 public:
  virtual ~Management() = default;
  virtual Result<void> RemovePassword(std::string_view service, std::string_view user) = 0;
  virtual Result<void> RemoveSecretBoxKey() = 0;
  virtual void SetServicePrefix(std::string_view prefix) = 0;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual std::string Description() const = 0;
  virtual Result<std::string> GetPassword(std::string_view service, std::string_view user) = 0;
  // Owned by the keyring.
  virtual Result<keyring::SecretBox*> SecretBox() = 0;
  virtual Result<void> StorePassword(std::string_view service, std::string_view user, std::string_view password) = 0;
  virtual Management* management() = 0;
};

using KeyringPtr = std::shared_ptr<Keyring>;

// The keyring named by machine policy (registry), KXT_KEYRING or the user's
// registry value, else the compat keyring; sets the user-agent attribute k.
Result<KeyringPtr> ProvideKeyring();
// The keyring for a normalised-or-not name such as "wincred:force".
Result<KeyringPtr> KeyringByName(std::string_view name);

Context WithKeyring(const Context& ctx, KeyringPtr k);
Result<KeyringPtr> GetKeyring(const Context& ctx);
// The carried keyring's box; it lives as long as the returned pointer.
Result<std::shared_ptr<keyring::SecretBox>> GetSecretBox(const Context& ctx);

KeyringPtr InsecureNoopKeyring();
KeyringPtr CompatKeyring();
KeyringPtr SystemKeyring(std::string_view description);

}  // namespace kx::keyring
