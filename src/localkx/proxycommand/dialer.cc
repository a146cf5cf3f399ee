#include "localkx/proxycommand/dialer.h"

#include <fmt/format.h>

#include "base/cleanup.h"
#include "lib/ssh/session.h"
#include "lib/ssh/wire.h"

namespace kx::localkx::proxycommand {

namespace typed = log::typed;

const Error ErrNoOrchestrator = Error::Sentinel("proxycommand: no SSH orchestrator in this build");

namespace {
constexpr std::string_view kDMGatewayKey = "__dm_gateway__";

Result<std::shared_ptr<KXTSSHClient>> NoOrchestrator(const kxt::config::Config&, const Options&) {
  return ErrNoOrchestrator;
}

Context Ended() {
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  return c;
}
}  // namespace

Result<forwardedStreamLocalPayload> ParseForwardedStreamLocal(std::string_view extra) {
  ssh::Reader r(extra);
  forwardedStreamLocalPayload p;
  KX_ASSIGN_OR_RETURN(p.SocketPath, r.String());
  KX_ASSIGN_OR_RETURN(p.Reserved0, r.String());
  return p;
}

fakeClient::~fakeClient() {
  if (stopCloser_) stopCloser_();
  if (closer_.joinable()) closer_.join();
}

void fakeClient::closeOnDone(const Context& ctx) {
  // Also ends (closing the client) when the dialer goes first.
  auto [c, cancel] = WithCancel(ctx);
  stopCloser_ = cancel;
  closer_ = std::thread([c, client = sshClient] {
    c.Wait();
    (void)client->Close();
  });
}

Result<PeerConn> fakeClient::Dial(const Context& ctx) {
  auto orch = (newWithOptions ? newWithOptions : NoOrchestrator)(
      conf, Options{options.proxyMode, false, options.hostKeyCallback, options.bannerCallback});
  if (!orch) {
    l.Error("Failed basic SSH setup", {typed::Err(orch.error())});
    return orch.error();
  }
  auto client = (*orch)->GetInternalGoClient(ctx, proxyCommandClient.get(), target, bastions);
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
  closeOnDone(ctx);
  return conn->conn;
}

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

Context fakeClient::Done() {
  if (!sshClient) return Ended();
  auto [c, cancel] = WithCancel(Context::Background());
  sshClient->Done()->OnRaise(cancel);
  return c;
}

std::optional<Error> fakeClient::Err() { return sshClient ? sshClient->Err() : std::nullopt; }

void fakeClient::ServerAlive(const Context& ctx, const PeerConn& conn) {
  Duration interval = sshClient ? sshClient->ServerAliveInterval() : Duration::zero();
  if (interval <= Duration::zero()) return;
  while (SleepFor(ctx, interval)) {
    if (auto r = conn->SendRequest(ctx, ssh::kKeepalive, true); !r) {
      l.Error("failed to send ssh keepalive", {typed::Err(r.error())});
    }
  }
}

Result<std::shared_ptr<ssh::Agent>> fakeClient::ForwardAgent(const Context& ctx, const ssh::ChannelPtr& channel,
                                                             bool clientWantsAgentForwarding) {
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
  if (!ok) l.Warn("SSH Agent: forwarding request denied");
  return agent;
}

Result<FakeClientDialer::ClientTrust> fakeClient::ForwardClientTrust(const Context&) {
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
  // The trust server that answers on the target's socket is not part of
  // this build; the bridge warns and the session goes on without it.
  return Error("client trust forwarding: no trust server in this build");
}

Result<bool> fakeClient::HandleForwardedLocalStream(const Context& ctx, const ssh::NewChannelPtr& open) {
  auto p = ParseForwardedStreamLocal(open->ExtraData());
  auto listener = ctListener;
  if (!p || !listener || p->SocketPath != listener->socketPath) return false;
  // Waits until the listener takes it, or the bridge ends.
  if (!listener->chans->Push(open)) return false;
  (void)ctx;
  return true;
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

  KX_ASSIGN_OR_RETURN(std::string key, cred->GetDecryptedPrivateKey(ctx));
  client::sdk::BrokerCredential bc;
  bc.Type.value = "broker";
  bc.Details.certificate = cred->Certificate;
  bc.Details.private_key = key;
  if (auto s = outer.SetBrokerConnectionCred(std::string(kDMGatewayKey), bc); !s) {
    return s.error().Embed("Error setting credentials for offline gateway hop: " + s.error().Message());
  }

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
