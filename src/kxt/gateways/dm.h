// Disconnected-mode (`dm`) and developer (`dev`) commands: offline groups of
// a team, their gateways, and test certificates for a gateway's developer
// endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kxt/cli.h"
#include "kxt/flag/flag.h"
#include "localkx/state/state.h"

namespace kx::ossl {
class Cert;
class Key;
}  // namespace kx::ossl

namespace kx::kxt {

class kxtui;

inline constexpr std::string_view kDefaultGatewayPort = "7234";

// host:port as given when it has a port; else the host (bracketed when it
// holds a colon) with ":7234".
std::string addGatewayDefaultPortIfNotIncluded(std::string_view address);
// The canonical text forms of a UUID (with or without dashes, braces or "urn:uuid:").
bool IsUUID(std::string_view s);

// The team named by --team, else the current team.
Result<localkx::state::TeamPtr> getTeamState(kxtui& ui, const flag::CliContext& c);
// By group ID when the value is a UUID, else by group name.
Result<localkx::state::DMCredential> validateGroupFlag(std::string_view value, const localkx::state::TeamState& team);
// --group, else the team's default group; empty when neither is set.
Result<std::string> getGroupFlagOrDefault(const flag::CliContext& c, const localkx::state::TeamState& team);
// --group (a UUID needs no credential), else the team's defaults.
Result<std::string> getGroupIDOrDefaultForActivation(const flag::CliContext& c, const localkx::state::TeamState& team);
// --gateway when given (even empty), else the team's default; completed with the default port.
Result<std::string> getGatewayFlagOrDefault(const flag::CliContext& c, const localkx::state::TeamState& team);

// A certificate for `key` with serial 0 and an empty subject, valid from a day
// ago for ten years; the caller adds extensions and signs it.
Result<ossl::Cert> NewCert(const ossl::Key& key);

struct MintedCert {
  std::string cert_pem;  // "CERTIFICATE"
  std::string key_pem;   // "PRIVATE KEY" (PKCS#8)
};
// A client certificate for an offline group and user, signed by the CA in
// `gw_trust` with the RSA key in `gw_trust_key`.
Result<MintedCert> makeClientCert(const std::string& gw_trust, const std::string& gw_trust_key,
                                  const std::string& group_id, const std::string& user_id);

Result<void> dmSetDefaultsFn(const Context& ctx, const flag::CliContext& c);
Result<void> dmGetDefaultsFn(const Context& ctx, const flag::CliContext& c);
Result<void> listGroupsFn(const Context& ctx, const flag::CliContext& c);
Result<void> dmProxycommandFn(const Context& ctx, const flag::CliContext& c);
Result<void> devCreateCertFn(const Context& ctx, const flag::CliContext& c);
Result<void> devGatewayAddTrustFn(const Context& ctx, const flag::CliContext& c);
Result<void> devGatewayAddOfflineCAFn(const Context& ctx, const flag::CliContext& c);

// The `dm` and `dev` groups.
std::vector<Command> GatewayCommands();

}  // namespace kx::kxt
