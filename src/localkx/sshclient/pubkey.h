// The default public-key callback: signers for the identity files that load
// without help (owner-only, unencrypted).
#pragma once

#include <string>
#include <vector>

#include "sshutils/settings.h"

namespace kx::localkx::sshclient {

// True when the file's mode grants nothing to group or others.
bool checkPermissions(const std::string& path);

// Skips, silently, every file that is not owner-only, cannot be read or is
// not an unencrypted private key. Never fails.
Result<std::vector<sshutils::SignerPtr>> DefaultPubkeyAuthCallback(const std::string& targetHostname,
                                                                   const std::string& authUser,
                                                                   const std::vector<std::string>& IdentityFiles);

}  // namespace kx::localkx::sshclient
