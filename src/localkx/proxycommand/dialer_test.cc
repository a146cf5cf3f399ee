/*
 * Tests the proxy-command dialers against a real in-process SSH connection and fakes of the
 * orchestrator and its last-hop client. Pair runs a client and server handshake over a Unix
 * socketpair, plus a server thread that counts and records the requests it gets. FakeOrchestrator
 * hands one shared FakeClient, whose ConnectRaw exposes the Pair's client end, to the code under
 * test through the factory that Using builds. The tests cover online and offline dialling,
 * keepalive timing, agent and client-trust forwarding, parsing of forwarded stream-local payloads,
 * and the offline route that NewDM builds from team credentials.
 */
#include "localkx/proxycommand/dialer.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "client/sdk/user_types.h"
#include "keyring/keyring.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/session.h"
#include "sshagent/agent.h"

namespace kx::localkx::proxycommand {
namespace {

using namespace std::chrono_literals;

// A connected pair of our own client and server; the server counts the
// keepalives and agent requests it gets and refuses agent forwarding. With
// `grant` it takes "env" and socket forwarding, recording what it was asked.
struct Pair {
  // These are two ends of one SSH connection: tests give client to FakeClient or use it directly,
  // while server is driven by the serve thread and, in one test, opens channels back.
  std::shared_ptr<ssh::Conn> client, server;
  // Atomic because the serve threads increment them while the test thread reads them.
  std::atomic<int> keepalives{0}, agentReqs{0};
  // Read by the serve threads on every reply, so a test may set it after construction as long as
  // it does so before the requests arrive.
  std::atomic<bool> grant{false};
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu: "type payload" of env and socket forwarding
  std::jthread serve;
  Pair() {
    int fds[2];
    // Without a socketpair no test can run, so the process stops here.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    // Each socketpair end is bidirectional, so the same descriptor serves as both the read and the
    // write side.
    auto a = std::make_shared<FdStream>(fds[0], fds[0]), b = std::make_shared<FdStream>(fds[1], fds[1]);
    ssh::ServerConfig sc;
    // Static, so the Ed25519 host key is generated once per process and shared by every Pair.
    static auto key = std::make_shared<ssh::PrivateKey>(*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519));
    sc.host_keys = {key};
    // The server skips client authentication, so the client needs only a user name to finish its
    // handshake.
    sc.no_client_auth = true;
    // The server handshake runs on another thread because both sides must exchange messages at
    // once. The lambda captures b and sc by reference, which holds only because srv.get() below
    // waits for it before the constructor returns.
    auto srv = std::async(std::launch::async,
                          [&] { return ssh::ServerHandshake(Context::Background(), ShareStream(b), sc); });
    ssh::ClientConfig cc;
    cc.user = "u";
    // Any host key is accepted, since the server's key is made on the spot.
    cc.host_key_callback = [](const ssh::PublicKey&) { return Ok(); };
    client = *ssh::ClientHandshake(Context::Background(), ShareStream(a), cc);
    server = *srv.get();
    // Global requests are served on an inner thread so that they are answered while the outer loop
    // sits in a channel's request loop. The inner jthread is joined when the outer loop ends.
    serve = std::jthread([this] {
      std::jthread globals([this] {
        // Pop yields nothing once the queue ends, which happens when the destructor closes the
        // connection.
        while (auto r = server->GlobalRequests().Pop()) {
          if ((*r)->type == ssh::kKeepalive) ++keepalives;
          if ((*r)->type == ssh::kStreamlocalForward) Ask(**r);
          (void)(*r)->Reply(grant && (*r)->type == ssh::kStreamlocalForward);
        }
      });
      // Channels are served one at a time: a channel's request loop must end before the next
      // channel is accepted.
      while (auto open = server->IncomingChannels().Pop()) {
        auto ch = *(*open)->Accept();
        while (auto r = ch->Requests().Pop()) {
          if ((*r)->type == ssh::kAuthAgentReq) ++agentReqs;
          if ((*r)->type == "env") Ask(**r);
          (void)(*r)->Reply(grant && (*r)->type == "env");
        }
      }
    });
  }
  // Closing both ends ends their queues, so the serve loops finish. serve is declared last and is
  // destroyed first, which joins that thread after this body runs.
  ~Pair() {
    client->Close();
    server->Close();
  }
  void Ask(const ssh::Request& r) {
    std::lock_guard l(mu);
    // The "type payload" form with one space matches the expected strings in the client-trust
    // test.
    asked.push_back(r.type + " " + r.payload);
  }
  // Returns a copy, so the caller compares without holding the lock.
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }
};

