// Every span the system names, with its tags, made by the path that should
// make it. One recorder keeps what ends; each row runs one path and names the
// spans it must have produced.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/threads.h"
#include "appdir/appdir.h"
#include "aws/metadata/metadata.h"
#include "azure/metadata/metadata.h"
#include "base/threads.h"
#include "base/clock.h"
#include "cachedhttp/tracing.h"
#include "client/lmx/client.h"
#include "client/sdk/remote_client.h"
#include "client_trust_forwarding/client/client.h"
#include "client_trust_forwarding/server/server.h"
#include "gce/metadata/metadata.h"
#include "keyring/keyring.h"
#include "kxt/cli.h"
#include "kxt/entries.h"
#include "lib/log/logger.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/agent_testing.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/keys.h"
#include "lib/ssh/sshd_fixture.h"
#include "lib/winsim/testing.h"
#include "localkx/device/device.h"
#include "localkx/portforward/portforward.h"
#include "localkx/proxycommand/dialer.h"
#include "localkx/proxycommand/proxy.h"
#include "localkx/rdpto/launcher.h"
#include "localkx/rdpto/viewer.h"
#include "localkx/sshclient/client.h"
#include "localkx/sshto/internal.h"
#include "localkx/state/state.h"
#include "localstore/dcache/dcache.h"
#include "localstore/rdpcfm/rdpcfm.h"
#include "sshutils/conf/parser.h"
#include "support/loopback_http.h"
#include "utils/tracing/tracing.h"

namespace kx {
namespace {

using cachedhttp::FinishedSpan;
using cachedhttp::TagValue;

// Collects every finished span in memory for the test to inspect. The mutex is needed because
// spans also end on other threads: async handshakes, the `Answer` threads and the forwarding
// server's thread.
class Keep final : public cachedhttp::SpanRecorder {
 public:
  // This is called from whichever thread ends a span, so the append is done under the lock.
  void RecordSpan(const FinishedSpan& s) override {
    std::lock_guard l(mu_);
    spans_.push_back(s);
  }
  std::vector<FinishedSpan> Take() {
    std::lock_guard l(mu_);
    // This swaps the collected list for an empty one under the lock, so a span ending after the
    // swap lands in the next batch. The test loop calls `Take` before and after each row so that a
    // row sees only its own spans.
    return std::exchange(spans_, {});
  }

 private:
  std::mutex mu_;
  std::vector<FinishedSpan> spans_;
};

// What a tag must be: any value, absent, or this value.
struct Any {};
// `Absent` passes only when the tag is not set at all. `Any` passes when it is set to anything.
struct Absent {};
using Expect = std::variant<Any, Absent, bool, int64_t, std::string>;

// One span a row must produce: the span's name, plus the tags to check on it.
struct Want {
  std::string name;
  std::map<std::string, Expect> tags;  // tags not named here are not checked
};

// Renders a tag value for failure messages. Strings are quoted; numbers and bools go through
// `std::to_string`, so a bool prints as 0 or 1.
std::string Show(const TagValue& v) {
  return std::visit([](const auto& x) {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) return "\"" + x + "\"";
    else return std::to_string(x);
  }, v);
}

// Empty when some span of that name has every tag as expected.
std::string Mismatch(const std::vector<FinishedSpan>& got, const Want& w) {
  // This text is returned only when no span has the wanted name. Once a span with that name is
  // found, it is replaced by that span's list of failed tags.
  std::string why = "no span \"" + w.name + "\"";
  for (const FinishedSpan& s : got) {
    if (s.span.name != w.name) continue;
    // Each span with the wanted name is checked from scratch. When several spans share the name
    // and none matches, the reason returned is the one for the last span checked.
    why.clear();
    for (const auto& [key, e] : w.tags) {
      auto it = s.tags.find(key);
      // For `Absent`, any value at all counts as a failure, reported with the value found.
      if (std::holds_alternative<Absent>(e)) {
        if (it != s.tags.end()) why += " " + key + " set to " + Show(it->second) + ";";
        continue;
      }
      if (it == s.tags.end()) {
        why += " no tag " + key + ";";
        continue;
      }
      // For `Any`, being present is enough.
      if (std::holds_alternative<Any>(e)) continue;
      // Turns the expectation into a `TagValue` for comparison. The `false` branch exists only to
      // make the visitor compile, because `Any` and `Absent` both continued above.
      TagValue want = std::visit(
          [](const auto& x) -> TagValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Any> ||
                          std::is_same_v<std::decay_t<decltype(x)>, Absent>) {
              return false;
            } else {
              return x;
            }
          },
          e);
      // Variant comparison also compares which alternative is held, so an `int64_t` expectation
      // fails against a tag stored as a different type. For example, a `Want` with `error` true
      // against a span whose `error` is false adds " error is 0, not 1;".
      if (it->second != want) why += " " + key + " is " + Show(it->second) + ", not " + Show(want) + ";";
    }
    // The first span whose checked tags all match ends the search with success.
    if (why.empty()) return "";
    // The span name is put in front of the reason, giving for example "device.Gather: error is 0,
    // not 1;".
    why = w.name + ":" + why;
  }
  return why;
}

