// Server-account passwords set by the platform. Each run of the agent's main
// loop makes an RSA key pair held only in memory and advertises its public
// half; the platform sends each new password as an envelope sealed to it
// (RSA-OAEP-SHA-256 data key, AES-256-GCM secret). The changer opens the
// envelope, sets the local account's password and wipes what it decrypted.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/types.h"
#include "lib/ossl/ossl.h"

namespace kx::osedit::sas {

inline constexpr const char* kEnvelopeType = "RSA_SHA256_WITH_AES256_GCM";
inline constexpr const char* kEnvelopeFormat = "envelope";
inline constexpr int kKeyBits = 2048;

// An envelope that opens to no password: setting it would leave the account
// with an empty password, so the change is refused.
inline const Error kErrEmptyPassword = Error::Sentinel("the sealed password is empty");

class PasswordChanger {
 public:
  virtual ~PasswordChanger() = default;
  // Opens the sealed password and sets it on the local account `username`;
  // an empty one is refused (kErrEmptyPassword) and the account left alone.
  virtual Result<void> ChangeUserPassword(const Context& ctx, const std::string& username,
                                          const client::sdk::ServerAccountPassword& password) = 0;
  // The fingerprint of the current password of the policy's user: the same
  // text the scanner reports for that user.
  virtual Result<std::string> CreatePasswordHash(const client::sdk::ServerAccountPolicy* policy) = 0;
  virtual std::shared_ptr<const client::sdk::RevealFormatOptions> CreateRevealFormatOptions() = 0;
};

// The key pair of one run and the options that advertise its public half.
struct secretEncryptionDetails {
  ossl::Key privateKey;
  std::shared_ptr<const client::sdk::RevealFormatOptions> revealFormatOptions;
};

Result<secretEncryptionDetails> newEncryptionDetails();

// The changer over this host's accounts. Calls must not overlap (the account
// event loop's token sees to that).
std::unique_ptr<PasswordChanger> NewWindowsPasswordChanger(secretEncryptionDetails details);

// Opens an envelope for `username` (named in the messages) under `key`.
Result<ossl::SecretBytes> decryptRsaSha256WithAes256Gcm(const ossl::Key& key,
                                                        const client::sdk::EnvelopeFormattedPassword& envelope,
                                                        const std::string& username);

}  // namespace kx::osedit::sas
