// The launcher's dependencies for the RDP launch test programs: resolution
// through the platform's /resolve (first server of each name, else the name
// as a host name), the first RDP access method, the real gateway stream.
#pragma once

#include "localkx/rdpto/launcher.h"

namespace kx::testing {

localkx::rdpto::LauncherDeps LaunchDeps();

// The SSH forward of a launch whose hops begin with SSH hops: the internal
// SSH client to `host` of the ssh_config file `config_path` (standing in for
// the platform's bastions) forwarding a loopback port to the target.
std::function<Result<std::unique_ptr<localkx::portforward::Service>>(
    const Context&, const client::sdk::ConnectionInfo&, const std::string&, const kxt::config::Config&)>
ForwardThroughSSH(std::string config_path, std::string host);

// Replaces the vaulted password of every "rdp-password" credential with
// `password` sealed by python3-jwcrypto (`seal_script`) to the public half of
// the key the request sent.
Result<void> ResealWithJwcrypto(client::sdk::ConnectionInfo& info, const std::string& password,
                                const std::string& seal_script);

}  // namespace kx::testing
