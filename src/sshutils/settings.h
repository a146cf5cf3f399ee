// SSH client settings from a resolved host block, and the vocabulary through
// which the SSH client asks the user (passwords, keyboard-interactive
// questions, host keys, warnings).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lib/ossl/ossl.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/keys.h"
#include "sshutils/errors.h"
#include "sshutils/hostkeys.h"

namespace kx::sshutils {

namespace conf {
struct Host;
}

using SignerPtr = std::shared_ptr<ssh::Signer>;

struct Question {
  std::string Prompt;  // shown as is
  bool Echo = false;   // the typed answer may be shown
};

// Tries one password; an error ends the asking.
using PasswordCheckerFunc = std::function<Result<bool>(const std::string& secret)>;
using PasswordCallbackFunc =
    std::function<Result<void>(const std::string& host, const std::string& user, PasswordCheckerFunc checkSecret)>;
// Tries one set of answers (one per question, in order).
using KBInteractiveCheckerFunc = std::function<Result<bool>(const std::vector<std::string>& answers)>;
// Asks until `checkAnswers` accepts or fails. Key passphrases come through
// here too, with empty host and user.
using KBInteractiveCallbackFunc =
    std::function<Result<void>(const std::string& host, const std::string& user,
                               const std::vector<Question>& questions, KBInteractiveCheckerFunc checkAnswers)>;
using AllowAddHostKeyCallbackFunc = std::function<Result<bool>(
    const std::string& host, const std::string& address, const std::string& fingerprint,
    const std::string& fingerprint_type, HostkeyPromptStatus status, const std::optional<KnownHost>& host_entry,
    const std::optional<KnownHost>& address_entry)>;
using AllowSkipHostKeyVerificationCallback =
    std::function<Result<bool>(const std::string& host, const std::string& address)>;
using PubkeyAuthCallbackFunc = std::function<Result<std::vector<SignerPtr>>(
    const std::string& host, const std::string& user, const std::vector<std::string>& identity_files)>;
// Gets the formatted warning.
using WarningCallbackFunc = std::function<void(const std::string& message)>;

// Who may override the login: its method goes first, its user replaces the block's.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual Result<ssh::AuthMethodPtr> GetAuthMethod() = 0;
  virtual std::string Type() const = 0;
  virtual std::string Username() const = 0;
};

// A password delivered as a JWE (compact or JSON) for `encryptionKey`;
// decrypted only when the server asks for the password.
class EncryptedPasswordAuthOverrider final : public AuthProvider {
 public:
  EncryptedPasswordAuthOverrider(std::string username, std::string encryptedPassword,
                                 std::optional<ossl::Key> encryptionKey)
      : username_(std::move(username)),
        encryptedPassword_(std::move(encryptedPassword)),
        encryptionKey_(std::move(encryptionKey)) {}
  Result<ssh::AuthMethodPtr> GetAuthMethod() override;
  std::string Type() const override { return "password"; }
  std::string Username() const override { return username_; }
  // The password, as the method produces it.
  Result<std::string> Password() const;

 private:
  std::string username_;
  std::string encryptedPassword_;
  std::optional<ossl::Key> encryptionKey_;
};

std::shared_ptr<EncryptedPasswordAuthOverrider> NewEncryptedPasswordAuthOverrider(
    std::string username, std::string encryptedPassword, std::optional<ossl::Key> encryptionKey);

// The supported algorithm sets the block's lists are filtered by.
const std::vector<std::string>& supportedCiphers();
const std::vector<std::string>& supportedMACs();
const std::vector<std::string>& supportedKEX();

struct ClientSettings {
  ssh::ClientConfig Config;
  Duration Timeout;  // connection set-up
};

struct HostToClientConfigArgs {
  std::optional<std::vector<SignerPtr>> agentSigners;
  std::shared_ptr<AuthProvider> authOverrider;
  ssh::AuthMethodPtr passwordAuth;
  ssh::AuthMethodPtr keyboardAuth;
  ssh::HostKeyCallback hostkeyChecker;
  std::function<void(const std::string&)> bannerCallback;
  KBInteractiveCallbackFunc promptCallback;
  bool savePasswords = false;
};

Result<ClientSettings> HostToClientConfig(const Context& ctx, const conf::Host& cfg,
                                          const HostToClientConfigArgs& args);

// Banner text with control characters other than tab and line feed escaped
// (a CR right before a LF is dropped).
std::string SafeBannerText(std::string_view banner);

struct UserHost {
  std::string username;
  bool hasUsername = false;
  std::string hostname;
};
// Splits at the last "@".
UserHost SplitUserHost(std::string_view input);

}  // namespace kx::sshutils
