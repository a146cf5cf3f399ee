// Names -> connection information of type "ssh", with the typed user names
// written into the last hops.
#include <fmt/format.h>

#include "base/cleanup.h"
#include "client/sdk/backoff.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/logger.h"
#include "localkx/resolver/resolver.h"
#include "localkx/sshto/sshto.h"
#include "localkx/uam_misc/uam_misc.h"
#include "utils/utils.h"
#include "xbackoff/xbackoff.h"

namespace kx::localkx::sshto {
namespace {

namespace sdk = client::sdk;

// Turns a destination and its bastion names into the platform's "ssh" connection information.
// getConnectionInfo bounds the context by the client's timeout when one is set, attaches a
// back-off policy, and resolves all names in one bulk call. It then picks the destination's user
// access method, asks for the connection information, and writes the typed user names into the
// resolved hop addresses. Resolve logs failures, returns a ConditionalError (a pending access
// request) unchanged at debug level, and rejects a result with no hops.
const utils::ScopedDebugLogger& dbg() {
  static const utils::ScopedDebugLogger l = utils::ConditionalDebugLogger("sshto");
  return l;
}

// Each target becomes its JSON form, or "{}" when marshalling fails, so two targets give
// "[{...},{...}]" for the log line.
std::string TargetsText(const std::vector<sdk::TargetIdentifier>& targets) {
  std::string out = "[";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) out += ",";
    out += targets[i].MarshalJSON().value_or("{}");
  }
  return out + "]";
}

Result<sdk::ConnectionInfo> getConnectionInfo(const Context& parent, std::shared_ptr<sdk::ProxyCommandClient> client,
                                              const std::string& dest, const std::vector<std::string>& via) {
  Context ctx = parent;
  // A no-op unless the client reports a positive timeout, so the cleanup below can always call it.
  CancelFunc cancel = [] {};
  if (Duration timeout = client->ClientTimeout(); timeout > Duration::zero()) {
    std::tie(ctx, cancel) = WithTimeout(parent, timeout);
  }
  // Runs on every return path, including the early error returns, so a timeout context is always
  // released.
  Cleanup release([&] { cancel(); });
  ctx = sdk::WithBackOff(ctx, std::shared_ptr<xbackoff::BackOff>(xbackoff::PlatformConcurrencyError()));

  auto resolved = resolver::BulkTargetResolutionWithResolver(ctx, client, dest, via);
  if (!resolved) {
    dbg().Debugf("{}\n", resolved.error().Message());
    return resolved.error();
  }
  KX_ASSIGN_OR_RETURN(std::optional<sdk::UserAccessMethod> method,
                      uam_misc::SelectUserAccessMethod(ctx, *client, *resolved,
                                                       kxt::interaction::SSHUserAccessMethods));
  sdk::ConnectionInfoOptions opts;
  // The targets keep the resolver's order: bastions first, then the destination (a known server by
  // "id", an unknown one by "hostname").
  for (const auto& r : *resolved) opts.Targets.push_back(r.HopTarget);
  opts.ClientFeatures = sdk::AllReleasedClientFeatures();
  opts.ConnectionType = "ssh";
  // Only a chosen method is sent, keyed by its server id; with none the map stays empty.
  if (method) opts.UserAccessMethods[method->ServerID] = *method;
  auto info = client->ConnectionInfo(ctx, opts);
  if (!info) {
    // A pending access request is no failure: Resolve reports it.
    auto entry = log::WithFields({{"targets", TargetsText(opts.Targets)}, {"err", info.error()}});
    if (info.error().As<sdk::ConditionalError>()) {
      entry.Debug("ConnectionInfo error");
    } else {
      entry.Error("ConnectionInfo error");
    }
    return info.error();
  }
  // With no method chosen, an empty UserAccessMethod is stored rather than leaving a previous
  // value.
  info->ChosenUserAccessMethod = method.value_or(sdk::UserAccessMethod{});
  KX_TRY(resolver::CalculateResolvedSSHAddresses(*info, *resolved));
  return info;
}

}  // namespace

Result<sdk::ConnectionInfo> Resolve(const Context& ctx, std::shared_ptr<sdk::ProxyCommandClient> client,
                                    const std::string& dest, const std::vector<std::string>& bastions) {
  auto info = getConnectionInfo(ctx, std::move(client), dest, bastions);
  if (!info) {
    // Checked before the fatal-error log so a pending request never produces an error-level line.
    if (info.error().As<sdk::ConditionalError>()) {
      log::Debug("Resolve: access request sent");
      return info.error();
    }
    std::string via;
    // Bastions are joined with commas for the log field, e.g. {"a","b"} gives "a,b".
    for (const auto& b : bastions) via += (via.empty() ? "" : ",") + b;
    log::WithFields({{"target", dest}, {"bastions", via}, {"err", info.error()}}).Error("Fatal error resolving hosts");
    return info.error();
  }
  // A successful reply with no hops is still refused, so callers may index Hops[0].
  if (info->Hops.empty()) return Error("resolved.Hops contained zero entries");
  return info;
}

}  // namespace kx::localkx::sshto
