/*
 * Encrypts text to the team vault's public keys. getTeamVaultJWKS fetches the key set through the
 * Teams API, checks for status 200, and converts the generated model into a jose key set by
 * marshalling it and parsing the result. JWKEncryptor chooses the key with the lowest KeyPriority
 * and builds a JWE that uses the key's own alg for key management and the given content algorithm.
 * APIClient::Encrypt chains these steps with A256GCM and wraps the flattened JWE as an
 * EncryptedString.
 */
#include "client/lmx/vault_encrypt.h"

#include <fmt/format.h>

#include "client/lmx/client.h"
#include "client/lmx/vault.h"
#include "lib/jose/jwe.h"

namespace kx::client::lmx {

// An exact, case-sensitive match against four names; any other alg, including an empty one, gets
// 0.
int KeyPriority(std::string_view alg) {
  static constexpr std::pair<std::string_view, int> kPriorities[] = {
      {"ECDH-ES+A256KW", 1}, {"ECDH-ES+A192KW", 2}, {"ECDH-ES+A128KW", 3}, {"RSA-OAEP-256", 4}};
  for (const auto& [name, prio] : kPriorities) {
    if (name == alg) return prio;
  }
  return 0;
}

// Priority 0 keys are skipped, and a strict less-than keeps the earliest key on ties. For example,
// [RSA-OAEP-256, ECDH-ES+A128KW, RSA-OAEP-256] has priorities 4, 3, 4, so the middle key is
// chosen.
Result<jose::Jwk> getPreferredKey(const std::vector<jose::Jwk>& keys) {
  const jose::Jwk* best = nullptr;
  int best_prio = 0;
  for (const auto& k : keys) {
    int prio = KeyPriority(k.alg());
    if (prio == 0) continue;
    if (!best || prio < best_prio) {
      best = &k;
      best_prio = prio;
    }
  }
  if (!best) return Error("can't find the preferred key from the JWKS");
  return *best;
}

Result<std::string> JWKEncryptor::Encrypt(std::string_view data, std::string_view content_alg) const {
  // An empty list is caught before the priority search, so "no keys" and "no usable key" give
  // different errors.
  if (PublicKeys.empty()) return kErrNoVaultKey;
  KX_ASSIGN_OR_RETURN(jose::Jwk key, getPreferredKey(PublicKeys));
  KX_ASSIGN_OR_RETURN(jose::Jwe jwe, jose::Encrypt(data, key, key.alg(), content_alg));
  return jwe.Flattened();
}

Result<jose::JwkSet> APIClient::getTeamVaultJWKS() {
  // The request runs on a background context because Encrypt takes no caller context.
  auto got = TeamsAPI->GetVaultJWKS(Context::Background(), cfg_.TeamName).Execute();
  if (got.error) return *got.error;
  if (got.response->StatusCode != 200) {
    return Error(fmt::format("call to {} resulted in status of {}, expected a {}", got.response->RequestURL,
                             got.response->StatusCode, 200));
  }
  // A null body or a set without keys is a set without keys.
  if (!got.result || !got.result->Keys) return jose::JwkSet{};
  // The JSON round trip is the only conversion from the API's key-set model to jose::JwkSet.
  auto json = got.result->MarshalJSON();
  if (!json) return json.error().Embed("could not marshal JWKS response: " + json.error().Message());
  auto set = jose::JwkSet::Parse(*json);
  if (!set) {
    return set.error().Embed("could not convert JWKS response to a JSON Web Key Set: " + set.error().Message());
  }
  return set;
}

Result<EncryptedString> APIClient::Encrypt(std::string_view text) {
  KX_ASSIGN_OR_RETURN(jose::JwkSet set, getTeamVaultJWKS());
  JWKEncryptor enc{std::move(set.keys)};
  KX_ASSIGN_OR_RETURN(std::string payload, enc.Encrypt(text, "A256GCM"));
  return EncryptedString{std::move(payload)};
}

}  // namespace kx::client::lmx
