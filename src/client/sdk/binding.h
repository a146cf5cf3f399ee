// Files a browser login's token into the client's team state. Kept out of
// kx_apiclient so the state library never depends on the client.
#pragma once

#include "client/sdk/client.h"
#include "localkx/state/state.h"

namespace kx::client::sdk {

// Stores the client token (through the context's secret box), the offline
// credentials and the expiry (9 h ahead when the answer names none). On the
// first binding of a user it also fetches a fresh team token with
// RefreshClientToken and sets TokenRefreshAfter 24 h ahead. Saving the state
// is the caller's business.
Result<void> RefreshClientTokenOnUserBinding(CompositeClient& client, const Context& ctx,
                                       const RefreshClientTokenOptions& opts, const TokenResponse& token,
                                       localkx::state::TeamState& team, Clock& clock = SystemClock());

}  // namespace kx::client::sdk
