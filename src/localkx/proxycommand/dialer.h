// The bridge's outward side: the dialers through which it reaches the target
// (online through the platform's hops, or an offline gateway in disconnected
// mode), their agent, client-trust and keepalive services, and the two
// constructors the proxy commands call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "client/sdk/client.h"
#include "client/sdk/connection_info.h"
#include "kxt/config/config.h"
#include "lib/log/typed.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/transport.h"
#include "localkx/proxycommand/bridge.h"
#include "localkx/sshclient/client.h"
#include "localkx/state/state.h"

namespace kx::localkx::proxycommand {

// The SSH orchestrator's two ways to the internal client of the last hop.
class KXTSSHClient {
 public:
  virtual ~KXTSSHClient() = default;
  // Resolves target and bastions through the platform (a pending access
  // request is a ConditionalError), writes credentials, dials the hops.
  virtual Result<std::shared_ptr<sshclient::Client>> GetInternalGoClient(const Context& ctx,
                                                              std::shared_ptr<client::sdk::ProxyCommandClient> client,
                                                              const std::string& target,
                                                              const std::vector<std::string>& bastions) = 0;
  virtual Result<std::shared_ptr<sshclient::Client>> GetInternalGoClientWithResolved(const Context& ctx,
                                                                          const client::sdk::ConnectionInfo& info) = 0;
};

struct Options {
  bool ProxyMode = false;
  bool UseInternalClientForPortForwarding = false;
  ssh::HostKeyCallback HostKeyCallback;
  std::function<void(const std::string&)> BannerCallback;
};
using NewWithOptionsFunc =
    std::function<Result<std::shared_ptr<KXTSSHClient>>(const kxt::config::Config& conf, const Options& opts)>;

// A dialer made without an orchestrator fails with this.
extern const Error ErrNoOrchestrator;  // "proxycommand: no SSH orchestrator in this build"
// sshto's orchestrator: what New2 and NewDM use when their record names none.
NewWithOptionsFunc SSHOrchestrator();

struct clientOptions {
  bool proxyMode = false;
  bool allowClientTrustForwarding = false;
  ssh::HostKeyCallback hostKeyCallback;
  std::function<void(const std::string&)> bannerCallback;
};

// Where the target's connections to the forwarded client-trust socket are
// handed over, and the trust server that answers on them. Stops the server
// and waits for it when it goes.
struct clientTrustListener {
  ~clientTrustListener();
  std::shared_ptr<ssh::Queue<ssh::NewChannelPtr>> chans;
  std::shared_ptr<Listener> listener;  // set by the request callback
  std::string socketPath;
  std::string target;
  // This client's own forwarded trust (when it runs under one), until the
  // trust server takes it over.
  struct upstream;
  std::shared_ptr<upstream> ctf;

  CancelFunc stopServer;
  std::thread server;
};

// What forwarding client trust to one target takes, once it is decided.
struct clientTrustForwarding {
  log::typed::Logger l;
  std::string socketPath;  // on the target
  std::string target;
  RequestObserverPtr requestObserver;
  std::shared_ptr<client::sdk::ForwardTrustClient> platform;
  state::TeamPtr teamState;
};
// The listener record and the request callback that sets KXT_AUTH_SOCK on
// the target session, has the target listen on the socket and starts the
// trust server (until `ctx` ends). Fails when this client runs under
// forwarded trust whose socket does not answer.
Result<std::pair<std::shared_ptr<clientTrustListener>, RequestCallback>> newClientTrustForwarding(
    const Context& ctx, clientTrustForwarding f);
// Hands a "forwarded-streamlocal" open for the listener's socket to it; false
// for any other socket, unparsable extra data, or no listener.
bool handOverForwardedStream(const std::shared_ptr<clientTrustListener>& listener, const ssh::NewChannelPtr& open);

// "forwarded-streamlocal" extra data: socket path and a reserved string.
struct forwardedStreamLocalPayload {
  std::string SocketPath;
  std::string Reserved0;
};

// The online dialer.
class fakeClient : public FakeClientDialer {
 public:
  ~fakeClient() override;
  Result<PeerConn> Dial(const Context& ctx) override;
  Context Done() override;
  std::optional<Error> Err() override;
  Result<std::shared_ptr<ssh::Agent>> ForwardAgent(const Context& ctx, const ssh::ChannelPtr& channel,
                                                   bool clientWantsAgentForwarding) override;
  Result<ClientTrust> ForwardClientTrust(const Context& ctx) override;
  Result<bool> HandleForwardedLocalStream(const Context& ctx, const ssh::NewChannelPtr& open) override;
  void ServerAlive(const Context& ctx, const PeerConn& conn) override;

  log::typed::Logger l;
  std::string target;
  std::vector<std::string> bastions;
  std::shared_ptr<client::sdk::ProxyCommandClient> proxyCommandClient;
  state::TeamPtr teamState;
  kxt::config::Config conf;
  std::shared_ptr<sshclient::Client> sshClient;
  std::shared_ptr<clientTrustListener> ctListener KX_GUARDED_BY(ctMu_);
  RequestObserverPtr requestObserver;
  clientOptions options;
  NewWithOptionsFunc newWithOptions;

 protected:
  Mutex ctMu_;  // ctListener is set by the first session and read by the channel dispatch
  // Closes the client once `ctx` ends or the dialer goes.
  void closeOnDone(const Context& ctx);
  CancelFunc stopCloser_;
  std::thread closer_;
};

// The disconnected-mode dialer: an offline gateway with a stored credential.
class offlineClient final : public fakeClient {
 public:
  Result<PeerConn> Dial(const Context& ctx) override;
  client::sdk::ConnectionInfo offlineHops;
};

struct Config {
  log::typed::Logger L;
  std::string Target;
  std::vector<std::string> Bastions;
  std::shared_ptr<client::sdk::ProxyCommandClient> Client;
  kxt::config::Config Conf;
  state::TeamPtr TeamState;
  RequestObserverPtr Observer;
  bool ProxyMode = false;
  bool AllowClientTrustForwarding = false;
  ssh::HostKeyCallback HostKeyCallback;
  std::function<void(const std::string&)> BannerCallback;
  NewWithOptionsFunc NewWithOptions;  // the SSH orchestrator (none: SSHOrchestrator())
};

struct DMConfig {
  log::typed::Logger L;
  state::TeamPtr TeamState;
  kxt::config::Config Config;
  std::string OfflineGroupId;
  std::string GatewayUrl;
  std::string Target;
  NewWithOptionsFunc NewWithOptions;  // the SSH orchestrator (none: SSHOrchestrator())
};

// The online bridge.
Result<std::shared_ptr<bridgeServer>> New2(const Context& ctx, Config c);
// The disconnected-mode bridge.
Result<std::shared_ptr<bridgeServer>> NewDM(const Context& ctx, DMConfig c);

Result<forwardedStreamLocalPayload> ParseForwardedStreamLocal(std::string_view extra);

}  // namespace kx::localkx::proxycommand
