#include "localkx/rdpto/launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eof.h"
#include "client/sdk/remote_client.h"
#include "localkx/peersvc/peersvc.h"
#include "rdp/standin_broker.h"
#include "standin.h"
#include "support/standin_env.h"

namespace kx::localkx::rdpto {
namespace {

namespace sdk = client::sdk;
using json = nlohmann::json;
using testsupport::StandInEnv;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandInEnv);

struct Pki {
  peersvc::CA broker = *peersvc::CA::NewCAWithSAN({"127.0.0.1"});
  peersvc::CA other = *peersvc::CA::NewCAWithSAN({"127.0.0.1"});
  // Issued by the broker CA; BrokerCred and the password credential send .second as the
  // certificate and .first as the private key.
  std::pair<std::string, std::string> client = *broker.ClientKeyPair("user1");  // key, certificate
};
// Built once on first use and never deleted, so every test sees the same two CAs and the same
// client key pair.
Pki& TestPki() {
  static Pki* p = new Pki();
  return *p;
}

// Echoes what it reads on every connection.
class Echo {
 public:
  // Port 0 lets the system pick a free loopback port; Address() reports it so Broker() can target
  // it.
  Echo() {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    t_ = std::thread([this] {
      while (auto c = l_->Accept(Context::Background())) {
        // Held by shared_ptr so the connection thread's lambda owns the stream after this loop
        // iteration moves on.
        std::shared_ptr<Stream> s(std::move(*c));
        conns_.emplace_back([s] {
          uint8_t b[4096];
          while (true) {
            auto n = s->Read(b);
            // A read error, end of stream or failed write ends the echo for that connection only.
            if (!n || *n == 0 || !s->Write(std::span<const uint8_t>(b, *n))) break;
          }
          (void)s->Close();
        });
      }
    });
  }
  // Closing the listener makes Accept return empty, which ends the accept loop; t_ is joined
  // before conns_ because only that thread appends to conns_.
  ~Echo() {
    (void)l_->Close();
    t_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Address() { return l_->Address(); }

 private:
  std::unique_ptr<Listener> l_;
  std::thread t_;
  std::vector<std::thread> conns_;
};

// The RDP client: remembers its setup and, when run, sends a line through
// the proxy and checks the echo.
class FakeViewer final : public Viewer {
 public:
  // Lives in the fixture, so it outlives each FakeViewer the launcher creates and destroys, and
  // tests read it afterwards.
  struct Shared {
    std::vector<ViewerSetup> setups;
    int runs = 0;
    std::string echoed;
    std::optional<Error> fail;  // what Run answers
  };
  explicit FakeViewer(Shared* s) : s_(s) {}
  Result<void> LocateClient(const kxt::config::Config&) override { return Ok(); }
  Result<void> Setup(ViewerSetup setup) override {
    s_->setups.push_back(std::move(setup));
    return Ok();
  }
  // Uses the most recent setup's proxyPort, so Setup must come before Run; echoed is set only if
  // all four bytes came back.
  Result<bool> Run(const Context&) override {
    s_->runs++;
    auto c = DialTCP(Context::Background(), "127.0.0.1", s_->setups.back().proxyPort);
    if (c && (*c)->Write("ping")) {
      std::string got(4, '\0');
      if (ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 4))) s_->echoed = got;
    }
    // The connection test runs before the configured failure is returned, so echoed can be checked
    // even on failure; false tells the launcher the proxy need not keep serving.
    if (s_->fail) return *s_->fail;
    return false;
  }

 private:
  Shared* s_;
};

