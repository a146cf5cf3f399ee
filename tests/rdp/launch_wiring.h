// The launcher's dependencies for the RDP launch test programs: resolution
// through the platform's /resolve (first server of each name, else the name
// as a host name).
#pragma once

#include "localkx/rdpto/launcher.h"

namespace kx::testing {

localkx::rdpto::LauncherDeps LaunchDeps();

// Replaces the vaulted password of every "rdp-password" credential with
// `password` sealed by python3-jwcrypto (`seal_script`) to the public half of
// the key the request sent.
Result<void> ResealWithJwcrypto(client::sdk::ConnectionInfo& info, const std::string& password,
                                const std::string& seal_script);

}  // namespace kx::testing
