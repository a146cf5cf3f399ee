// On-demand user creation: for a server that creates the user's account only
// when asked, the SSH dial first asks the server's broker (one pinned-TLS
// call) over the same route as the SSH connection. The call itself belongs to
// the gateway client library, which installs it here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/connection_info.h"
#include "localkx/sshclient/netconn.h"
#include "sshutils/conf/config.h"

namespace kx::localkx::sshclient::ondemand {

// Carried in a host block under "kxt-ondemand-options".
struct Options final : sshutils::conf::CustomOption {
  std::vector<std::string> HostCerts;  // PEM; the first certificate of each is pinned
  int64_t BrokerPort = 0;
  std::string BrokerAddress;
  client::sdk::BrokerCredential Credentials;
};

// Opens a connection to the broker over the SSH connection's route.
using Dialer = std::function<Result<NetConnPtr>(const Context& ctx)>;
using TriggerFunc = std::function<Result<void>(const Context& ctx, Dialer dialer, const Options& options)>;

// Installs the call (the gateway client library does at start-up).
void SetTriggerUserCreation(TriggerFunc fn);

// Asks the broker to make the user ready; without an installed call it fails
// with ErrNotAvailable.
Result<void> TriggerUserCreation(const Context& ctx, Dialer dialer, const Options& options);

extern const Error ErrNotAvailable;  // "on-demand user creation is not available in this program"

}  // namespace kx::localkx::sshclient::ondemand
