/*
 * Builds the dialers through which the bridge reaches its target, and the client-trust forwarding
 * they can set up. fakeClient::Dial asks an orchestrator (newWithOptions, or NoOrchestrator, which
 * always fails) for the internal client of the last hop, connects it raw, and starts a thread that
 * closes that client when the dial context ends or the dialer is destroyed; offlineClient does the
 * same from hops resolved in advance. ForwardClientTrust makes a clientTrustListener and a request
 * callback: the callback sets KXT_AUTH_SOCK, has the target listen on the socket and starts the
 * trust server. HandleForwardedLocalStream queues the target's forwarded-streamlocal opens for
 * that server to accept. New2 and NewDM fill in a dialer and wrap it in a bridgeServer whose
 * bridgeV3 flag comes from the config.
 */
#include "localkx/proxycommand/dialer.h"

#include <fmt/format.h>

#include "base/cleanup.h"
#include "cachedhttp/tracing.h"
#include "client_trust_forwarding/client/client.h"
#include "client_trust_forwarding/client_trust_forwarding.h"
#include "client_trust_forwarding/server/server.h"
#include "lib/log/logger.h"
#include "lib/ssh/session.h"
#include "lib/ssh/wire.h"

namespace kx::localkx::proxycommand {

namespace typed = log::typed;

const Error ErrNoOrchestrator = Error::Sentinel("proxycommand: no SSH orchestrator in this build");

namespace {
constexpr std::string_view kDMGatewayKey = "__dm_gateway__";

// Used whenever newWithOptions is empty, so every dial made without an orchestrator fails with
// ErrNoOrchestrator.
Result<std::shared_ptr<KXTSSHClient>> NoOrchestrator(const kxt::config::Config&, const Options&) {
  return ErrNoOrchestrator;
}

// Returns a context that is already cancelled, so Done() reports a dialer that never connected as
// finished instead of one that waits forever.
Context Ended() {
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  return c;
}
}  // namespace

// Reads the two SSH strings in order; if either cannot be read, that read's error is returned and
// no payload is made.
Result<forwardedStreamLocalPayload> ParseForwardedStreamLocal(std::string_view extra) {
  ssh::Reader r(extra);
  forwardedStreamLocalPayload p;
  KX_ASSIGN_OR_RETURN(p.SocketPath, r.String());
  KX_ASSIGN_OR_RETURN(p.Reserved0, r.String());
  return p;
}

struct clientTrustListener::upstream {
  client_trust_forwarding::client::Connection conn;
  std::optional<client_trust_forwarding::client::Client> client;
};

// Cancels the server's context before joining its thread, because the thread only finishes once
// Run returns; the listener is closed last, which rejects any opens still queued.
clientTrustListener::~clientTrustListener() {
  if (stopServer) stopServer();
  if (server.joinable()) server.join();
  if (listener) (void)listener->Close();
}

namespace {
// The target's connections to the forwarded socket, as the channel dispatch
// hands them over.
class forwardedSocketListener final : public Listener {
 public:
  forwardedSocketListener(std::shared_ptr<ssh::Queue<ssh::NewChannelPtr>> chans, std::string path)
      : chans_(std::move(chans)), path_(std::move(path)) {}
  // Pops opens until one is accepted. A failed Accept is logged and the loop waits for the next
  // open, so one bad channel does not end the listener. An empty pop returns the context's error
  // if the context has ended, and kErrClosed otherwise.
  Result<StreamPtr> Accept(const Context& ctx) override {
    for (;;) {
      auto open = chans_->Pop(ctx);
      if (!open) {
        if (auto e = ctx.Err()) return *e;
        return kErrClosed;
      }
      auto ch = (*open)->Accept();
      if (ch) return ShareStream(*ch);
      log::WithError(ch.error()).Debug("client trust forwarding: accepting a forwarded connection failed");
    }
  }
  // The queue is closed first so that handOverForwardedStream's Push starts returning false; the
  // opens already queued are then drained and rejected, so none is left without an answer.
  Result<void> Close() override {
    chans_->Close();
    // Opens still waiting get their answer.
    while (auto open = chans_->TryPop()) (void)(*open)->Reject(ssh::kOpenConnectFailed, "client trust forwarding ended");
    return Ok();
  }
  std::string Address() const override { return path_; }
  uint16_t Port() const override { return 0; }

