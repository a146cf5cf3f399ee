#include "rdp/launch_wiring.h"

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "client/sdk/resolve.h"
#include "lib/jose/jwk.h"

namespace kx::testing {

namespace sdk = client::sdk;
using localkx::rdpto::Resolution;

localkx::rdpto::LauncherDeps LaunchDeps() {
  localkx::rdpto::LauncherDeps d;
  d.resolve = [](const Context& ctx, sdk::TeamClient& team, const std::string& target,
                 const std::vector<std::string>& bastions) -> Result<Resolution> {
    std::vector<std::string> names = bastions;
    names.push_back(target);
    KX_ASSIGN_OR_RETURN(sdk::ResolveResult got, team.Resolve(ctx, names, true));
    Resolution r;
    for (size_t i = 0; i < names.size(); ++i) {
      localkx::resolver::ResolvedServer rs;
      const sdk::ServerResolutionResult* res = i < got.results.size() ? &got.results[i] : nullptr;
      if (res && !res->Servers.empty()) {
        rs.Server = res->Servers.front();
        rs.UserAccessMethods = res->UserAccessMethods;
        r.targets.push_back(sdk::TargetByServerID(rs.Server.ID.id));
      } else {
        rs.Server.Hostname = names[i];
        r.targets.push_back(sdk::TargetByDNSName(names[i]));
      }
      r.servers.push_back(std::move(rs));
    }
    return r;
  };
  // No console in the scripts: the target's first RDP method is taken.
  d.selectUserAccessMethod = [](const Context&, sdk::AccessClient&, const std::vector<localkx::resolver::ResolvedServer>& servers)
      -> Result<std::optional<sdk::UserAccessMethod>> {
    if (servers.empty()) return Error("no server found");
    for (const sdk::UserAccessMethod& m : servers.back().UserAccessMethods) {
      if (kxt::interaction::RDPUserAccessMethods(m)) return std::optional<sdk::UserAccessMethod>(m);
    }
    return std::optional<sdk::UserAccessMethod>();
  };
  return d;
}

Result<void> ResealWithJwcrypto(sdk::ConnectionInfo& info, const std::string& password,
                                const std::string& seal_script) {
  if (!info.ClientPrivateKey) return Error("no client key to seal to");
  KX_ASSIGN_OR_RETURN(jose::Jwk pub, info.ClientPrivateKey->Public());
  for (const sdk::ConnectionHop& hop : info.Hops) {
    const auto* rdp = std::get_if<sdk::RDPConnectionHop>(&hop.Details);
    if (!rdp || rdp->RDPType != "rdp-password") continue;
    KX_ASSIGN_OR_RETURN(sdk::ConnectionCredential cred, info.GetRDPConnectionCred(rdp->CredentialKey));
    auto* details = std::get_if<sdk::PasswordCredentialDetails>(&cred.Details);
    if (!details) return Error("not a password credential");
    nlohmann::json req = {{"jwk", nlohmann::json::parse(pub.ToJSON())}, {"password", password}};
    KX_ASSIGN_OR_RETURN(RunResult out, RunProcess(Context::Background(),
                                                  {.argv = {"/usr/bin/python3", seal_script},
                                                   .in = Stdio::kPipe, .out = Stdio::kPipe, .err = Stdio::kPipe},
                                                  req.dump()));
    if (!out.status.Success()) return Error("jwcrypto sealing failed: " + out.err);
    details->encrypted_password = out.out;
    KX_TRY(info.SetRDPConnectionCred(rdp->CredentialKey, cred));
  }
  return Ok();
}

}  // namespace kx::testing
