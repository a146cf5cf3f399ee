// Sealing secret values to the team vault's public keys: the key set, the
// preferred key by key-management algorithm, a JWE to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/jose/jwk.h"

namespace kx::client::lmx {

// The team vault's key set is empty or absent: there is nothing to seal to.
inline const Error kErrNoVaultKey = Error::Sentinel("can't find the public key from the JWKS");

// Lower is preferred; keys with another alg, or none, are never chosen.
int KeyPriority(std::string_view alg);  // 0 when not in the table

// The first key with the lowest priority number.
Result<jose::Jwk> getPreferredKey(const std::vector<jose::Jwk>& keys);

struct JWKEncryptor {
  std::vector<jose::Jwk> PublicKeys;

  // The JWE in its flattened JSON form, one recipient, no compression.
  Result<std::string> Encrypt(std::string_view data, std::string_view content_alg) const;
};

}  // namespace kx::client::lmx
