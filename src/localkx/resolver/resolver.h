// Turning typed names ([user@]name: bastions and a destination) into platform
// targets, all names at once, through the platform and a per-client disk cache
// of earlier answers (five minutes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/client.h"
#include "client/sdk/connection_info.h"
#include "localkx/resolver/resolved.h"

namespace kx::localkx::resolver {

// How long a resolved server may be kept; a shorter platform allowance is not
// cached at all.
inline constexpr int64_t kCacheSeconds = 300;

// A name that matched more than one server; the payload of the error.
struct ErrMultipleMatches {
  std::vector<client::sdk::Server> Matches;
  // "found multiple matches:" then "\n  <id> (<hostname>, Registered <time>)"
  // per server, the time in its own zone ("March 7, 2023 14:05 UTC").
  std::string Error() const;
};
kx::Error MakeMultipleMatchesError(ErrMultipleMatches e);

// One result per name: the bastions of `via` in order, then `dest`. One task
// per name; the first task to fail ends the call with its error: the others
// are cancelled and joined before it returns, so none outlives the call.
Result<std::vector<ResolvedServer>> BulkTargetResolutionWithResolver(
    const Context& ctx, std::shared_ptr<client::sdk::ProxyCommandClient> client, const std::string& dest,
    const std::vector<std::string>& via);

// Writes the typed user names into the last len(resolved) hops of `info`: the
// address of an SSH hop without a credential, else its SSH credential's user
// names.
Result<void> CalculateResolvedSSHAddresses(client::sdk::ConnectionInfo& info,
                                           const std::vector<ResolvedServer>& resolved);

}  // namespace kx::localkx::resolver