// A host whose facts are fixed; `broken` fails the first of them.
class FakePlatform final : public localkx::device::Platform {
 public:
  // No DHCP options on any interface.
  Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context&, int) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> ComputerSystemProductUUIDs(const Context&) override {
    return std::vector<std::string>{"UUID-1"};
  }
  Result<std::string> ProductName() override {
    // The "failed gather" row sets `broken`, which makes this the fact that fails. That row then
    // expects `device.Gather` to end with `error` true.
    if (broken) return Error("registry: ProductName missing");
    return std::string("Windows Server 2022 Datacenter");
  }
  std::optional<std::string> CSDVersion() override { return std::nullopt; }
  Result<uint32_t> ProductType() override { return uint32_t{3}; }
  Result<localkx::device::OSVersion> Version() override { return localkx::device::OSVersion{10, 0, 20348}; }
  Result<std::string> Hostname() override { return std::string("web01"); }
  Result<uint64_t> UptimeSeconds() override { return uint64_t{1}; }
  // 1 << 33 bytes, which is 8 GiB.
  Result<uint64_t> TotalMemory() override { return uint64_t{1} << 33; }
  Result<std::vector<localkx::device::NetInterface>> Interfaces() override {
    return std::vector<localkx::device::NetInterface>{};
  }
  int RDPPort() override { return 3389; }
  Result<bool> BitLocker() override { return false; }
  Result<bool> FirewallHealth() override { return true; }
  Result<bool> AutoUpdateHealth() override { return true; }
  Result<bool> AntiVirusHealth() override { return true; }
  Result<bool> AntiSpywareHealth() override { return true; }
  // Points at a path that does not exist.
  std::string SSHDConfigPath() override { return "/nonexistent/sshd_config"; }
  bool broken = false;
};

// An SSH connection inside this process: the client end and the server end.
struct SshPair {
  // Builds a connected client and server over a Unix socket pair, with no real network involved.
  SshPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    // The static makes one Ed25519 host key, generated on first use and shared by every `SshPair`.
    static auto key = std::make_shared<ssh::PrivateKey>(*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519));
    ssh::ServerConfig sc;
    sc.host_keys = {key};
    sc.no_client_auth = true;
    // The server handshake runs on its own thread because both ends must exchange messages at the
    // same time; doing both handshakes on one thread would block forever. `sc` is captured by
    // reference, which holds because `srv.get()` is called before the constructor returns.
    auto srv = std::async(std::launch::async, [&, fd = fds[1]]() {
      return ssh::ServerHandshake(Context::Background(), std::make_unique<FdStream>(fd, fd), sc);
    });
    ssh::ClientConfig cc;
    cc.user = "u";
    // Any host key is accepted, since the key is generated fresh.
    cc.host_key_callback = [](const ssh::PublicKey&) { return Ok(); };
    client = *ssh::ClientHandshake(Context::Background(), std::make_unique<FdStream>(fds[0], fds[0]), cc);
    // Waits for the server side of the handshake to finish.
    server = *srv.get();
  }
  ~SshPair() {
    client->Close();
    server->Close();
  }
  // The server's end of a session the client opens.
  std::pair<ssh::ChannelPtr, ssh::ChannelPtr> Session() {
    // The accept runs on another thread because `OpenChannel` waits for the server to answer the
    // open request. The accepting thread pops the next incoming channel, accepts it, and hands
    // back the server's end.
    auto accepted = std::async(std::launch::async, [this] { return *(*server->IncomingChannels().Pop())->Accept(); });
    ssh::ChannelPtr mine = *client->OpenChannel(Context::Background(), "session");
    return {mine, accepted.get()};
  }
  std::shared_ptr<ssh::Conn> client, server;
};

// Answers every request on `ch` with `ok` until the channel ends.
std::jthread Answer(ssh::ChannelPtr ch, bool ok) {
  return std::jthread([ch, ok] {
    while (auto r = ch->Requests().Pop()) (void)(*r)->Reply(ok);
  });
}

// Binds port 0 to get a free local port and returns its address. The listener goes out of scope on
// return, leaving an address nothing listens on, so connections to it are refused.
std::string ClosedAddress() {
  auto l = ListenTCP("127.0.0.1", 0);
  return (*l)->Address();
}

