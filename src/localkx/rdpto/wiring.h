// The launcher's dependencies on the client's other packages, for programs
// that build launchers: resolution with its cache, the typed user names, and
// the gateway's RDP stream with the target-certificate pins.
#pragma once

#include <memory>

#include "client/sdk/client.h"
#include "localkx/rdpto/launcher.h"

namespace kx::localkx::rdpto {

// Everything but the SSH forward, which the caller adds where it has one.
LauncherDeps DefaultDeps(std::shared_ptr<client::sdk::ProxyCommandClient> client);

// A gateway client in mode "forward" after its RDP handshake; target
// certificates are judged against the pins in the data folder of `ctx`.
Result<GatewayRDPStream> ConnectGatewayRDP(const Context& ctx, const log::typed::Logger& l,
                                           const GatewayRDPRequest& req);

}  // namespace kx::localkx::rdpto
