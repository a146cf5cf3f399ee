/*
 * Supplies the hooks the RDP launch driver plugs into its launcher: a resolver that asks the
 * platform about every bastion and the target in one call, a method choice made without a console,
 * a port forward carried over an SSH client dialed from an ssh_config, and a step that reseals
 * vaulted RDP passwords with an external python3 script. The forward wrapper keeps the SSH client
 * alive as long as the forward and closes the two together.
 */
#include "rdp/launch_wiring.h"

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "client/sdk/resolve.h"
#include "lib/jose/jwk.h"
#include "localkx/rdpto/wiring.h"
#include "localkx/sshclient/client.h"
#include "sshutils/conf/parser.h"

namespace kx::testing {

namespace sdk = client::sdk;
using localkx::rdpto::Resolution;

localkx::rdpto::LauncherDeps LaunchDeps() {
  localkx::rdpto::LauncherDeps d;
  d.resolve = [](const Context& ctx, sdk::TeamClient& team, const std::string& target,
                 const std::vector<std::string>& bastions) -> Result<Resolution> {
    // Bastions come first and the target last, so results line up with names by index; bastions
    // {b1} and target t give names {b1, t}.
    std::vector<std::string> names = bastions;
    names.push_back(target);
    KX_ASSIGN_OR_RETURN(sdk::ResolveResult got, team.Resolve(ctx, names, true));
    Resolution r;
    for (size_t i = 0; i < names.size(); ++i) {
      localkx::resolver::ResolvedServer rs;
      // A missing result, or one with no servers, falls back to a DNS-name target with the name as
      // hostname; otherwise only the first server is kept.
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
  d.connectRDP = localkx::rdpto::ConnectGatewayRDP;
  // No console in the scripts: the target's first RDP method is taken.
  d.selectUserAccessMethod = [](const Context&, sdk::AccessClient&, const std::vector<localkx::resolver::ResolvedServer>& servers)
      -> Result<std::optional<sdk::UserAccessMethod>> {
    // The target is the last server because resolve appends it last; an empty optional means none
    // of its methods is an RDP one.
    if (servers.empty()) return Error("no server found");
    for (const sdk::UserAccessMethod& m : servers.back().UserAccessMethods) {
      if (kxt::interaction::RDPUserAccessMethods(m)) return std::optional<sdk::UserAccessMethod>(m);
    }
    return std::optional<sdk::UserAccessMethod>();
  };
  return d;
}

namespace {

// The forward and the SSH client under it, closed together.
class ownedForward final : public localkx::portforward::Service {
 public:
  ownedForward(std::shared_ptr<localkx::sshclient::GoClient> c, std::unique_ptr<localkx::portforward::Service> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  // The forward is destroyed first, so it is torn down while its SSH connection still exists.
  ~ownedForward() override {
    s_.reset();
    (void)c_->Close();
  }
  std::string ListenAddress() override { return s_->ListenAddress(); }
  void Run(const Context& ctx) override { s_->Run(ctx); }

 private:
  std::shared_ptr<localkx::sshclient::GoClient> c_;
  std::unique_ptr<localkx::portforward::Service> s_;
};

}  // namespace

std::function<Result<std::unique_ptr<localkx::portforward::Service>>(
    const Context&, const sdk::ConnectionInfo&, const std::string&, const kxt::config::Config&)>
ForwardThroughSSH(std::string config_path, std::string host) {
  return [config_path, host](const Context& ctx, const sdk::ConnectionInfo&, const std::string& target,
                             const kxt::config::Config&) -> Result<std::unique_ptr<localkx::portforward::Service>> {
    KX_ASSIGN_OR_RETURN(auto cfg, sshutils::conf::ParseSSHConfig(config_path, false));
    KX_ASSIGN_OR_RETURN(auto client, localkx::sshclient::Dial(ctx, host, cfg, false));
    auto svc = localkx::portforward::PortForwardViaV2(ctx, *client, target);
    // No ownedForward owns the client yet, so it must be closed here or it would stay open.
    if (!svc) {
      (void)client->Close();
      return svc.error();
    }
    return std::unique_ptr<localkx::portforward::Service>(std::make_unique<ownedForward>(client, std::move(*svc)));
  };
}

Result<void> ResealWithJwcrypto(sdk::ConnectionInfo& info, const std::string& password,
                                const std::string& seal_script) {
  // The hops' credentials are sealed to this key's public half, so without it no hop can be
  // handled.
  if (!info.ClientPrivateKey) return Error("no client key to seal to");
  KX_ASSIGN_OR_RETURN(jose::Jwk pub, info.ClientPrivateKey->Public());
  for (const sdk::ConnectionHop& hop : info.Hops) {
    const auto* rdp = std::get_if<sdk::RDPConnectionHop>(&hop.Details);
    // Only password hops are resealed; each resealed credential is written back under its key.
    if (!rdp || rdp->RDPType != "rdp-password") continue;
    KX_ASSIGN_OR_RETURN(sdk::ConnectionCredential cred, info.GetRDPConnectionCred(rdp->CredentialKey));
    auto* details = std::get_if<sdk::PasswordCredentialDetails>(&cred.Details);
    if (!details) return Error("not a password credential");
    // The script reads this JSON on standard input; its standard output replaces the encrypted
    // password as written, with nothing trimmed.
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