// A viewer that is always there and never runs: the launch ends before it.
class NoViewer final : public localkx::rdpto::Viewer {
 public:
  Result<void> LocateClient(const kxt::config::Config&) override { return Ok(); }
  // Returns false because the launch is expected to end before the viewer is ever run.
  Result<bool> Run(const Context&) override { return false; }
  Result<void> Setup(localkx::rdpto::ViewerSetup) override { return Ok(); }
};

// Hands out one fixed token, `tok-1`, which expires three minutes after the real clock's current
// time.
class ForwardTrust final : public client::sdk::ForwardTrustClient {
 public:
  Result<client::sdk::ForwardTrustToken> ForwardTrustToken(const Context&,
                                                           const client::sdk::ForwardTrustTokenBody&) override {
    return client::sdk::ForwardTrustToken{"tok-1", SystemClock().Now() + std::chrono::minutes(3)};
  }
};

// Returns one fixed bearer token for the REST SDK row.
class UserToken final : public client::lmx::TokenSource {
 public:
  Result<client::lmx::OAuth2Token> Token() const override { return client::lmx::OAuth2Token{"user-token-1", "Bearer"}; }
};

// What the rows share: loopback servers, a closed address every cloud
// probe misses on, and an sshd with a key for this user.
struct Env {
  // Points the AWS and Azure metadata probes at the closed address, and limits the GCE probe
  // targets to the closed address and localhost. The reset calls clear any detection already
  // cached, so the gather rows really make the probe requests.
  Env() {
    setenv("AWS_METADATA_HOST", closed.c_str(), 1);
    setenv("AZURE_METADATA_HOST", closed.c_str(), 1);
    unsetenv("GCE_METADATA_HOST");
    gce::metadata::SetProbeTargetsForTest({closed, "localhost"});
    gce::metadata::ResetForTest();
    aws::metadata::ResetForTest();
    // A bastion on a closed port, then the RDP host.
    const std::string connection_info =
        R"({"hops":[{"type":"ssh","hop_details":{"address":")" + closed +
        R"(","credential_key":"c1"}},{"type":"rdp","hop_details":{"type":"brokered","address":"127.0.0.1",)"
        R"("broker_port":4421,"credential_key":"c1"}}],"credentials":{}})";
    // Every response carries `Request-Id` `rid-7`, which the first row expects in
    // `http.request_id`. Paths ending in `/poll` answer VALID for the MFA wait. Paths ending in
    // `/connection_info` return the bastion-then-RDP hops. Everything else gets `{}`.
    platform_api.Set([connection_info](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Request-Id", "rid-7");
      if (req.path.ends_with("/poll")) return res.set_content(R"({"state":"VALID"})", "application/json");
      if (req.path.ends_with("/connection_info")) return res.set_content(connection_info, "application/json");
      res.set_content("{}", "application/json");
    });
    // The Azure stub answers any path with a `vmId`; it is used only while the "Azure answers" row
    // points the host variable at it.
    azure_md.Set([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"compute":{"vmId":"vm-1"}})", "application/json");
    });
    // Creates a key pair with an empty passphrase in the temp dir, so the dials need no prompt.
    ssh::testing::Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir / "id");
    // The key is authorized only when sshd came up; the test asserts readiness before running any
    // row.
    if (sshd.ready()) sshd.Authorize(ssh::testing::ReadFile(dir / "id.pub"));
    const std::string port = std::to_string(sshd.port());
    // Writes four hosts to the SSH config. `t` dials sshd directly. `t2` reaches the same sshd
    // through a JSON ProxyCommand that forwards natively via `t`. `t3` adds ForwardAgent. `lp` has
    // a local ProxyCommand that exits with status 3, so dialing it fails.
    ssh::testing::WriteFile(
        dir / "config",
        "Host t\n  HostName 127.0.0.1\n  Port " + port + "\n  User " + ssh::testing::CurrentUser() +
            "\n  UserKnownHostsFile " + dir / "kh" + "\n  IdentityFile " + dir / "id" + "\n" +
            "Host t2\n  HostName 127.0.0.1\n  Port " + port + "\n  User " + ssh::testing::CurrentUser() +
            "\n  UserKnownHostsFile " + dir / "kh" + "\n  IdentityFile " + dir / "id" +
            "\n  ProxyCommand {\"host\":\"t\",\"port_forward_method\":\"native\"}\n" +
            "Host t3\n  HostName 127.0.0.1\n  Port " + port + "\n  User " + ssh::testing::CurrentUser() +
            "\n  UserKnownHostsFile " + dir / "kh" + "\n  IdentityFile " + dir / "id" + "\n  ForwardAgent yes\n" +
            "Host lp\n  HostName lp.example\n  ProxyCommand exit 3\n");
    config = *sshutils::conf::ParseSSHConfig(dir / "config", false);
  }
  // Only the variables set in the constructor are cleared; GCE_METADATA_HOST was already unset
  // there.
  ~Env() {
    unsetenv("AWS_METADATA_HOST");
    unsetenv("AZURE_METADATA_HOST");
  }

  // Every platform client shares `opts` and the fake clock. The team is empty unless a row passes
  // one.
  std::shared_ptr<client::sdk::remoteClient> Platform(const std::string& url, const std::string& team = "") {
    return client::sdk::NewRemoteClientForTest(client::sdk::NewHTTPClientFactory(opts), nullptr, url, team, opts,
                                               clock);
  }
  // The command table run as the client runs it; what it prints is dropped.
  int Run(const std::vector<kxt::Command>& table, std::vector<std::string> argv) {
    // Supplies the program name that `RunApp` expects as `argv[0]`.
    argv.insert(argv.begin(), "kxt");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = kxt::RunApp("kxt", "spans", table, argv);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    return code;
  }
  // Gathers device facts from `FakePlatform` rather than the real host.
  Result<void> Gather(modes::GatherMode mode) {
    auto d = localkx::device::Current({nullptr, nullptr, &platform});
    return d->Gather(ctx, mode);
  }
  Result<std::shared_ptr<localkx::sshclient::GoClient>> Dial(const std::string& host) {
    localkx::sshclient::Callbacks cb = localkx::sshclient::NullCallbacks();
    // Accepts unknown host keys, so the empty known-hosts file `kh` does not block the dial.
    cb.AllowAddHostKeyCallback = [](auto&&...) -> Result<bool> { return true; };
    return localkx::sshclient::DialWithCallbacks(ctx, cb, host, config, false);
  }

  // The members are built in declaration order before the constructor body runs. That means
  // `closed`, both HTTP stubs, `dir` and `sshd` are all ready when the body uses them. `echo` is a
  // listener on a free port whose address the port-forward row targets.
  winsim::ScopedHost sim;
  Context ctx = Context::Background();
  std::string closed = ClosedAddress();
  testsupport::LoopbackHttpServer platform_api;
  testsupport::LoopbackHttpServer azure_md;
  client::sdk::Options opts;
  FakeClock clock{SystemClock().Now()};
  FakePlatform platform;
  ssh::testing::TempDir dir;
  ssh::testing::Sshd sshd;
  sshutils::conf::Config config;
  std::unique_ptr<Listener> echo = std::move(*ListenTCP("127.0.0.1", 0));
};

