// One Remote Desktop launch: resolve the target and its bastions, ask the
// platform for the "rdp" connection information, show its warnings, pick the
// mode from the last hop (gateway, server broker, or broker with a vaulted
// password), reach the broker or gateway through an SSH forward when SSH hops
// stand before it, and run the loopback proxy beside the RDP client program
// until the program exits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/client.h"
#include "client/sdk/connection_info.h"
#include "kxt/config/config.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/typed.h"
#include "localkx/clientproxy/clientproxy.h"
#include "localkx/portforward/portforward.h"
#include "localkx/resolver/resolved.h"
#include "localkx/rdpto/viewer.h"

namespace kx::localkx::rdpto {

namespace interaction = kxt::interaction;

extern const Error ErrNoRDPInDisconnectedMode;  // "disconnected mode not implemented for RDP connections"
extern const Error ErrInvalidInfoNoHops;        // "invalid connection info received from ZNA platform: no connection hops found"
extern const Error ErrInvalidConnectionInfo;    // "invalid connection information received from ZNA platform"

// The resolved bastions, then the destination, with the platform target of each.
struct Resolution {
  std::vector<resolver::ResolvedServer> servers;
  std::vector<client::sdk::TargetIdentifier> targets;
};

// A gateway's RDP stream after its handshake: the byte channel (which closes
// the gateway client when it goes) and the certificate the gateway presents
// to the RDP client.
struct GatewayRDPStream {
  std::shared_ptr<clientproxy::ProxyTunnel> stream;
  ossl::Cert publicCert;
};

struct GatewayRDPRequest {
  std::string target;  // as the user named it: the key of its certificate pin
  std::string destination;
  std::vector<ossl::Cert> hostCertificates;
  std::string clientCertificate;  // PEM
  std::string clientPrivateKey;   // PEM
  std::string encryptedHops;
  bool vaultedPasswordRequired = false;
};

// What the launcher reaches through other packages; each is set by the
// program that builds launchers (and by tests).
struct LauncherDeps {
  std::function<Result<Resolution>(const Context&, client::sdk::TeamClient&, const std::string& target,
                                   const std::vector<std::string>& bastions)>
      resolve;
  std::function<Result<void>(client::sdk::ConnectionInfo&, const Resolution&)> calculateResolvedSSHAddresses;
  std::function<Result<std::unique_ptr<portforward::Service>>(const Context&, const client::sdk::ConnectionInfo&,
                                                              const std::string& target,
                                                              const kxt::config::Config&)>
      establishSSHPortForwardingV2;
  std::function<Result<GatewayRDPStream>(const Context&, const typed::Logger&, const GatewayRDPRequest&)> connectRDP;
  // Defaults: the console's choice of access method, the console, the
  // Windows viewer.
  std::function<Result<std::optional<client::sdk::UserAccessMethod>>(
      const Context&, client::sdk::AccessClient&, const std::vector<resolver::ResolvedServer>&)>
      selectUserAccessMethod;
  interaction::Activities* user = nullptr;
  std::function<std::unique_ptr<Viewer>(const typed::Logger&)> newViewer;
};

class defaultClientLauncher {
 public:
  typed::Logger l;
  std::string state = "ready";  // "ready", "active", "done"
  std::shared_ptr<client::sdk::TeamClient> teamClient;
  std::string rdpTargetServer;
  std::vector<std::string> bastions;
  kxt::config::Config conf;
  std::string share;
  LauncherDeps deps;

  // One launch. When the RDP client program's failure is the only failure,
  // it is returned unchanged (its ProgramExit payload tells the status).
  Result<void> Launch(const Context& ctx);

  const std::optional<client::sdk::Server>& server() const { return server_; }
  const std::optional<client::sdk::ConnectionInfo>& connectionInfo() const { return connectionInfo_; }

 private:
  Result<void> resolve(const Context& ctx);
  Result<void> showWarnings(const Context& ctx);
  Result<void> runResolved(const Context& ctx);
  Result<void> performBrokeredRDP(const Context& ctx, const client::sdk::RDPConnectionHop& hop,
                                  const std::string& destination, bool password_mode);
  Result<void> performGatewayedRDP(const Context& ctx, const client::sdk::GatewayConnectionHop& hop,
                                   const std::string& destination);
  Result<void> setupAndRunViewer(const Context& ctx, clientproxy::ClientProxy& proxy, Viewer& viewer,
                                 ViewerSetup setup);
  interaction::Activities& user();

  std::unique_ptr<Viewer> viewer_;
  std::optional<client::sdk::Server> server_;
  std::optional<client::sdk::ConnectionInfo> connectionInfo_;
};

// The broker address of an rdp hop: the address as it is when it names a
// port, else joined with the broker port.
std::string brokerDestination(const std::string& address, int64_t broker_port);

// Seven random letters and digits from the secure source, new per launch.
Result<std::string> gatewayPlaceholderPassword();

}  // namespace kx::localkx::rdpto
