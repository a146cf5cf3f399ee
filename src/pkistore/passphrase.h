// Passphrases of the user's own encrypted SSH key files, kept in the keyring
// carried in the context under the service "SSH" and the key file's path.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kx::pkistore {

// No keyring in the context: keyring::ErrNoSystemKeyringDefined.
Result<void> SaveSSHKeyPassphrase(const Context& ctx, const std::string& path, const std::string& passphrase);
Result<std::string> GetSSHKeyPassphrase(const Context& ctx, const std::string& path);

}  // namespace kx::pkistore