// The internal client of the last hop, as the orchestrator hands it over.
class FakeClient final : public sshclient::Client {
 public:
  std::shared_ptr<sshutils::AuthProvider> AuthProvider() override { return nullptr; }
  // Only ConnectRaw serves these tests; Connect and ConnectWith just return an error.
  Result<std::shared_ptr<sshclient::SSHClient>> Connect(const Context&) override { return Error("unused"); }
  Result<std::shared_ptr<sshclient::SSHClient>> ConnectWith(const Context&, sshclient::RawConn) override {
    return Error("unused");
  }
  Result<sshclient::RawConn> ConnectRaw(const Context&) override {
    // A set connectErr makes the raw connect fail, as in the offline test.
    if (connectErr) return *connectErr;
    // The channel and global-request queues are taken from the same connection that RawConn
    // carries.
    return sshclient::RawConn{conn, &conn->IncomingChannels(), &conn->GlobalRequests()};
  }
  // Counts calls and raises done, so tests can check that the client was closed exactly once.
  Result<void> Close() override {
    ++closes;
    done->Raise();
    return Ok();
  }
  std::shared_ptr<sshclient::DoneSignal> Done() override { return done; }
  std::optional<Error> Err() override { return std::nullopt; }
  Duration ServerAliveInterval() override { return interval; }
  bool IsServiceAuthEnabled() override { return serviceAuth; }
  bool IsForwardClientTrustEnabled() override { return trust; }
  std::string GetUser() override { return "user"; }
  std::string GetTarget() override { return "target"; }
  bool IsForwardAgentEnabled() override { return forwardAgent; }
  // An empty union agent and no signers.
  Result<sshclient::AgentSigners> GetSSHAgentSigners(const Context&) override {
    return sshclient::AgentSigners{sshagent::NewUnionAgent({}), {}};
  }

  // Set by the tests to a Pair's client end.
  PeerConn conn;
  std::optional<Error> connectErr;
  Duration interval{};
  bool serviceAuth = false, trust = false, forwardAgent = false;
  std::atomic<int> closes{0};
  std::shared_ptr<sshclient::DoneSignal> done = std::make_shared<sshclient::DoneSignal>();
};

class FakeOrchestrator final : public KXTSSHClient {
 public:
  // Records the target before the error check, so tests see it even when the dial fails; on
  // success every call returns the same FakeClient.
  Result<std::shared_ptr<sshclient::Client>> GetInternalGoClient(const Context&, std::shared_ptr<client::sdk::ProxyCommandClient>,
                                                      const std::string& t, const std::vector<std::string>&) override {
    target = t;
    if (err) return *err;
    return std::shared_ptr<sshclient::Client>(client);
  }
  Result<std::shared_ptr<sshclient::Client>> GetInternalGoClientWithResolved(const Context&,
                                                                  const client::sdk::ConnectionInfo& info) override {
    // Recorded before the error check, so the NewDM test can inspect the route although the dial
    // fails.
    resolved = info;
    if (err) return *err;
    return std::shared_ptr<sshclient::Client>(client);
  }
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::optional<Error> err;
  std::string target;
  client::sdk::ConnectionInfo resolved;
};

// The returned factory ignores the config, copies the options into seen when it is given, and
// always returns o.
NewWithOptionsFunc Using(std::shared_ptr<FakeOrchestrator> o, Options* seen = nullptr) {
  return [o, seen](const kxt::config::Config&, const Options& opts) -> Result<std::shared_ptr<KXTSSHClient>> {
    if (seen) *seen = opts;
    return std::shared_ptr<KXTSSHClient>(o);
  };
}

