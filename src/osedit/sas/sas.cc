/*
 * Decrypts server-account passwords sealed by the platform and sets them on local Windows
 * accounts. newEncryptionDetails creates the RSA key for one run and the reveal options that
 * advertise it. The changer keeps both: it hands out the options and uses the private key in
 * ChangeUserPassword. That method checks the format, the object type and the envelope type, then
 * calls decryptRsaSha256WithAes256Gcm. The data key is unwrapped with RSA/SHA-256 and the secret
 * is decrypted with AES, and only a non-empty result is passed to the system. CreatePasswordHash
 * returns the same per-user digest that the scanner reports.
 */
#include "osedit/sas/sas.h"

#include <fmt/format.h>

#include "base/text.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "xsys/xwin/users.h"

namespace kx::osedit::sas {

namespace sdk = client::sdk;

namespace {

// AES-256 only: a 16- or 24-byte key is as wrong as any other length.
constexpr size_t kDataKeySize = 32;

class windowsPasswordChanger final : public PasswordChanger {
 public:
  explicit windowsPasswordChanger(secretEncryptionDetails d) : details_(std::move(d)) {}

  // The checks run from cheapest to costliest, and any failure returns before the account is
  // touched.
  Result<void> ChangeUserPassword(const Context&, const std::string& username,
                                  const sdk::ServerAccountPassword& password) override {
    if (password.PasswordFormat != kEnvelopeFormat) {
      return Error(fmt::format("received unsupported password type {} for account {} - only password type {} is "
                               "supported on Windows",
                               Quote(password.PasswordFormat), username, Quote(kEnvelopeFormat)));
    }
    // This is null both when FormattedPassword is empty and when a password labelled "envelope"
    // holds another kind of object.
    const auto* envelope = dynamic_cast<const sdk::EnvelopeFormattedPassword*>(password.FormattedPassword.get());
    if (!envelope) {
      return Error(fmt::format("error deserializing envelope formatted password for account {}", username));
    }
    if (envelope->envelope_format_type != kEnvelopeType) {
      return Error(fmt::format("unknown type of envelope format type {}, given for username {}",
                               Quote(envelope->envelope_format_type), Quote(username)));
    }
    KX_ASSIGN_OR_RETURN(ossl::SecretBytes plain,
                        decryptRsaSha256WithAes256Gcm(details_.privateKey, *envelope, username));
    // `plain` is wiped when it goes, on this path and the error path alike.
    if (plain.empty()) {
      // The empty result is refused here, before the system call, so the account keeps its old
      // password.
      return kErrEmptyPassword.Wrap(fmt::format("refusing to set the password of account {}", Quote(username)));
    }
    if (!xsys::xwin::ChangeUserPassword(username, plain.view())) {
      // The message names only the account, not the system's error.
      return Error(fmt::format("error while changing password for {}", Quote(username)));
    }
    return {};
  }

  // A null policy is reported as an error rather than dereferenced.
  Result<std::string> CreatePasswordHash(const sdk::ServerAccountPolicy* policy) override {
    if (!policy) return Error("received nil policy when determining the hash");
    // The layer already hands out the record's digest, as the scanner uses it.
    return xsys::xwin::GetCurrentPasswordHashByUsername(policy->username);
  }

  std::shared_ptr<const sdk::RevealFormatOptions> CreateRevealFormatOptions() override {
    // Every call returns the same shared options, so all of them advertise the single key held in
    // details_.
    return details_.revealFormatOptions;
  }

 private:
  const secretEncryptionDetails details_;
};

}  // namespace

// Creates a new 2048-bit pair on each call, so an envelope sealed to an earlier pair fails to
// decrypt.
Result<secretEncryptionDetails> newEncryptionDetails() {
  KX_ASSIGN_OR_RETURN(ossl::Key key, crypto::GenerateRSAKeyPair(kKeyBits));
  // The options take the key as PEM; that copy is wiped at once.
  std::string pem = certcodec::MarshalRSAPrivateKey(key);
  auto opts = sdk::NewRSAEnvelopeRevealFormatOptions(kEnvelopeType, &pem);
  // The PEM copy is wiped before the result is checked, so it is cleared on failure as well.
  ossl::Cleanse(pem);
  if (!opts) return opts.error();
  return secretEncryptionDetails{std::move(key), std::move(*opts)};
}

std::unique_ptr<PasswordChanger> NewWindowsPasswordChanger(secretEncryptionDetails details) {
  return std::make_unique<windowsPasswordChanger>(std::move(details));
}

// Each failed stage gives its own message naming the account, and the underlying error is dropped.
Result<ossl::SecretBytes> decryptRsaSha256WithAes256Gcm(const ossl::Key& key,
                                                        const sdk::EnvelopeFormattedPassword& envelope,
                                                        const std::string& username) {
  auto edk = Base64Decode(envelope.B64EDK);
  if (!edk) {
    return Error(fmt::format("error base64 decoding edk for envelope formatted password for account {}", username));
  }
  auto dataKey = crypto::RSADecrypt(*edk, crypto::Hash::kSHA256, key);
  if (!dataKey) {
    return Error(fmt::format("error while decrypting data key received from server for account {}", username));
  }
  auto secret = Base64Decode(envelope.B64EncryptedSecret);
  if (!secret) {
    return Error(
        fmt::format("error base64 decoding secret envelope formatted password for account {}", username));
  }
  // Only a 32-byte data key reaches AES. A 16-byte key produces the same message as a failed AES
  // decryption.
  auto plain = dataKey->size() == kDataKeySize ? crypto::AESDecrypt(*secret, dataKey->view())
                                               : Result<ossl::SecretBytes>(Error("wrong data key size"));
  if (!plain) {
    return Error(fmt::format("error decrypting secret envelope formatted password for account {}", username));
  }
  return std::move(*plain);
}

}  // namespace kx::osedit::sas