// Only ConfirmWithWarning and WarningWithoutPrompt record anything; the other prompts return an
// empty answer.
class FakeUser final : public interaction::Activities {
 public:
  std::vector<std::string> confirms, warnings;
  std::optional<bool> answer;  // none: never answers
  std::function<void()> on_confirm;  // runs while the question is asked
  interaction::Answer<interaction::ConfirmResult> ConfirmUnenrollFromTeam(const Context&, const std::string&) override {
    return {};
  }
  // The hook runs before the answer is filled in, so a test can cancel the launch while the
  // question is still pending.
  interaction::Answer<interaction::ConfirmResult> ConfirmWithWarning(const Context&, const std::string& m) override {
    confirms.push_back(m);
    if (on_confirm) on_confirm();
    interaction::Answer<interaction::ConfirmResult> a;
    // With answer unset the returned Answer stays empty, and the launcher has to wait on its
    // context.
    if (answer) a.Put({.Result = *answer});
    return a;
  }
  interaction::Answer<interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const Context&, const std::vector<std::string>&) override {
    return {};
  }
  interaction::Answer<interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const Context&, const std::string&, const std::vector<sdk::UserAccessMethod>&) override {
    return {};
  }
  interaction::Answer<interaction::UserAccessMethodResultWithSDKModel> RequestUserAccessMethodWithSDKModel(
      const Context&, const std::string&, const std::vector<client::lmx::UserAccessMethod>&) override {
    return {};
  }
  interaction::Answer<interaction::AccessRequestPendingResult> ShowAccessRequestPending(const Context&,
                                                                                        const std::string&,
                                                                                        const std::string&) override {
    return {};
  }
  Result<void> WarningWithoutPrompt(const Context&, const std::string& m) override {
    warnings.push_back(m);
    return Ok();
  }
};

class LauncherTest : public ::testing::Test {
 protected:
  // A platform whose connection information is `ci`.
  void Platform(const json& ci) {
    json scenario = {{"team", "acme"}, {"connection_info", ci}};
    auto s = standin::StandIn::New(scenario.dump(), StandInEnv::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    ASSERT_TRUE(standin_->Start());
    team_ = sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts_),
                                        sdk::NewStaticTokenSource(standin_->IssueToken("client-1")),
                                        standin_->BaseURL() + "/v1", "acme", opts_, SystemClock());
  }
  // Whatever the caller passes, the certificate, key, target and fingerprint are overwritten; only
  // an empty password is replaced with "Broker-Sealed-1".
  void Broker(testing::StandinBrokerOptions o = {}) {
    auto tls = TestPki().broker.TLSConfig();
    o.certificate = tls->Certificate;
    o.private_key = tls->PrivateKey;
    o.target = echo_.Address();
    o.fingerprint = std::string(20, '\x33');
    if (o.password.empty()) o.password = "Broker-Sealed-1";
    auto b = testing::StandinBroker::Start(std::move(o));
    ASSERT_TRUE(b) << b.error().Message();
    broker_ = std::move(*b);
  }
  // Falls back to port 4421 when no broker was started, which the unlaunchable-hop cases rely on
  // since they never reach a broker.
  json BrokerHop(const std::string& type = "brokered") {
    return {{"type", "rdp"},
            {"hop_details",
             {{"type", type}, {"address", "127.0.0.1"}, {"broker_port", broker_ ? broker_->port() : 4421},
              {"credential_key", "c1"}}}};
  }
  json BrokerCred() {
    return {{"type", "broker.rdp"},
            {"details",
             {{"server_username", "user1"}, {"certificate", TestPki().client.second},
              {"private_key", TestPki().client.first}}}};
  }
  // The lambdas read pins_ and method_ when the launcher calls them, so a test that sets these
  // after Launcher() still affects the launch.
  defaultClientLauncher Launcher() {
    defaultClientLauncher d;
    d.teamClient = team_;
    d.rdpTargetServer = "web";
    d.conf = kxt::config::NewDefaultConfig();
    d.deps.resolve = [this](const Context&, sdk::TeamClient&, const std::string& target,
                            const std::vector<std::string>&) -> Result<Resolution> {
      Resolution r;
      r.servers.emplace_back();
      // pins_ defaults to the broker CA's certificate; replacing it with another CA's makes the
      // broker's certificate unpinned.
      r.servers.back().Server.BrokerHostCerts = pins_;
      r.targets.push_back(sdk::TargetByDNSName(target));
      return r;
    };
    d.deps.selectUserAccessMethod = [this](const Context&, sdk::AccessClient&,
                                           const std::vector<resolver::ResolvedServer>&)
        -> Result<std::optional<sdk::UserAccessMethod>> { return method_; };
    d.deps.user = &user_;
    d.deps.newViewer = [this](const typed::Logger&) { return std::make_unique<FakeViewer>(&viewer_); };
    return d;
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
  }

  // Declared first so it is destroyed last, after broker_, which relays to it.
  Echo echo_;
  std::unique_ptr<standin::StandIn> standin_;
  std::unique_ptr<testing::StandinBroker> broker_;
  sdk::Options opts_;
  std::shared_ptr<sdk::TeamClient> team_;
  std::vector<std::string> pins_ = {TestPki().broker.CertPEM()};
  std::optional<sdk::UserAccessMethod> method_;
  FakeUser user_;
  FakeViewer::Shared viewer_;
};