TEST(Dialer, OnlineDialPassesAPendingAccessRequestAndClosesWithTheBridge) {
  auto orch = std::make_shared<FakeOrchestrator>();
  // The conditional error is wrapped with "resolve"; the test expects As to still find it through
  // the wrap.
  orch->err = client::sdk::MakeConditionalError({"pending", {}}).Wrap("resolve");
  fakeClient fc;
  fc.target = "me@host";
  fc.options.proxyMode = true;
  Options seen;
  fc.newWithOptions = Using(orch, &seen);
  // The first dial meets the pending error; the second, below, succeeds over a Pair.
  auto d = fc.Dial(Context::Background());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().As<client::sdk::ConditionalError>(), nullptr);
  EXPECT_TRUE(seen.ProxyMode);
  EXPECT_FALSE(seen.UseInternalClientForPortForwarding);
  EXPECT_EQ(orch->target, "me@host");

  Pair p;
  orch->err.reset();
  orch->client->conn = p.client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(fc.Dial(ctx));
  // The bridge stays open while its context lives; cancelling it must finish the bridge and close
  // the client exactly once.
  EXPECT_FALSE(fc.Done().Done());
  cancel();
  EXPECT_TRUE(fc.Done().WaitFor(20s));
  EXPECT_EQ(orch->client->closes, 1);

  fakeClient none;  // no orchestrator at all
  // Built with no factory, this dial fails with ErrNoOrchestrator.
  EXPECT_TRUE(none.Dial(Context::Background()).error().Is(ErrNoOrchestrator));
}

TEST(Dialer, OfflineDialClosesTheClientWhenTheConnectionFails) {
  auto orch = std::make_shared<FakeOrchestrator>();
  orch->client->connectErr = Error("gateway refused");
  offlineClient oc;
  oc.newWithOptions = Using(orch);
  auto d = oc.Dial(Context::Background());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "gateway refused");
  EXPECT_EQ(orch->client->closes, 1);
}

TEST(Dialer, KeepalivesFollowTheHostsInterval) {
  // A zero interval sends no keepalives. With 300ms inside the 750ms timeout, ticks at 300ms and
  // 600ms give 2.
  for (auto [interval, want] : {std::pair{Duration(0), 0}, std::pair{Duration(300ms), 2}}) {
    Pair p;
    auto orch = std::make_shared<FakeOrchestrator>();
    orch->client->conn = p.client;
    orch->client->interval = interval;
    fakeClient fc;
    fc.newWithOptions = Using(orch);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 750ms);
    ASSERT_TRUE(fc.Dial(ctx));
    fc.ServerAlive(ctx, p.client);
    // Counted after ServerAlive returns, with the label showing which interval failed.
    EXPECT_EQ(p.keepalives, want) << interval.count();
    cancel();
  }
}

