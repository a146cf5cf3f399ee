// OpenSSH public and private keys: wire blobs, authorized-keys lines,
// fingerprints, signing and verification, and the private-key file formats
// (OpenSSH's own with bcrypt_pbkdf passphrases, PEM PKCS#1/SEC 1/PKCS#8).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

extern const Error kErrPassphraseRequired;   // "ssh: passphrase required"
extern const Error kErrIncorrectPassphrase;  // "ssh: incorrect passphrase"
extern const Error kErrUnsupportedKey;       // "ssh: unsupported key type"
extern const Error kErrBadSignature;         // "ssh: signature verification failed"

enum class KeyKind { kRsa, kDsa, kEcdsaP256, kEcdsaP384, kEcdsaP521, kEd25519, kSkEcdsaP256, kSkEd25519 };

struct Certificate;
namespace internal {
struct KeyData;
}

// An immutable public key or OpenSSH certificate; cheap to copy.
class PublicKey {
 public:
  PublicKey() = default;
  // Parses an SSH wire blob (RFC 4253 section 6.6; certificates included).
  static Result<PublicKey> FromBlob(std::string_view blob);

  bool valid() const { return d_ != nullptr; }
  // The wire name: "ssh-ed25519", "rsa-sha2-..." never (RSA keys are "ssh-rsa"),
  // "ssh-ed25519-cert-v01@openssh.com" for certificates.
  const std::string& Type() const;
  const std::string& Blob() const;
  KeyKind Kind() const;
  bool IsCertificate() const;
  // The certificate's fields; null for a plain key.
  const Certificate* Cert() const;
  // For a certificate the certified key, otherwise the key itself.
  PublicKey Plain() const;
  // Key size in bits as ssh-keygen reports it.
  int Bits() const;
  // "ED25519", "RSA", "ECDSA", "DSA", "ECDSA-SK", "ED25519-SK" (with "-CERT" for certificates).
  std::string KindName() const;

  // "type base64" without comment.
  std::string AuthorizedKey() const;
  // "SHA256:" + unpadded base64 of SHA-256 over the blob. As in ssh-keygen,
  // a certificate's fingerprint is its certified key's.
  std::string FingerprintSHA256() const;
  // "MD5:" + colon-separated lower-case hex of MD5 over the (plain) blob.
  std::string FingerprintMD5() const;

  // Checks an SSH signature blob (string algorithm, string signature) over
  // `data`. For certificates the certified key verifies. The algorithm must
  // fit the key; `allowed_algos`, when not empty, limits it further.
  Result<void> Verify(std::string_view data, std::string_view signature,
                const std::vector<std::string>& allowed_algos = {}) const;

  bool operator==(const PublicKey& o) const;

 private:
  friend struct internal::KeyData;
  friend class PrivateKey;
  std::shared_ptr<const internal::KeyData> d_;
};

// One authorized_keys or .pub line: optional options, type, base64 blob, comment.
struct AuthorizedKeyLine {
  std::string options;
  PublicKey key;
  std::string comment;
};
Result<AuthorizedKeyLine> ParseAuthorizedKey(std::string_view line);

// The signature algorithms a key can sign with, preferred first
// ("rsa-sha2-512", "rsa-sha2-256", "ssh-rsa" for RSA; the key type otherwise;
// certificates give the matching "-cert-v01@openssh.com" names).
std::vector<std::string> SignatureAlgorithms(const PublicKey& key);
// The key-type part of a signature algorithm name ("rsa-sha2-256" -> "ssh-rsa").
std::string KeyTypeForAlgorithm(std::string_view algo);
// The underlying signature algorithm for a (certificate) public-key algorithm
// ("rsa-sha2-256-cert-v01@openssh.com" -> "rsa-sha2-256").
std::string PlainAlgorithm(std::string_view algo);

// Something that signs on behalf of a public key: a private key in memory, an
// agent, a key behind a passphrase prompt.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKey Public() const = 0;
  // An SSH signature blob over `data`; `algorithm` is one of
  // SignatureAlgorithms(Public()), or empty for the key's default.
  virtual Result<std::string> Sign(std::string_view data, std::string_view algorithm) = 0;
};

class PrivateKey final : public Signer {
 public:
  PrivateKey() = default;
  // A fresh key; `bits` only matters for RSA (0 gives 3072).
  static Result<PrivateKey> Generate(KeyKind kind, int bits = 0);

  bool valid() const { return d_ != nullptr; }
  PublicKey Public() const override { return pub_; }
  Result<std::string> Sign(std::string_view data, std::string_view algorithm) override;

  // The key type followed by its private fields, as in the OpenSSH key file
  // and the agent protocol.
  std::string MarshalPrivateFields() const;
  // An unencrypted "OPENSSH PRIVATE KEY" file.
  std::string MarshalOpenSSH(std::string_view comment) const;

  // A key with `cert` (which must certify this key) as its public half.
  Result<PrivateKey> WithCertificate(const PublicKey& cert) const;

 private:
  friend struct internal::KeyData;
  std::shared_ptr<const internal::KeyData> d_;  // the plain key with its private half
  PublicKey pub_;                               // the key or its certificate
};

// Reads the private fields written by MarshalPrivateFields (or an agent's
// add-identity message) from `r`.
Result<PrivateKey> ReadPrivateFields(Reader& r);

struct ParsedPrivateKey {
  PrivateKey key;
  std::string comment;  // OpenSSH format only
};
// Reads an OpenSSH, PKCS#1, SEC 1 or PKCS#8 PEM file. Encrypted files need a
// passphrase: none gives kErrPassphraseRequired, a wrong one kErrIncorrectPassphrase.
Result<ParsedPrivateKey> ParsePrivateKey(std::string_view text,
                                         std::optional<std::string_view> passphrase = std::nullopt);

}  // namespace kx::ssh