// The broker's domain "CORP" and default password must arrive unchanged in the viewer's session,
// and the launcher must ask the user nothing.
TEST_F(LauncherTest, BrokerModeRunsTheViewerThroughTheProxyOnce) {
  Broker({.domain = "CORP"});
  Platform({{"hops", {BrokerHop()}}, {"credentials", {{"c1", BrokerCred()}}}});
  auto l = Launcher();
  auto r = l.Launch(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(viewer_.setups.size(), 1u);
  const ViewerSetup& s = viewer_.setups[0];
  EXPECT_EQ(s.username, "user1");
  EXPECT_EQ(s.session.Password, "Broker-Sealed-1");
  EXPECT_EQ(s.session.Domain, "CORP");
  ASSERT_TRUE(s.serverFingerprint);
  EXPECT_EQ(s.serverFingerprint->Fingerprint, std::string(20, '\x33'));
  EXPECT_EQ(s.authenticationLevel, mstscAuthenticationLevel::promptUser);
  EXPECT_EQ(viewer_.echoed, "ping");
  // One login reached the broker, flagged false.
  EXPECT_EQ(broker_->PasswordLogins(), std::vector<bool>{false});
  EXPECT_TRUE(user_.confirms.empty()) << "no warnings, no question";
  // The last request to the connection_info endpoint must have asked for the rdp connection type.
  auto body = json::parse(standin_->RequestsTo("/v1/teams/acme/connection_info").back().body);
  EXPECT_EQ(body["connection_type"], "rdp");

  // A launcher runs once; after success its state is "done" and a second Launch is refused.
  auto again = l.Launch(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "RDP client launcher is not ready to be launched (state is \"done\")");
}

// In rdp-password mode the username and password come from the vaulted credential. The selected
// access method must be present, and the broker records a login flagged true.
TEST_F(LauncherTest, PasswordModeUsesTheVaultedPassword) {
  Broker({.empty_password = true});
  json cred = {{"type", "rdp-password"},
               {"details",
                {{"username", "Administrator"}, {"password", "Vaulted-Pw-42"},
                 {"broker_credential_details",
                  {{"certificate", TestPki().client.second}, {"private_key", TestPki().client.first}}}}}};
  Platform({{"hops", {BrokerHop("rdp-password")}}, {"credentials", {{"c1", cred}}}});
  method_ = sdk::UserAccessMethod{.Identity = "Administrator", .AccessCredential = {"encrypted-rdp-password"},
                                  .ServerID = "s1"};
  auto l = Launcher();
  auto r = l.Launch(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(viewer_.setups.size(), 1u);
  EXPECT_EQ(viewer_.setups[0].session.Password, "Vaulted-Pw-42");
  EXPECT_EQ(viewer_.setups[0].username, "Administrator");
  EXPECT_EQ(broker_->PasswordLogins(), std::vector<bool>{true});
}

// None of these hop lists reaches a broker; each must fail before any viewer setup and still leave
// the launcher in "done".
TEST_F(LauncherTest, HopsThatCannotBeLaunched) {
  json gw = {{"type", "gateway"}, {"hop_details", {{"address", "gw:443"}, {"credential_key", "c1"}}}};
  json ssh = {{"type", "ssh"}, {"hop_details", {{"address", "b1"}, {"credential_key", "c1"}}}};
  json off = {{"type", "offline_gateway"}, {"hop_details", {{"address", "gw:443"}, {"credential_key", "c1"}}}};
  struct Case {
    const char* name;
    json hops;
    std::string error;
  } cases[] = {
      {"no hops", json::array(), ErrInvalidInfoNoHops.Message()},
      {"last hop ssh", {gw, ssh}, ErrInvalidInfoNoHops.Message()},
      {"offline gateway", {off}, ErrNoRDPInDisconnectedMode.Message()},
      {"other rdp type", {BrokerHop("vnc")},
       "unsupported RDP type received from RUVO platform: target RDP type 'vnc'. Please upgrade your kxt client to "
       "access this server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform({{"hops", c.hops}, {"credentials", {{"c1", BrokerCred()}}}});
    auto l = Launcher();
    auto r = l.Launch(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(l.state, "done");
    EXPECT_TRUE(viewer_.setups.empty());
  }
}

// With KXT_ALLOW_INSECURE_SHA1_SSH set, the ssh-rsa warning is only shown, with a notice appended.
// The other warning is still put to the user, and a "no" cancels the launch.
TEST_F(LauncherTest, WarningsAskUnlessOnlyAllowedSHA1Ones) {
  Broker();
  const std::string sha1 = "This connection uses the deprecated ssh-rsa algorithm (bastion b1)";
  Platform({{"hops", {BrokerHop()}},
            {"credentials", {{"c1", BrokerCred()}}},
            {"metadata", {{"warnings", {sha1, "Session is recorded"}}}}});
  // Set only around Launch and removed before any assertion, so a failing check cannot leak it
  // into later tests.
  setenv("KXT_ALLOW_INSECURE_SHA1_SSH", "1", 1);
  user_.answer = false;
  auto l = Launcher();
  auto r = l.Launch(Context::Background());
  unsetenv("KXT_ALLOW_INSECURE_SHA1_SSH");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(interaction::ErrUserCancelled));
  // A refused question leaves the state "active" rather than "done", and Launch still cannot be
  // called again.
  EXPECT_EQ(l.state, "active");
  ASSERT_EQ(user_.warnings.size(), 1u);
  EXPECT_EQ(user_.warnings[0], sha1 + "\nWarning ignored as KXT_ALLOW_INSECURE_SHA1_SSH is set. Continuing...\n\n");
  ASSERT_EQ(user_.confirms.size(), 1u);
  EXPECT_EQ(user_.confirms[0], "Session is recorded\n\nDo you want to continue");
  auto again = l.Launch(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "RDP client launcher is not ready to be launched (state is \"active\")");

  // An unanswered question ends with the launch's context.
  user_.answer.reset();
  // cancel fires inside the question, so the wait for an answer ends through the context: "RDP
  // cancelled: context canceled".
  auto [ctx, cancel] = WithCancel(Context::Background());
  user_.on_confirm = cancel;
  auto l2 = Launcher();
  auto r2 = l2.Launch(ctx);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "RDP cancelled: context canceled");
  EXPECT_TRUE(r2.error().Is(kErrCanceled));
}

// A viewer error, here exit 131 with its ProgramExit payload, must come back as the very same
// error.
TEST_F(LauncherTest, ViewerFailureIsReturnedUnchangedAndPinFailureStartsNoViewer) {
  Broker();
  Platform({{"hops", {BrokerHop()}}, {"credentials", {{"c1", BrokerCred()}}}});
  Error exit = Error("exit status 131").WithPayload(ProgramExit{{.code = 131}});
  viewer_.fail = exit;
  auto l = Launcher();
  auto r = l.Launch(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(exit)) << r.error().Message();

  // A broker certificate that is not pinned: no session, no viewer.
  viewer_ = {};
  // Set before Launcher(); the resolver then pins the other CA, and the broker's certificate
  // matches nothing.
  pins_ = {TestPki().other.CertPEM()};
  auto l2 = Launcher();
  auto r2 = l2.Launch(Context::Background());
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find("Host certificate mismatch: No match found"), std::string::npos);
  EXPECT_TRUE(viewer_.setups.empty());
  EXPECT_EQ(viewer_.runs, 0);
}

// A forward standing in for the SSH one: a loopback listener relaying to the broker.
class LoopForward final : public portforward::Service {
 public:
  // Binds its loopback port in the constructor, so ListenAddress() is valid before Run starts.
  LoopForward(std::string target, std::shared_ptr<std::atomic<bool>> ended)
      : ended_(std::move(ended)), target_(std::move(target)) {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
  }
  std::string ListenAddress() override { return l_->Address(); }
  // Accepts until the context ends or the listener fails. Each connection gets a fresh dial to
  // target_; a failed dial drops it. ended_ is set only after every relay thread has joined.
  void Run(const Context& ctx) override {
    std::vector<std::thread> relays;
    while (auto c = l_->Accept(ctx)) {
      std::shared_ptr<Stream> a(std::move(*c));
      auto hp = SplitHostPort(target_);
      auto d = DialTCP(ctx, hp->first, hp->second);
      if (!d) continue;
      std::shared_ptr<Stream> b(std::move(*d));
      auto pipe = [](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
        uint8_t buf[8192];
        while (true) {
          auto n = from->Read(buf);
          if (!n || *n == 0 || !to->Write(std::span<const uint8_t>(buf, *n))) break;
        }
        (void)to->CloseWrite();
      };
      // One direction runs on a new thread and the other on this relay thread; both streams are
      // closed only after both directions stop.
      relays.emplace_back([=] {
        std::thread up(pipe, a, b);
        pipe(b, a);
        up.join();
        (void)a->Close();
        (void)b->Close();
      });
    }
    for (auto& t : relays) t.join();
    *ended_ = true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
  std::string target_;
  std::unique_ptr<Listener> l_;
};

// A two-hop list must be split: the ssh bastion goes to the forward, and the broker hop's address
// becomes the forward's target. The launcher must wait for the forward's Run to return before
// Launch does.
TEST_F(LauncherTest, HopsBeforeTheLastGoThroughTheForwardWhichEndsWithTheLaunch) {
  Broker();
  json bastion = {{"type", "ssh"}, {"hop_details", {{"address", "b1"}, {"credential_key", "c1"}}}};
  Platform({{"hops", {bastion, BrokerHop()}}, {"credentials", {{"c1", BrokerCred()}}}});
  auto l = Launcher();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::string forwarded_target;
  size_t forward_hops = 0;
  l.deps.establishSSHPortForwardingV2 = [&](const Context&, const sdk::ConnectionInfo& info, const std::string& target,
                                            const kxt::config::Config&)
      -> Result<std::unique_ptr<portforward::Service>> {
    forwarded_target = target;
    forward_hops = info.Hops.size();
    return std::unique_ptr<portforward::Service>(std::make_unique<LoopForward>(target, ended));
  };
  auto r = l.Launch(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(forwarded_target, "127.0.0.1:" + std::to_string(broker_->port()));
  // Only one hop reaches the forward, not both.
  EXPECT_EQ(forward_hops, 1u);
  EXPECT_EQ(viewer_.echoed, "ping");
  // ended is written only at the end of LoopForward::Run, so true means the forward stopped before
  // Launch returned.
  EXPECT_TRUE(*ended) << "the forward outlived the launch";
}

// The default port is appended only when the address has none; a bare IPv6 address gets brackets,
// e.g. "fe80::1" becomes "[fe80::1]:4421".
TEST(BrokerDestination, AddressesWithAndWithoutPorts) {
  EXPECT_EQ(brokerDestination("10.0.0.5", 4421), "10.0.0.5:4421");
  EXPECT_EQ(brokerDestination("fe80::1", 4421), "[fe80::1]:4421");
  EXPECT_EQ(brokerDestination("10.0.0.5:5000", 4421), "10.0.0.5:5000");
  EXPECT_EQ(brokerDestination("[fe80::1]:5000", 4421), "[fe80::1]:5000");
  EXPECT_EQ(brokerDestination("web", 4421), "web:4421");
}

// Two calls must differ, and each result is exactly seven ASCII letters or digits.
TEST(GatewayPlaceholder, SevenLettersAndDigitsNewEachTime) {
  auto a = gatewayPlaceholderPassword();
  auto b = gatewayPlaceholderPassword();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 7u);
  for (char c : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kx::localkx::rdpto