TEST(Spans, EveryNamedSpanWithItsTags) {
  Env env;
  ASSERT_TRUE(env.sshd.ready());
  (void)utils::tracing::GetTracer();  // its first use installs its own recorder
  // `Keep` is installed after the tracer's first use so that it replaces the recorder that use
  // installs.
  auto keep = std::make_shared<Keep>();
  cachedhttp::SetSpanRecorder(keep);
  // The app data and config dirs are redirected into the temp dir for the run and restored after
  // the loop.
  const appdir::Appdir saved_dirs = appdir::Current;
  appdir::Current.Data = env.dir / "appdata";
  appdir::Current.Config = env.dir / "appconfig";
  // The Azure metadata path that the expected `azure.metadata.request` URLs end with.
  const std::string imds = "/metadata/instance?api-version=2017-04-02";
  struct Row {
    const char* path;
    std::function<void(Env&)> run;
    std::vector<Want> spans;
  };
  const std::vector<Row> rows = {
      {"platform request answered",
       [](Env& e) {
         auto c = e.Platform(e.platform_api.URL());
         // `relativeRequest` only builds the request; `do_` sends it to the stub, which answers
         // 200.
         auto r = c->relativeRequest("GET", "/x", std::nullopt);
         ASSERT_TRUE(r);
         EXPECT_TRUE(c->do_(e.ctx, *r).status);
       },
       {{"client.request",
         {{"span.kind", std::string("client")},
          {"http.method", std::string("GET")},
          {"http.url", env.platform_api.URL() + "/x"},
          {"http.status_code", int64_t{200}},
          {"http.request_id", std::string("rid-7")},
          {"error", Absent{}}}},
        {"HTTP GET", {{"http.method", std::string("GET")}, {"http.status_code", int64_t{200}}, {"error", false}}}}},
      {"platform request not answered",
       [](Env& e) {
         // The closed address refuses the connection. The span must therefore carry `error` true
         // and no `http.status_code`.
         auto c = e.Platform("http://" + e.closed + "/v1");
         auto r = c->relativeRequest("POST", "/y", std::nullopt);
         ASSERT_TRUE(r);
         EXPECT_FALSE(c->do_(e.ctx, *r).status);
       },
       {{"client.request",
         {{"http.method", std::string("POST")}, {"error", true}, {"http.status_code", Absent{}}}}}},
      {"name resolution",
       [](Env& e) { (void)e.Platform(e.platform_api.URL())->Resolve(e.ctx, {"web"}, false); },
       {{"client.http.Resolve", {}}, {"client.request", {{"http.method", std::string("POST")}}}}},
      {"server gather, no cloud answers",
       [](Env& e) { EXPECT_TRUE(e.Gather(modes::GatherMode::kServer)); },
       {{"device.Gather", {{"error", Absent{}}}},
        {"device.broker_creds", {}},
        {"device.cloud.info", {}},
        {"device.cloud.gce", {}},
        {"device.cloud.aws", {}},
        {"device.cloud.azure", {}},
        {"azure.metadata.detect", {}},
        {"azure.metadata.via-http", {}},
        {"azure.metadata.request",
         {{"span.kind", std::string("client")},
          {"http.method", std::string("GET")},
          {"http.url", "http://" + env.closed + imds},
          {"error", true}}}}},
      {"gateway gather",
       [](Env& e) { EXPECT_TRUE(e.Gather(modes::GatherMode::kGateway)); },
       {{"device.gateway_host_creds", {}}}},
      {"failed gather",
       [](Env& e) {
         // `broken` is restored after the call so the shared `Env` stays healthy for the rows that
         // follow.
         e.platform.broken = true;
         EXPECT_FALSE(e.Gather(modes::GatherMode::kServer));
         e.platform.broken = false;
       },
       {{"device.Gather", {{"error", true}}}}},
      {"Azure answers",
       [](Env& e) {
         // The Azure host is pointed at the stub only for this call. It is put back before the
         // `ASSERT`, because a failing `ASSERT` returns from the lambda and would otherwise leave
         // the stub in place.
         setenv("AZURE_METADATA_HOST", e.azure_md.host().c_str(), 1);
         auto a = azure::metadata::Azure::NewAzure(e.ctx, e.platform);
         setenv("AZURE_METADATA_HOST", e.closed.c_str(), 1);
         ASSERT_TRUE(a);
       },
       {{"azure.metadata.request",
         {{"http.url", "http://" + env.azure_md.host() + imds}, {"http.status_code", int64_t{200}},
          {"error", Absent{}}}}}},
      {"host configuration",
       [](Env& e) { EXPECT_TRUE(localkx::sshclient::GetConfigForHost(e.ctx, "t", e.config)); },
       {{"sshclient.getConfigForHost", {{"peer.hostname", std::string("t")}}}, {"sshclient.config.expand", {}}}},
      {"local proxy command",
       [](Env& e) {
         // `lp`'s ProxyCommand exits with status 3, so the dial is expected to fail. The client is
         // closed only if the dial somehow succeeded.
         auto c = e.Dial("lp");
         if (c) (void)(*c)->Close();
       },
       {{"sshclient.dial", {{"peer.hostname", std::string("lp.example")}}},
        {"sshclient.dial.proxycommand", {}},
        {"sshclient.LocalProxyCommand", {{"ssh.proxycommand", std::string("exit 3")}}}}},
      {"loopback port forward",
       [](Env& e) {
         auto c = e.Dial("t");
         ASSERT_TRUE(c) << c.error().Message();
         // Forwards through the SSH connection to the `echo` listener. The `establish_inner` span
         // must name that address.
         auto svc = localkx::portforward::PortForwardViaV2(e.ctx, **c, e.echo->Address());
         EXPECT_TRUE(svc) << svc.error().Message();
         // Assigning an error destroys the forwarding service held in `svc` before the client
         // below is closed.
         svc = Error("dropped");
         (void)(*c)->Close();
       },
       {{"sshclient.dial", {{"peer.hostname", std::string("127.0.0.1")}}},
        {"sshclient.dial.tcp", {}},
        {"sshclient.ConnectRaw", {}},
        {"sshclient.clientConfig", {}},
        {"sshclient.GetSSHAgentSigners", {}},
        {"portforward.v2.establish_inner", {{"peer.hostname", env.echo->Address()}}},
        {"portforward.v2.dial", {}},
        {"portforward.v2.listen", {}}}},
      {"internal proxy command",
       [](Env& e) {
         // `t2` goes through the JSON ProxyCommand. Its spans must name sshd's host and port,
         // which is where the native forward through `t` ends up.
         auto c = e.Dial("t2");
         ASSERT_TRUE(c) << c.error().Message();
         (void)(*c)->Close();
       },
       {{"sshclient.dial.proxycommand",
         {{"peer.hostname", std::string("127.0.0.1")}, {"peer.port", int64_t{env.sshd.port()}}}},
        {"portforward.forwardPort.native",
         {{"peer.hostname", std::string("127.0.0.1")}, {"peer.port", int64_t{env.sshd.port()}}}}}},
      {"disk cache",
       [](Env& e) {
         // A disk cache in the temp dir with a five-minute lifetime; creating it is expected to
         // run an expunge.
         auto c = localstore::dcache::New(e.ctx, {e.dir / "dcache", std::chrono::minutes(5), nullptr});
         ASSERT_TRUE(c) << c.error().Message();
         EXPECT_TRUE((*c)->Set(e.ctx, "k", "v"));
         EXPECT_EQ(*(*c)->Get(e.ctx, "k"), "v");
       },
       {{"dcache.new", {}}, {"dcache.expunge", {}}, {"dcache.Set", {}}, {"dcache.Get", {}}}},
      {"bridge dialer with nothing to forward",
       [](Env& e) {
         // With a null agent and nothing configured to forward, both calls succeed and each still
         // emits its span.
         localkx::proxycommand::fakeClient fc;
         EXPECT_TRUE(fc.ForwardAgent(e.ctx, nullptr, false));
         EXPECT_TRUE(fc.ForwardClientTrust(e.ctx));
       },
       {{"proxy.client.ForwardAgent", {}}, {"proxy.client.ForwardClientTrust", {}}}},
      {"client trust asks the target to listen",
       [](Env& e) {
         SshPair p;
         auto [mine, theirs] = p.Session();
         // The target accepts every channel request. The refuse thread below turns down every
         // global request, which is how the Unix listen is refused.
         std::jthread env = Answer(theirs, true);
         std::jthread refuse([&p] {
           while (auto g = p.server->GlobalRequests().Pop()) (void)(*g)->Reply(false);
         });
         localkx::proxycommand::clientTrustForwarding f;
         // The socket path does not exist; the row needs only the refused listen request, not a
         // working socket.
         f.socketPath = "/nonexistent/kxt-spans.sock";
         f.target = "t";
         auto made = localkx::proxycommand::newClientTrustForwarding(e.ctx, f);
         ASSERT_TRUE(made);
         EXPECT_FALSE(made->second(p.client, mine));  // the target refuses
         // Closing both ends empties the request queues. That lets both `jthread`s leave their
         // loops and join when the lambda's scope ends.
         p.client->Close();
         p.server->Close();
       },
       {{"proxy.client.ForwardClientTrust.ListenUnix", {}}}},
      {"bridged request, third version",
       [](Env& e) {
         // Two separate connections: the proxy reads requests from `source` on one and forwards
         // them to `dest` on the other.
         SshPair from, to;
         auto [opener, source] = from.Session();
         auto [dest, far] = to.Session();
         std::jthread answers = Answer(far, true);
         // One `env` request is queued, then the queue is closed, so the proxy sees exactly that
         // request and then the end of the queue.
         localkx::proxycommand::RequestQueue requests, unused;
         auto req = std::make_shared<ssh::Request>();
         req->type = "env";
         requests.Push(req);
         requests.Close();
         localkx::proxycommand::proxyDirection d(e.ctx, localkx::proxycommand::directionClientServer,
                                                 "direct-tcpip", 1, source, &requests, dest, &unused, nullptr);
         (void)opener->Close();
         d.Proxy();
         // Closing the client ends of both connections lets `answers` finish its loop and join.
         from.client->Close();
         to.client->Close();
       },
       {{"bridge_channelv2.sendRequest", {}}}},
      {"access requests",
       [](Env& e) {
         // The stub answers these POSTs with 200 and `{}`.
         auto c = e.Platform(e.platform_api.URL(), "acme");
         EXPECT_TRUE(c->AccessRequest(e.ctx, "srv-1", "server", "art-1", "", {"rule-1"}));
         EXPECT_TRUE(c->AccessRequestForSecret(e.ctx, "sec-1", "art-1", "rg-1", "pj-1", {"rule-1"}));
       },
       {{"client.http.AccessRequest", {}},
        {"client.http.AccessRequestForSecret", {}},
        {"client.request", {{"http.method", std::string("POST")}, {"http.status_code", int64_t{200}}}}}},
      {"MFA approval",
       [](Env& e) {
         auto c = e.Platform(e.platform_api.URL(), "acme");
         EXPECT_TRUE(c->CreateMFAApproval(e.ctx, "server", "", client::sdk::ServerID{"srv-1"}, {"rule-1"}));
         // The stub answers `/poll` with state VALID, so the wait returns at once.
         auto waited = c->WaitForMFAApproval(e.ctx, e.platform_api.URL() + "/poll");
         EXPECT_TRUE(waited) << waited.error().Message();
       },
       {{"client.http.CreateMFAApproval", {}},
        {"client.http.WaitForMFAApproval", {}},
        {"client.request", {{"http.url", env.platform_api.URL() + "/poll"}, {"http.status_code", int64_t{200}}}}}},
      {"search pages",
       [](Env& e) {
         auto c = e.Platform(e.platform_api.URL(), "acme");
         client::sdk::ProjectsFilter projects;
         // Empty filters, and the stub answers with `{}`.
         EXPECT_TRUE(c->SearchProjects(e.ctx, &projects));
         client::sdk::ServerFilter servers;
         EXPECT_TRUE(c->searchServers(e.ctx, &servers));
       },
       {{"client.SearchProjects", {}},
        {"client.SearchProjectsPages", {}},
        {"client.searchServers", {}},
        {"client.SearchServersPages", {}}}},
      {"REST SDK operation with telemetry",
       [](Env& e) {
         client::lmx::ClientDeps deps;
         // The SDK sees no environment variables, and its debug and stderr output are dropped.
         deps.env.lookup = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
         deps.env.debug = [](const std::string&) {};
         deps.stderr_write = [](std::string_view) {};
         // The trusted-domain override and the bearer token let the SDK call the loopback stub,
         // and telemetry is switched on so the operation emits its span.
         auto api = client::lmx::NewAPIClient(
             {client::lmx::WithHost(e.platform_api.URL()), client::lmx::WithTrustedDomainOverride("127.0.0.1"),
              client::lmx::WithTeam("acme"), client::lmx::WithOAuth2TokenSource(std::make_shared<UserToken>()),
              client::lmx::WithTelemetry(true)},
             std::move(deps));
         ASSERT_TRUE(api) << api.error().Message();
         auto r = (*api)->SecretsAPI->ListTopLevelSecretFoldersForUser(e.ctx, "acme").Execute();
         EXPECT_FALSE(r.error) << r.error->Message();
       },
       {{"secretsapi.listTopLevelSecretFoldersForUser", {}}}},
      {"RDP file cache",
       [](Env& e) { EXPECT_TRUE(localstore::rdpcfm::RdpConfigFileManager::New(e.ctx, {e.dir / "rdpcfm"})); },
       {{"RdpConfigFileManager.expunge", {}}}},
      {"agent forwarding",
       [](Env& e) {
         // An in-memory keyring is served on a socket in the temp dir. `SSH_AUTH_SOCK` points at
         // it only while dialing and connecting to `t3`, which has ForwardAgent set.
         ssh::Keyring ring;
         const std::string sock = e.dir / "agent.sock";
         ssh::testing::AgentSocket agent(ring, sock);
         ASSERT_TRUE(agent.ok());
         setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
         auto c = e.Dial("t3");
         ASSERT_TRUE(c) << c.error().Message();
         auto connected = (*c)->Connect(e.ctx);
         unsetenv("SSH_AUTH_SOCK");
         EXPECT_TRUE(connected) << connected.error().Message();
         (void)(*c)->Close();
       },
       {{"sshclient.forwardAgent", {}}, {"sshclient.forwardAgent.RequestAgentForwarding", {}}}},
      {"commands and completion",
       [](Env& e) {
         // `cliAction` and `cliTabComplete` are expected to name their spans `cli.` and `cli-tab.`
         // plus the command name. The failing action must exit with status 1 and mark its span
         // `error` true.
         auto fine = [](const Context&, const kxt::flag::CliContext&) -> Result<void> { return Ok(); };
         auto broken = [](const Context&, const kxt::flag::CliContext&) -> Result<void> { return Error("broken"); };
         std::vector<kxt::Command> table = {
             {.name = "probe",
              .usage = "Probe",
              .action = kxt::cliAction("probe", fine),
              .complete = kxt::cliTabComplete("probe", [](const Context&, const kxt::flag::CliContext&) {})},
             {.name = "broken", .usage = "Fails", .action = kxt::cliAction("broken", broken)},
         };
         EXPECT_EQ(e.Run(table, {"probe"}), 0);
         EXPECT_EQ(e.Run(table, {"broken"}), 1);
         // The completion flag runs the command's `complete` function instead of its action.
         EXPECT_EQ(e.Run(table, {"probe", "--generate-bash-completion"}), 0);
       },
       {{"cli.probe", {{"error", false}}}, {"cli.broken", {{"error", true}}}, {"cli-tab.probe", {}}}},
      {"RDP through a bastion that cannot be reached",
       [](Env& e) {
         // Resolution yields one empty server entry and a target by DNS name, and no access method
         // is selected. Port forwarding uses the real `EstablishSSHPortForwardingV2`. Its first
         // hop, from `connection_info`, is the closed address, so `Launch` fails before `NoViewer`
         // would run.
         localkx::rdpto::defaultClientLauncher l;
         l.teamClient = e.Platform(e.platform_api.URL(), "acme");
         l.rdpTargetServer = "web";
         l.conf = kxt::config::NewDefaultConfig();
         l.deps.resolve = [](const Context&, client::sdk::TeamClient&, const std::string& target,
                             const std::vector<std::string>&) -> Result<localkx::rdpto::Resolution> {
           localkx::rdpto::Resolution r;
           r.servers.emplace_back();
           r.targets.push_back(client::sdk::TargetByDNSName(target));
           return r;
         };
         l.deps.selectUserAccessMethod = [](const Context&, client::sdk::AccessClient&,
                                            const std::vector<localkx::resolver::ResolvedServer>&)
             -> Result<std::optional<client::sdk::UserAccessMethod>> { return std::nullopt; };
         l.deps.establishSSHPortForwardingV2 = localkx::sshto::EstablishSSHPortForwardingV2;
         l.deps.newViewer = [](const log::typed::Logger&) { return std::make_unique<NoViewer>(); };
         EXPECT_FALSE(l.Launch(e.ctx));
       },
       {{"rdpto.portforward.establish", {{"error", true}}}, {"portforward.v2.estasblish", {}}}},
      {"a team through the forwarding service",
       [](Env& e) {
         // Runs the trust-forwarding server on a Unix socket for team `acme`, whose URL is the
         // platform stub.
         const std::string sock = e.dir / "ctf.sock";
         auto l = ListenUnix(sock);
         ASSERT_TRUE(l) << l.error().Message();
         auto team = std::make_shared<localkx::state::TeamState>();
         team->ID = "team-1";
         team->Name = "acme";
         team->User = "alice";
         team->Url = e.platform_api.URL();
         auto srv = client_trust_forwarding::server::MakeServer(
             log::StandardLogger().NewEntry(), std::make_shared<ForwardTrust>(), std::shared_ptr<Listener>(std::move(*l)),
             "t", team, std::nullopt, client_trust_forwarding::client::Connection{});
         auto kr = keyring::KeyringByName("wincred");
         ASSERT_TRUE(kr) << kr.error().Message();
         // The server runs on its own thread with a context that carries the `wincred` keyring.
         ThreadGroup serving(keyring::WithKeyring(e.ctx, *kr));
         serving.Go([&srv](const Context& c) { EXPECT_TRUE(srv->Run(c)); });
         {
           // Pings the server from a client made inside this block, so that client is destroyed
           // before the resolve command below.
           auto made = client_trust_forwarding::client::MakeClient(e.ctx, sock);
           ASSERT_TRUE(made) << made.error().Message();
           EXPECT_TRUE(made->second.PingRequest(e.ctx));
         }
         // `KXT_AUTH_SOCK` sends the `resolve` command's token request through the forwarding
         // service. That is what produces the `ctf.*` token spans.
         setenv("KXT_AUTH_SOCK", sock.c_str(), 1);
         (void)e.Run(kxt::ServerEntries(), {"resolve", "web"});
         unsetenv("KXT_AUTH_SOCK");
         // The server thread is cancelled and joined first, and only then is the server closed.
         serving.Cancel();
         serving.Join();
         srv->Close();
       },
       {{"ctf.client.Ping", {}},
        {"ctf.server.Ping", {}},
        {"ctf.client.ForwardTrustToken", {}},
        {"ctf.server.RequestTrustForwardToken", {}},
        {"ctf.server.RequestTrustForwardToken.readTokenCache", {}},
        {"cli.resolve", {}},
        {"resolve.cache.NewResolverStore", {}}}},
  };
  // Each row runs against the same `Env`. The spans left over from setup or earlier rows are
  // discarded first, and `SCOPED_TRACE` labels any failure with the row's path.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    (void)keep->Take();
    row.run(env);
    std::vector<FinishedSpan> got = keep->Take();
    // Each `Want` is checked on its own, so a single span may satisfy more than one `Want`.
    for (const Want& w : row.spans) EXPECT_EQ(Mismatch(got, w), "") << row.path;
  }
  // The recorder is removed so later spans are not kept in `keep`.
  cachedhttp::SetSpanRecorder(nullptr);
  appdir::Current = saved_dirs;
}

}  // namespace
}  // namespace kx
