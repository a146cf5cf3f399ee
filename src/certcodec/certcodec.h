// PEM text <-> keys and certificates, and identifiers derived from keys.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/ossl/ossl.h"
#include "lib/ssh/keys.h"

namespace kx::certcodec {

// One RFC 7468 block.
struct PEMBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

// The first block of `text` (text before its BEGIN line skipped), and the text
// after its END line. Nothing found: std::nullopt-like empty type.
bool DecodePEM(std::string_view text, PEMBlock* block, std::string_view* rest);
std::string EncodePEM(const PEMBlock& block);

// SHA-1 of the PKCS#1 RSAPublicKey, the uncompressed EC point, or the raw
// Ed25519 key; 20 bytes.
Result<std::string> ComputeSubjectKeyId(const ossl::Key& pub);
// "ab:01"
std::string BytesToFingerprint(std::string_view bytes);
Result<std::string> GenPEM(std::string_view bytes, std::string_view block_type);

Result<std::string> MarshalPrivateKey(const ossl::Key& key);
std::string MarshalRSAPrivateKey(const ossl::Key& key);
Result<std::string> MarshalRSAPrivateKeyWithPassphrase(const ossl::Key& key,
                                                       std::string_view passphrase);
Result<ossl::Key> UnmarshalPrivateKey(std::string_view text);
Result<ossl::Key> UnmarshalRSAPrivateKey(std::string_view text);
Result<ossl::Key> UnmarshalRSAPublicKey(std::string_view text);

Result<ossl::Cert> UnmarshalX509Certificate(std::string_view text);
Result<std::vector<ossl::Cert>> UnmarshalX509Certificates(std::string_view text);
std::string MarshalX509Certificate(const ossl::Cert& cert);

// One authorized-keys line that must hold an OpenSSH certificate.
Result<ssh::PublicKey> UnmarshalSSHCertificate(std::string_view line);
// A PEM or OpenSSH private key; with a passphrase it may be encrypted with it.
Result<ssh::PrivateKey> ParseRawPrivateKeyWithPassphrase(std::string_view text,
                                                         std::optional<std::string_view> passphrase);

}  // namespace kx::certcodec
