/*
 * Supplies the launcher's default dependencies and its gateway RDP connection. DefaultDeps fills
 * LauncherDeps with closures: resolution through the bulk resolver with the given platform client,
 * user-name placement through CalculateResolvedSSHAddresses, the SSH forward from sshto, and RDP
 * through ConnectGatewayRDP. ConnectGatewayRDP builds a gateway client whose target-certificate
 * callback consults a pin store. It then wraps the client in a tunnel and runs the RDP handshake,
 * before handing back the tunnel and the server's public certificate.
 */
#include "localkx/rdpto/wiring.h"

#include "localkx/gwclient/gwclient.h"
#include "localkx/gwclient/rdp_stream.h"
#include "localkx/gwclient/rdp_targetpins.h"
#include "localkx/resolver/resolver.h"
#include "localkx/sshto/internal.h"

namespace kx::localkx::rdpto {

namespace sdk = client::sdk;

LauncherDeps DefaultDeps(std::shared_ptr<sdk::ProxyCommandClient> client) {
  LauncherDeps d;
  d.resolve = [client](const Context& ctx, sdk::TeamClient&, const std::string& target,
                       const std::vector<std::string>& bastions) -> Result<Resolution> {
    KX_ASSIGN_OR_RETURN(auto servers, resolver::BulkTargetResolutionWithResolver(ctx, client, target, bastions));
    Resolution r;
    // Targets follow the bastions-then-destination order of the resolved list and are read before
    // `servers` is moved into the result.
    for (const auto& s : servers) r.targets.push_back(s.HopTarget);
    r.servers = std::move(servers);
    return r;
  };
  d.calculateResolvedSSHAddresses = [](sdk::ConnectionInfo& info, const Resolution& r) {
    return resolver::CalculateResolvedSSHAddresses(info, r.servers);
  };
  d.establishSSHPortForwardingV2 = sshto::EstablishSSHPortForwardingV2;
  d.connectRDP = ConnectGatewayRDP;
  return d;
}

Result<GatewayRDPStream> ConnectGatewayRDP(const Context& ctx, const log::typed::Logger& l,
                                           const GatewayRDPRequest& req) {
  gwclient::Callbacks cb;
  auto pins = std::make_shared<gwclient::TargetCertPins>(gwclient::DefaultTargetPinsPath(ctx));
  // Certificate requests are answered while the stream runs, under the launch's context.
  cb.RDPTargetCert = [pins, ctx, l, target = req.target](const ossl::Cert& cert) {
    // An error from Judge is logged and the callback returns false, so the certificate is refused
    // rather than accepted.
    auto verdict = pins->Judge(ctx, target, cert, interaction::User(), l);
    if (!verdict) {
      l.Error("Unable to judge the RDP target certificate", {log::typed::Err(verdict.error())});
      return false;
    }
    return *verdict;
  };
  KX_ASSIGN_OR_RETURN(gwclient::GatewayClientPtr c,
                      gwclient::New(l, req.destination, req.hostCertificates, req.clientCertificate,
                                    req.clientPrivateKey, "forward", std::move(cb)));
  // From here the client is closed on every way out: by the tunnel once made.
  auto tunnel = std::make_shared<gwclient::gatewayTunnel>(c);
  // If the handshake fails, returning here drops `tunnel`, which is the only holder of the client.
  KX_ASSIGN_OR_RETURN(gwclient::RDPHandshakeResult hs, c->ConnectRDP(ctx, req.encryptedHops,
                                                                     req.vaultedPasswordRequired));
  return GatewayRDPStream{tunnel, hs.PublicCert};
}

}  // namespace kx::localkx::rdpto