TEST(Dialer, AgentForwardingAsksTheTargetAndKeepsTheAgentWhenRefused) {
  Pair p;
  auto orch = std::make_shared<FakeOrchestrator>();
  orch->client->conn = p.client;
  fakeClient fc;
  fc.newWithOptions = Using(orch);
  ASSERT_TRUE(fc.Dial(Context::Background()));
  auto ch = *p.client->OpenChannel(Context::Background(), "session");
  // With neither the client nor the config asking, no agent is made and no auth-agent request is
  // sent.
  auto none = fc.ForwardAgent(Context::Background(), ch, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(p.agentReqs, 0);
  for (bool client_wants : {true, false}) {
    // Each round, exactly one of the two sources asks for forwarding: first the caller, then the
    // config.
    orch->client->forwardAgent = !client_wants;
    auto agent = fc.ForwardAgent(Context::Background(), ch, client_wants);
    ASSERT_TRUE(agent);
    EXPECT_NE(*agent, nullptr);  // refused by the target, still kept
  }
  // One request per round, both refused by the server, yet each round still returned an agent.
  EXPECT_EQ(p.agentReqs, 2);
}

// Trust is forwarded only with the option allowed, service auth off, trust on and the local
// setting "auto". Each other case flips one of these, and "never" blocks it too.
TEST(Dialer, ClientTrustIsForwardedOnlyWhenEverySettingAllowsIt) {
  auto orch = std::make_shared<FakeOrchestrator>();
  fakeClient fc;
  // Set directly, so no dial is needed.
  fc.sshClient = orch->client;
  struct Case {
    bool allow, serviceAuth, trust;
    std::string local;
    bool tried;
  };
  for (const Case& c : {Case{false, false, true, "", false}, Case{true, true, true, "", false},
                        Case{true, false, false, "", false}, Case{true, false, true, "never", false},
                        Case{true, false, true, "auto", true}}) {
    fc.options.allowClientTrustForwarding = c.allow;
    orch->client->serviceAuth = c.serviceAuth;
    orch->client->trust = c.trust;
    fc.conf.ClientTrustForwarding.Enable.SetValue(c.local);
    auto r = fc.ForwardClientTrust(Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    if (c.tried) {
      // The socket sits under a per-user directory; "user" comes from FakeClient::GetUser.
      EXPECT_TRUE(r->socket.starts_with("/var/run/kxtd/client_trust_forwarding/user/")) << r->socket;
      EXPECT_TRUE(r->callback);
    } else {
      EXPECT_EQ(r->socket, "");
      EXPECT_FALSE(r->callback);
    }
  }
}

// A platform that hands out one token per target.
class Platform final : public client::sdk::ForwardTrustClient {
 public:
  Result<client::sdk::ForwardTrustToken> ForwardTrustToken(const Context&,
                                                           const client::sdk::ForwardTrustTokenBody& b) override {
    // The token names its target and expires five minutes after it is issued.
    return client::sdk::ForwardTrustToken{"token-for-" + b.target, std::chrono::system_clock::now() + 5min};
  }
};

TEST(Dialer, ClientTrustCallbackSetsTheSocketAndHandsItsConnectionsToTheTrustServer) {
  // For both refusal and grant, the callback must ask for env KXT_AUTH_SOCK and then stream-local
  // forwarding, in that order.
  for (bool grant : {false, true}) {
    Pair p;
    p.grant = grant;
    clientTrustForwarding f;
    f.socketPath = "/run/u/trust.sock";
    f.target = "target";
    f.platform = std::make_shared<Platform>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto made = newClientTrustForwarding(ctx, f);
    ASSERT_TRUE(made) << made.error().Message();
    auto& [listener, callback] = *made;
    auto ch = *p.client->OpenChannel(Context::Background(), "session");
    auto r = callback(p.client, ch);
    const std::vector<std::string> asked{"env " + ssh::MarshalEnv("KXT_AUTH_SOCK", "/run/u/trust.sock"),
                                         std::string(ssh::kStreamlocalForward) + " " +
                                             ssh::MarshalString("/run/u/trust.sock")};
    EXPECT_EQ(p.Asked(), asked);
    if (!grant) {
      ASSERT_FALSE(r);  // the env refusal is only logged; the refused listen is the error
      EXPECT_EQ(r.error().Message(), "client trust forwarding: the target refused to listen on /run/u/trust.sock");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // The target's connection to the socket reaches the trust server; one to
    // another socket is not taken.
    for (std::string path : {"/run/u/other.sock", "/run/u/trust.sock"}) {
      // Opened on another thread because OpenChannel waits until the client side accepts or
      // rejects.
      auto opened = std::async(std::launch::async, [&] {
        return p.server->OpenChannel(Context::Background(), ssh::kForwardedStreamlocal, ssh::MarshalStreamlocal(path));
      });
      auto open = p.client->IncomingChannels().Pop();
      ASSERT_TRUE(open);
      // Returns true only when the channel's socket path matches the listener's socket.
      bool taken = handOverForwardedStream(listener, *open);
      EXPECT_EQ(taken, path == "/run/u/trust.sock");
      // An untaken channel is rejected, so the server's OpenChannel fails instead of waiting.
      if (!taken) (void)(*open)->Reject(ssh::kOpenConnectFailed, "not taken");
      auto got = opened.get();
      EXPECT_EQ(bool(got), taken);
      if (got) (void)(*got)->Close();
    }
    cancel();
  }
}

TEST(Dialer, ForwardedStreamsOfOtherSocketsAreNotTaken) {
  // A marshalled socket path parses; two zero bytes do not.
  EXPECT_TRUE(ParseForwardedStreamLocal(ssh::MarshalStreamlocal("/run/trust.sock")));
  EXPECT_FALSE(ParseForwardedStreamLocal("\x00\x00"));
  auto p = ParseForwardedStreamLocal(ssh::MarshalStreamlocal("/x"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SocketPath, "/x");
}

// Of the three credentials, group g1 has two, and the first one listed must be picked; group g9
// has none.
TEST(Dialer, NewDMFindsTheGroupsCredentialAndBuildsTheOfflineRoute) {
  Context ctx = keyring::WithKeyring(Context::Background(), keyring::InsecureNoopKeyring());
  auto team = std::make_shared<state::TeamState>();
  for (auto [group, cert] : {std::pair{"g0", "cert-0"}, std::pair{"g1", "cert-1"}, std::pair{"g1", "cert-2"}}) {
    state::DMCredential c;
    c.GroupID = group;
    c.Certificate = cert;
    // The key is stored through the keyring in ctx, a no-op keyring here.
    ASSERT_TRUE(c.SetPrivateKey(ctx, std::string("key-of-") + cert));
    team->DMCredentials.push_back(c);
  }
  DMConfig c;
  c.TeamState = team;
  c.OfflineGroupId = "g9";
  c.Target = "db1";
  c.GatewayUrl = "gw.example:443";
  auto missing = NewDM(ctx, c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "No credentials found for offline group g9");

  auto orch = std::make_shared<FakeOrchestrator>();
  orch->err = Error("no gateway here");
  c.OfflineGroupId = "g1";
  c.NewWithOptions = Using(orch);
  auto bridge = NewDM(ctx, c);
  ASSERT_TRUE(bridge) << bridge.error().Message();
  // Dialling hands the route to the orchestrator.
  auto in = std::make_shared<FdStream>(-1, -1, false);
  auto served = (*bridge)->ListenAndServe(in, in);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "no gateway here");
  const auto& info = orch->resolved;
  ASSERT_EQ(info.Hops.size(), 1u);
  EXPECT_EQ(info.Hops[0].Type, "offline_gateway");
  const auto& gw = std::get<client::sdk::OfflineGatewayConnectionHop>(info.Hops[0].Details);
  EXPECT_EQ(gw.GatewayAddress, "gw.example:443");
  EXPECT_EQ(gw.CredentialKey, "__dm_gateway__");
  EXPECT_EQ(gw.OfflineGroupId, "g1");
  ASSERT_TRUE(gw.OfflineHops);
  ASSERT_EQ(gw.OfflineHops->Hops.size(), 1u);
  EXPECT_EQ(gw.OfflineHops->Hops[0].Type, "ssh");
  const auto& hop = std::get<client::sdk::SSHConnectionHop>(gw.OfflineHops->Hops[0].Details);
  EXPECT_EQ(hop.Address, "db1");
  EXPECT_EQ(hop.CredentialKey, "db1");
  // The broker credential is found under the same key as the gateway hop's CredentialKey.
  auto cred = info.GetBrokerConnectionCred("__dm_gateway__");
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->Type.value, "broker");
  EXPECT_EQ(cred->Details.certificate, "cert-1");  // the first credential of the group
  EXPECT_EQ(cred->Details.private_key, "key-of-cert-1");
}

}  // namespace
}  // namespace kx::localkx::proxycommand