 private:
  std::shared_ptr<ssh::Queue<ssh::NewChannelPtr>> chans_;
  std::string path_;
};

// The upstream trust connection moves out of rec and rec.ctf is reset, so it is handed to exactly
// one server. The server runs on rec.server under a cancellable child of ctx, and that cancel
// becomes rec.stopServer. The thread logs a Run error and then closes the server in both cases.
Result<void> startClientTrustServer(const Context& ctx, const clientTrustForwarding& f, clientTrustListener& rec) {
  std::optional<client_trust_forwarding::client::Client> prev;
  client_trust_forwarding::client::Connection prevConn;
  if (rec.ctf) {
    prev = std::move(rec.ctf->client);
    prevConn = std::move(rec.ctf->conn);
    rec.ctf.reset();
  }
  std::shared_ptr<client_trust_forwarding::server::Server> srv = client_trust_forwarding::server::MakeServer(
      log::WithField("component", "client_trust_forwarding"), f.platform, rec.listener, rec.target, f.teamState,
      std::move(prev), std::move(prevConn));
  auto [sctx, stop] = WithCancel(ctx);
  rec.stopServer = stop;
  rec.server = std::thread([sctx, srv, l = f.l] {
    if (auto r = srv->Run(sctx); !r) l.Error("Error running client trust forwarding server", {typed::Err(r.error())});
    srv->Close();
  });
  return Ok();
}
}  // namespace

// When this client itself runs under forwarded trust (GetSocketFile is not empty), it connects to
// that trust first, and a failure there fails the whole call. The callback holds only a weak
// pointer, so it does not keep the record alive once the dialer drops it.
Result<std::pair<std::shared_ptr<clientTrustListener>, RequestCallback>> newClientTrustForwarding(
    const Context& ctx, clientTrustForwarding f) {
  auto rec = std::make_shared<clientTrustListener>();
  rec->chans = std::make_shared<ssh::Queue<ssh::NewChannelPtr>>();
  rec->socketPath = f.socketPath;
  rec->target = f.target;
  if (!client_trust_forwarding::GetSocketFile().empty()) {
    KX_ASSIGN_OR_RETURN(auto up, client_trust_forwarding::client::MakeClient(ctx, ""));
    rec->ctf = std::make_shared<clientTrustListener::upstream>();
    rec->ctf->conn = std::move(up.first);
    rec->ctf->client = std::move(up.second);
  }
  // A null observer is put in its place so the callback can call ChannelRequest without checking.
  if (!f.requestObserver) f.requestObserver = NullRequestObserver();
  std::weak_ptr<clientTrustListener> weak = rec;
  // Runs with the target connection and the session channel. It observes and sends env
  // KXT_AUTH_SOCK=socketPath, where a refused env is only logged, and then asks for
  // streamlocal-forward, where a refusal fails the callback. A trust server that fails to start is
  // only logged.
  RequestCallback callback = [ctx, f, weak](const PeerConn& conn, const ssh::ChannelPtr& channel) -> Result<void> {
    auto rec = weak.lock();
    if (!rec) return Error("client trust forwarding: the dialer is gone");
    const std::string payload = ssh::MarshalEnv("KXT_AUTH_SOCK", rec->socketPath);
    auto ro = f.requestObserver->ChannelRequest(1, RequestInfo("env", true, payload));
    if (!ro) {
      f.l.Error("Client Trust Forwarding: Error observing request", {typed::Err(ro.error())});
      return ro.error();
    }
    auto ok = channel->SendRequest("env", true, payload);
    if (!ok || !*ok) {
      f.l.Error("Client Trust Forwarding: Could not set env var",
                {typed::Err(ok ? Error("env request refused by the target") : ok.error())});
    }
    if (ok) {
      // The observer is given the reply only when the request got one; after a transport error it
      // stays unanswered.
      if (auto r = (*ro)(*ok, {}); !r) {
        f.l.Error("Client Trust Forwarding: Error observing reply", {typed::Err(r.error())});
        return r.error();
      }
    }
    cachedhttp::ScopedSpan span(ctx, "proxy.client.ForwardClientTrust.ListenUnix");
    KX_ASSIGN_OR_RETURN(auto listened, conn->SendRequest(span.ctx(), ssh::kStreamlocalForward, true,
                                                         ssh::MarshalString(rec->socketPath)));
    if (!listened.first) {
      return Error(fmt::format("client trust forwarding: the target refused to listen on {}", rec->socketPath));
    }
    // The listener exists only after the target has agreed to listen, so earlier forwarded opens
    // find no server to accept them.
    rec->listener = std::make_shared<forwardedSocketListener>(rec->chans, rec->socketPath);
    if (auto r = startClientTrustServer(span.ctx(), f, *rec); !r) {
      f.l.Error("Client Trust Forwarding: error in handler", {typed::Err(r.error())});
    }
    return Ok();
  };
  return std::pair{rec, callback};
}

bool handOverForwardedStream(const std::shared_ptr<clientTrustListener>& listener, const ssh::NewChannelPtr& open) {
  auto p = ParseForwardedStreamLocal(open->ExtraData());
  if (!p || !listener || p->SocketPath != listener->socketPath) return false;
  // Taken by the trust server's next accept; false once it has closed.
  return listener->chans->Push(open);
}

// Cancels before joining; otherwise the closer thread would still be waiting on its context and
// the join would never return.
fakeClient::~fakeClient() {
  if (stopCloser_) stopCloser_();
  if (closer_.joinable()) closer_.join();
}

void fakeClient::closeOnDone(const Context& ctx) {
  // Also ends (closing the client) when the dialer goes first.
  auto [c, cancel] = WithCancel(ctx);
  stopCloser_ = cancel;
  // The client is captured as its own shared pointer, so the thread can still close it after
  // sshClient is replaced or the dialer's members are gone.
  closer_ = std::thread([c, client = sshClient] {
    c.Wait();
    (void)client->Close();
  });
}

// The host-key and banner callbacks come from options, and UseInternalClientForPortForwarding is
// always false here. A ConditionalError (a pending access request) is returned without being
// logged, leaving the bridge to deal with it.
Result<PeerConn> fakeClient::Dial(const Context& ctx) {
  auto orch = (newWithOptions ? newWithOptions : NoOrchestrator)(
      conf, Options{options.proxyMode, false, options.hostKeyCallback, options.bannerCallback});
  if (!orch) {
    l.Error("Failed basic SSH setup", {typed::Err(orch.error())});
    return orch.error();
  }
  auto client = (*orch)->GetInternalGoClient(ctx, proxyCommandClient, target, bastions);
  if (!client) {
    if (!client.error().As<client::sdk::ConditionalError>()) {
      l.Error("Failed client SSH setup", {typed::Err(client.error())});
    }
    return client.error();
  }
  sshClient = *client;
  auto conn = sshClient->ConnectRaw(ctx);
  if (!conn) {
    l.Error("SSH connection failed", {typed::Err(conn.error())});
    return conn.error();
  }
  // The closer starts only after a connect succeeds, so a failed dial leaves no thread to join.
  closeOnDone(ctx);
  return conn->conn;
}

// Uses default Options and the hops already resolved in offlineHops, without platform resolution.
// When the connect fails, it closes the client and waits for its done signal before returning the
// connect error; if the close itself fails, that close error is returned instead.
Result<PeerConn> offlineClient::Dial(const Context& ctx) {
  auto orch = (newWithOptions ? newWithOptions : NoOrchestrator)(conf, Options{});
  if (!orch) {
    l.Error("Failed basic SSH setup", {typed::Err(orch.error())});
    return orch.error();
  }
  auto client = (*orch)->GetInternalGoClientWithResolved(ctx, offlineHops);
  if (!client) {
    l.Error("Failed client SSH setup", {typed::Err(client.error())});
    return client.error();
  }
  sshClient = *client;
  auto conn = sshClient->ConnectRaw(ctx);
  if (!conn) {
    l.Error("SSH connection failed", {typed::Err(conn.error())});
    if (auto c = sshClient->Close(); !c) {
      l.Error("Error while clsing connection", {typed::Err(c.error())});
      return c.error();
    }
    sshClient->Done()->Wait();
    return conn.error();
  }
  closeOnDone(ctx);
  return conn->conn;
}

// A fresh context is cancelled when the client's done signal is raised; with no client yet it
// reports finished at once.
Context fakeClient::Done() {
  if (!sshClient) return Ended();
  auto [c, cancel] = WithCancel(Context::Background());
  sshClient->Done()->OnRaise(cancel);
  return c;
}

std::optional<Error> fakeClient::Err() { return sshClient ? sshClient->Err() : std::nullopt; }

// The interval comes from the client; zero, a negative value or no client turns keepalives off.
// Otherwise, for a 15s interval, a keepalive goes out at 15s, 30s and so on until ctx ends, and a
// failed keepalive is logged without ending the loop.
void fakeClient::ServerAlive(const Context& ctx, const PeerConn& conn) {
  Duration interval = sshClient ? sshClient->ServerAliveInterval() : Duration::zero();
  if (interval <= Duration::zero()) return;
  while (SleepFor(ctx, interval)) {
    if (auto r = conn->SendRequest(ctx, ssh::kKeepalive, true); !r) {
      l.Error("failed to send ssh keepalive", {typed::Err(r.error())});
    }
  }
}

Result<std::shared_ptr<ssh::Agent>> fakeClient::ForwardAgent(const Context& parent, const ssh::ChannelPtr& channel,
                                                             bool clientWantsAgentForwarding) {
  cachedhttp::ScopedSpan span(parent, "proxy.client.ForwardAgent");
  const Context& ctx = span.ctx();
  // Forwards when the target client has agent forwarding on or the local client asked for it; with
  // neither, an empty agent pointer means no forwarding. If only the local client asked and no
  // client exists, this is an error.
  if (!(sshClient && sshClient->IsForwardAgentEnabled()) && !clientWantsAgentForwarding) {
    return std::shared_ptr<ssh::Agent>();
  }
  if (!sshClient) return Error("proxycommand: agent forwarding without a target client");
  auto signers = sshClient->GetSSHAgentSigners(ctx);
  if (!signers) {
    l.Error("Failed to get SSH Agents for forwarding", {typed::Err(signers.error())});
    return signers.error();
  }
  std::shared_ptr<ssh::Agent> agent = signers->agent;
  l.Debug("Forwarding SSH Agent enabled");
  l.Info(fmt::format("SSH Agent: Sending {} Request", ssh::kAuthAgentReq));
  KX_ASSIGN_OR_RETURN(bool ok, channel->SendRequest(ssh::kAuthAgentReq, true));
  // A denied request is only warned about; the agent from the signers is still returned.
  if (!ok) l.Warn("SSH Agent: forwarding request denied");
  return agent;
}

Result<FakeClientDialer::ClientTrust> fakeClient::ForwardClientTrust(const Context& parent) {
  cachedhttp::ScopedSpan span(parent, "proxy.client.ForwardClientTrust");
  const Context& ctx = span.ctx();
  // Each check that matches returns an empty ClientTrust, in this order: option off, service auth
  // on, no client or forwarding off on the target, local config "never".
  if (!options.allowClientTrustForwarding) return ClientTrust{};
  if (sshClient && sshClient->IsServiceAuthEnabled()) {
    l.Debug("Not forwarding client trust: ServiceAuthEnabled");
    return ClientTrust{};
  }
  if (!sshClient || !sshClient->IsForwardClientTrustEnabled()) {
    l.Debug("Not forwarding client trust: IsForwardClientTrustEnabled is false");
    return ClientTrust{};
  }
  if (conf.ClientTrustForwarding.Enable.Value() == "never") {
    l.Debug("Not forwarding client trust: local client config is Never");
    return ClientTrust{};
  }
  clientTrustForwarding f;
  f.l = l;
  f.socketPath = client_trust_forwarding::SetSocketFile(sshClient->GetUser());
  f.target = sshClient->GetTarget();
  f.requestObserver = requestObserver;
  f.platform = proxyCommandClient;
  f.teamState = teamState;
  KX_ASSIGN_OR_RETURN(auto made, newClientTrustForwarding(ctx, std::move(f)));
  {
    // Taken under ctMu_ because HandleForwardedLocalStream reads ctListener from the channel
    // dispatch.
    MutexLock lk(ctMu_);
    ctListener = made.first;
  }
  return ClientTrust{made.first->socketPath, std::move(made.second)};
}

// Copies the pointer under the lock and hands over outside it; before ForwardClientTrust has set a
// listener, the result is false.
Result<bool> fakeClient::HandleForwardedLocalStream(const Context&, const ssh::NewChannelPtr& open) {
  std::shared_ptr<clientTrustListener> listener;
  {
    MutexLock lk(ctMu_);
    listener = ctListener;
  }
  return handOverForwardedStream(listener, open);
}

Result<std::shared_ptr<bridgeServer>> New2(const Context& ctx, Config c) {
  auto fc = std::make_shared<fakeClient>();
  fc->l = c.L;
  fc->target = c.Target;
  fc->bastions = c.Bastions;
  fc->proxyCommandClient = c.Client;
  fc->teamState = c.TeamState;
  fc->conf = c.Conf;
  fc->requestObserver = c.Observer ? c.Observer : NullRequestObserver();
  fc->options = clientOptions{c.ProxyMode, c.AllowClientTrustForwarding, c.HostKeyCallback, c.BannerCallback};
  fc->newWithOptions = c.NewWithOptions ? c.NewWithOptions : SSHOrchestrator();
  bridgeConfig bc;
  bc.l = c.L;
  bc.targetName = c.Target;
  bc.fakeClientDialer = fc;
  bc.observer = c.Observer;
  bc.gatewayMode = c.ProxyMode;
  KX_ASSIGN_OR_RETURN(auto b, newBridgeServer(ctx, std::move(bc)));
  b->bridgeV3 = c.Conf.Beta.SSHBridgeV3.Value();
  return b;
}

// Takes the first DM credential whose GroupID equals OfflineGroupId; with no team state or no
// match, it fails before anything is built.
Result<std::shared_ptr<bridgeServer>> NewDM(const Context& ctx, DMConfig c) {
  c.L.Debug("finding creds");
  const state::DMCredential* cred = nullptr;
  if (c.TeamState) {
    for (const auto& dc : c.TeamState->DMCredentials) {
      c.L.Debug("cred.GroupId", {typed::String("group_id", dc.GroupID)});
      if (dc.GroupID == c.OfflineGroupId) {
        cred = &dc;
        break;
      }
    }
  }
  if (!cred) return Error(fmt::format("No credentials found for offline group {}", c.OfflineGroupId));

  // Two levels: the outer ConnectionInfo has one offline_gateway hop, whose OfflineHops is an
  // inner info with one ssh hop to the target, keyed by the target's name.
  auto inner = std::make_shared<client::sdk::ConnectionInfo>();
  client::sdk::SSHConnectionHop sshHop;
  sshHop.Address = c.Target;
  sshHop.CredentialKey = c.Target;
  inner->Hops.push_back({"ssh", sshHop});
  client::sdk::OfflineGatewayConnectionHop gw;
  gw.GatewayAddress = c.GatewayUrl;
  gw.CredentialKey = std::string(kDMGatewayKey);
  gw.OfflineGroupId = c.OfflineGroupId;
  gw.OfflineHops = inner;
  client::sdk::ConnectionInfo outer;
  outer.Hops.push_back({"offline_gateway", gw});
  outer.Creds.emplace();

  // The decrypted private key and the credential's certificate form a broker credential, stored on
  // the outer info under the gateway's key.
  KX_ASSIGN_OR_RETURN(std::string key, cred->GetDecryptedPrivateKey(ctx));
  client::sdk::BrokerCredential bc;
  bc.Type.value = "broker";
  bc.Details.certificate = cred->Certificate;
  bc.Details.private_key = key;
  if (auto s = outer.SetBrokerConnectionCred(std::string(kDMGatewayKey), bc); !s) {
    return s.error().Embed("Error setting credentials for offline gateway hop: " + s.error().Message());
  }

  // The offline dialer gets a null observer and default client options, and the bridge config sets
  // no observer or gateway mode.
  auto oc = std::make_shared<offlineClient>();
  oc->l = c.L;
  oc->teamState = c.TeamState;
  oc->conf = c.Config;
  oc->requestObserver = NullRequestObserver();
  oc->newWithOptions = c.NewWithOptions ? c.NewWithOptions : SSHOrchestrator();
  oc->offlineHops = std::move(outer);
  bridgeConfig b;
  b.l = c.L;
  b.targetName = c.Target;
  b.fakeClientDialer = oc;
  KX_ASSIGN_OR_RETURN(auto bridge, newBridgeServer(ctx, std::move(b)));
  bridge->bridgeV3 = c.Config.Beta.SSHBridgeV3.Value();
  return bridge;
}

}  // namespace kx::localkx::proxycommand
