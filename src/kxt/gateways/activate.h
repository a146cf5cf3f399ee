// The `dm` and `dev dm` commands that talk to a gateway's disconnected-mode
// service, and `dm ssh`.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kxt/flag/flag.h"
#include "localkx/gwclient/gwclient.h"
#include "localkx/state/state.h"

namespace kx::kxt {

// The gateway clients of `dm activate` and `dm deactivate` (tests replace them).
extern std::function<Result<localkx::gwclient::GatewayClientPtr>(const Context&, const std::string& address)>
    dmActivateGetGWClientFunc;
extern std::function<Result<localkx::gwclient::GatewayClientPtr>(const Context&, const std::string& address,
                                                                 const localkx::state::DMCredential&)>
    dmDeactivateGetGWClientFunc;

// What the user is told about how the gateway at `address` is trusted: by the
// fingerprint they confirm, or by the one they confirmed before (`pinned`).
std::string ActivationTrustNotice(const std::string& address, bool pinned);

// A client with a throwaway certificate. A gateway not seen before at this
// address is first shown to the user (its certificate's SHA-256 fingerprint)
// and used only when the user confirms; the certificate is then pinned for
// the address, so every later handshake must show the same one.
Result<localkx::gwclient::GatewayClientPtr> getNoVerificationGWClient(const Context& ctx, const std::string& address);
// A client presenting the offline credential.
Result<localkx::gwclient::GatewayClientPtr> getCredentialedGWClient(const Context& ctx, const std::string& address,
                                                                    const localkx::state::DMCredential& cred);

Result<void> dmActivateFn(const Context& ctx, const flag::CliContext& c);
Result<void> dmDeactivateFn(const Context& ctx, const flag::CliContext& c);
Result<void> dmSSHViaGateway(const Context& ctx, const flag::CliContext& c);
Result<void> devDMActivateFn(const Context& ctx, const flag::CliContext& c);
Result<void> devDMDeactivateFn(const Context& ctx, const flag::CliContext& c);
// A connectivity test: an SSH session to the destination through the
// gateway's disconnected-mode stream, with a client certificate minted here.
Result<void> dmConnectFn(const Context& ctx, const flag::CliContext& c);

}  // namespace kx::kxt
