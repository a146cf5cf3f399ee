// Identity files: private keys loaded as signers. A legacy encrypted PEM key
// is decrypted only when it signs, with the passphrase from the credential
// keyring of the context or asked through the prompt callback.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/ssh/keys.h"
#include "sshutils/settings.h"

namespace kx::sshutils {

inline constexpr int maxPrompts = 3;

// The key at `p`, its "<p>.pub" for an encrypted key, and a certificate in
// "<p>-cert.pub" when that file exists and is not empty.
Result<SignerPtr> LoadIdentityFile(const Context& ctx, const std::string& p, KBInteractiveCallbackFunc promptCallback,
                                   bool savePassword);

// A key that decrypts itself for each signature. Holds no decrypted key
// between signatures.
class encryptedSigner final : public ssh::Signer {
 public:
  ssh::PublicKey Public() const override { return publicKey_; }
  Result<std::string> Sign(std::string_view data, std::string_view algorithm) override;
  Result<std::string> getPassphrase();

 private:
  friend Result<std::shared_ptr<encryptedSigner>> NewEncryptedSigner(const Context&, std::string, std::string_view,
                                                                     std::string, KBInteractiveCallbackFunc, bool);
  encryptedSigner() = default;
  Context ctx_;
  std::string path_;
  ssh::PublicKey publicKey_;
  std::string privateKey_;  // the encrypted file's bytes
  KBInteractiveCallbackFunc promptCallback_;
  bool savePassword_ = false;
};

// `publicKey` is the text of the ".pub" file, `privateKey` the key file's.
Result<std::shared_ptr<encryptedSigner>> NewEncryptedSigner(const Context& ctx, std::string path,
                                                            std::string_view publicKey, std::string privateKey,
                                                            KBInteractiveCallbackFunc promptCallback,
                                                            bool savePassword);

// The state of one passphrase prompt run.
struct retryCallback {
  Context ctx;
  bool savePassword = false;
  int tries = 0;
  std::string privateKeyBytes;
  std::string path;
  std::optional<ssh::PrivateKey> privateKey;
  std::string passphrase;

  Result<bool> callback(const std::vector<std::string>& answers);
};

}  // namespace kx::sshutils
