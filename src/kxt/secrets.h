// Pieces of the secrets commands that hold their rules: flag checks, path
// splitting, key/value pairing and opening a revealed secret.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/sdk/resolve.h"
#include "kxt/flag/flag.h"

namespace kx::jose {
class Jwk;
}

namespace kx::kxt {

enum class SecretCheck { kList, kSecret, kFolder, kCreate, kCreateSecret, kUpdateSecret };
// The flag check of one command; nothing is loaded or sent before it passes.
Result<void> secretFlagCheck(const flag::CliContext& c, SecretCheck check);

// "/team/dev/" -> {"/team/", "dev"}; "dev" -> {"", "dev"}.
std::pair<std::string, std::string> getParentFolderPathAndNameFromPath(std::string_view path);
// The resolved folder path's names and the object's own name, joined by "/".
std::string combinePathElements(const client::lmx::ResolveSecretOrFolderResponse& r);

// Keys paired with values in order; a repeated key is refused unless allowed
// (then the later value wins).
Result<client::sdk::SecretValues> pairSecretValues(const std::vector<std::string>& keys,
                                                   const std::vector<std::string>& values, bool allowDuplicates);

struct SecretValueRow {
  std::string KeyName;
  std::string SecretValue;
};
// Opens `secretJwe` with `key`: a JSON object of string values; only the keys
// in `onlyKeys` when it is not empty.
Result<std::vector<SecretValueRow>> decryptSecretValues(const std::string& secretJwe, const jose::Jwk& key,
                                                        const std::vector<std::string>& onlyKeys);

}  // namespace kx::kxt
