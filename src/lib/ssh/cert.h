// OpenSSH certificates (PROTOCOL.certkeys): every field readable, checks of
// type, principals, validity and CA signature, and signing for tests and CAs.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/ssh/keys.h"

namespace kx::ssh {

extern const Error kErrCertInvalid;  // "ssh: certificate not valid"

enum class CertType : uint32_t { kUser = 1, kHost = 2 };

inline constexpr uint64_t kCertTimeInfinity = ~uint64_t{0};

struct Certificate {
  std::string nonce;
  PublicKey key;  // the certified plain key
  uint64_t serial = 0;
  uint32_t type = 0;  // CertType
  std::string key_id;
  std::vector<std::string> valid_principals;
  uint64_t valid_after = 0;  // seconds since the epoch
  uint64_t valid_before = kCertTimeInfinity;
  // Name and raw data (for most options the data is itself an SSH string).
  std::vector<std::pair<std::string, std::string>> critical_options;
  std::vector<std::pair<std::string, std::string>> extensions;
  std::string reserved;
  PublicKey signature_key;
  std::string signature;    // SSH signature blob
  std::string signed_part;  // the blob up to the signature

  // The value of a critical option or extension whose data is one SSH string
  // ("force-command", "source-address"); null when absent.
  const std::string* CriticalOption(std::string_view name) const;
  bool HasExtension(std::string_view name) const;

  Result<void> VerifySignature() const;
  // Checks the CA signature, the type, that `principal` is listed (an empty
  // list allows any) and that `now` lies within [valid_after, valid_before).
  Result<void> Check(CertType want, std::string_view principal, std::chrono::system_clock::time_point now) const;
};

// A signer whose public half is `cert`, signing with `signer` (an agent key,
// a key behind a passphrase prompt...). Refuses a certificate for another key.
Result<std::shared_ptr<Signer>> NewCertSigner(const PublicKey& cert, std::shared_ptr<Signer> signer);

// Encodes a string as option data ("force-command" -> SSH string).
std::string CertOptionString(std::string_view value);

// Signs `cert` with `ca` (fills nonce when empty, signature_key, signature)
// and returns the certificate as a public key. `algorithm` as for Signer::Sign.
Result<PublicKey> SignCertificate(Certificate cert, Signer& ca, std::string_view algorithm = "");

}  // namespace kx::ssh
