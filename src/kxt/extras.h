// The client's commands over the tool libraries: `log verify|export`,
// `kubernetes ...`, the URL-link handler and its registration, and
// `mirsker-init`; the kubeconfig synchronisation that login runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kxt/cli.h"
#include "kxt/flag/flag.h"
#include "localkx/state/state.h"

namespace kx::client::sdk {
class TeamClient;
}

namespace kx::kxt {

class kxtui;

// Appends the entries of these commands to the top-level table.
void AddExtraCommands(std::vector<Command>& commands);

// The handler registration starts the client as `kxt --url <address>`: that
// becomes `kxt _url_handler <address>` ("--url=<address>" too).
void RewriteURLInvocation(std::vector<std::string>& argv);

Result<void> logVerifyFn(const Context& ctx, const flag::CliContext& c);
Result<void> logExportFn(const Context& ctx, const flag::CliContext& c);

Result<void> k8sAuthenticateFn(const Context& ctx, const flag::CliContext& c);
Result<void> k8sKubeconfigPrintFn(const Context& ctx, const flag::CliContext& c);
Result<void> k8sKubeconfigUpdateFn(const Context& ctx, const flag::CliContext& c);
Result<void> k8sKubeconfigRemoveFn(const Context& ctx, const flag::CliContext& c);
Result<void> k8sListClustersFn(const Context& ctx, const flag::CliContext& c);
// After a login: brings the default kubeconfig up to date with the team's
// clusters; failures are only logged (debug).
void synchronizeKubeconfig(const Context& ctx, kxtui& ui, const localkx::state::State& state,
                           const localkx::state::TeamState& team);

Result<void> urlHandlerFn(const Context& ctx, const flag::CliContext& c);
Result<void> registerURLHandlerFn(const Context& ctx, const flag::CliContext& c);
Result<void> mirskerInitFn(const Context& ctx, const flag::CliContext& c);

// The current team's client with forwarded tokens allowed; errNoEnrolledTeam
// when nothing is enrolled.
Result<std::shared_ptr<client::sdk::TeamClient>> newTeamClient(kxtui& ui);

}  // namespace kx::kxt
