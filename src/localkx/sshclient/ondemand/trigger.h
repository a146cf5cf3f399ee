// The real on-demand user creation call (pinned TLS to the server's broker,
// one CreateSession), installed into the SSH client's hook.
#pragma once

#include "localkx/sshclient/ondemand/ondemand.h"

namespace kx::localkx::sshclient::ondemand {

// Asks the broker reached through `dialer` to make the user ready.
Result<void> TriggerUserCreationRPC(const Context& ctx, Dialer dialer, const Options& options);

// Installs TriggerUserCreationRPC as the SSH client's hook; repeatable.
void InstallTriggerUserCreation();

}  // namespace kx::localkx::sshclient::ondemand
