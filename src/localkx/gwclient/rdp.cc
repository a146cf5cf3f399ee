// The RDP stream and its handshake.
#include "localkx/gwclient/client_impl.h"

namespace kx::localkx::gwclient {

const Error ErrNoGatewayVaultedRDPPasswordSupport = Error::Sentinel(
    "This connection requires a gateway, but the selected gateway does not support vaulted RDP password logins. "
    "Please contact your Ruvo Lumora administrator for support in upgrading the Ruvo Lumora gateway software.");
const Error ErrNoUsernameProvided = Error::Sentinel("no username provided for rdp target");
const Error ErrMessageReceiveFailed = Error::Sentinel("failed receiving messages from the gateway");
const Error ErrUserHasNoADIdentities = Error::Sentinel(
    "Your user is not assigned any valid Active Directory identities for this server in ZNA");

Result<RDPHandshakeResult> gatewayClient::ConnectRDP(const Context&, std::string_view, bool) {
  return Error("gateway client: RDP streams are not built yet");
}

}  // namespace kx::localkx::gwclient
