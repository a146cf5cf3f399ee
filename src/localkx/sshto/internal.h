// The last hop's helpers beside KXTSSHClient (sshto.h): the authentication
// override of a direct last hop and the loopback port forward the RDP
// launcher uses behind bastions.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/connection_info.h"
#include "kxt/config/config.h"
#include "localkx/portforward/portforward.h"
#include "localkx/sshto/sshto.h"

namespace kx::sshutils {
class AuthProvider;
}

namespace kx::localkx::sshto {

// The gateway's provider when the information carries one; an encrypted
// password for a lone "ssh-password" hop; none for certificates.
Result<std::shared_ptr<sshutils::AuthProvider>> maybeSetupAuthProvider(const client::sdk::ConnectionInfo& info);

// A loopback service forwarding each connection to `target` through the
// internal client of `info`'s last hop.
Result<std::unique_ptr<portforward::Service>> EstablishSSHPortForwardingV2(const Context& ctx,
                                                                           const client::sdk::ConnectionInfo& info,
                                                                           const std::string& target,
                                                                           const kxt::config::Config& config);

}  // namespace kx::localkx::sshto
