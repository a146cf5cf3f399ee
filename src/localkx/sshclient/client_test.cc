// GoClient pieces that need no server: fingerprints, option readers, the
// transport client's host-key skip and Close, and the on-demand type check.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/latch.h"
#include "base/threads.h"
#include "base/unique_fd.h"
#include "lib/ssh/keys.h"
#include "lib/ssh/test_util.h"
#include "localkx/sshclient/client.h"
#include "localkx/sshclient/ondemand/ondemand.h"
#include "sshutils/conf/parser.h"

namespace kx::localkx::sshclient {
namespace {

namespace conf = sshutils::conf;

// Builds a GoClient for host h with target text "target"; GetTarget returns that text while the
// host's HostName is unset.
std::shared_ptr<GoClient> NewClient(std::shared_ptr<conf::Host> h, Callbacks cb = NullCallbacks()) {
  return std::make_shared<GoClient>(std::move(cb), std::move(h), "target", nullptr, false);
}

// Checks the FingerprintHash names: "sha256" and "md5" pick that digest silently, while an
// unrecognised name such as "SHA256" falls back to sha256 with exactly one warning.
TEST(GoClient, FingerprintByHash) {
  auto key = ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
  ASSERT_TRUE(key);
  ssh::PublicKey pub = key->Public();
  std::vector<std::string> warnings;
  Callbacks cb = NullCallbacks();
  // Routes warnings into the vector so each case can compare the full list it produced.
  cb.WarningCallback = [&](const std::string& w) { warnings.push_back(w); };
  struct Case {
    std::string hash, want;
    bool warns;
  };
  for (const Case& c : {Case{"sha256", pub.FingerprintSHA256(), false}, Case{"md5", pub.FingerprintMD5(), false},
                        Case{"SHA256", pub.FingerprintSHA256(), true}}) {
    auto h = std::make_shared<conf::Host>();
    h->FingerprintHash = c.hash;
    // Cleared on each pass so a case sees only its own warnings.
    warnings.clear();
    auto [fp, type] = NewClient(h, cb)->fingerprint(pub);
    EXPECT_EQ(fp, c.want) << c.hash;
    EXPECT_EQ(type, "ssh-ed25519");
    EXPECT_EQ(warnings, c.warns ? std::vector<std::string>{"Unknown FingerprintHash: SHA256, using sha256"}
                                : std::vector<std::string>{})
        << c.hash;
  }
}

// A fresh Host gives the defaults: forwarding and service auth off, no keep-alive interval.
TEST(GoClient, OptionReaders) {
  auto h = std::make_shared<conf::Host>();
  auto c = NewClient(h);
  EXPECT_EQ(c->GetTarget(), "target");
  EXPECT_FALSE(c->IsForwardAgentEnabled());
  EXPECT_FALSE(c->IsForwardClientTrustEnabled());
  EXPECT_FALSE(c->IsServiceAuthEnabled());
  EXPECT_EQ(c->ServerAliveInterval(), Duration(0));
  h->HostName = "";
  EXPECT_EQ(c->GetTarget(), "");  // set, even to empty text
  // The interval is in seconds: 15 reads back as a 15-second Duration.
  h->ServerAliveInterval = 15;
  EXPECT_EQ(c->ServerAliveInterval(), std::chrono::seconds(15));
  // "always" and "ask" both enable client trust forwarding; "never" and the empty value disable
  // it.
  for (auto [value, want] : {std::pair{"always", true}, {"ask", true}, {"never", false}, {"", false}}) {
    auto o = std::make_shared<StringMapOption>();
    o->values["enable"] = value;
    // Each pass stores a new option under the same namespace, and the expected value shows that
    // the latest one is what the reader sees.
    h->SetCustomOpts(kClientTrustForwardNS, o);
    EXPECT_EQ(c->IsForwardClientTrustEnabled(), want) << value;
  }
  auto sa = std::make_shared<BoolMapOption>();
  sa->values["enable"] = true;
  h->SetCustomOpts(kServiceAuthNS, sa);
  EXPECT_TRUE(c->IsServiceAuthEnabled());
}

// With no agent socket in the environment and no in-process agent configured, the lookup succeeds
// with a null agent and no signers.
TEST(GoClient, NoAgentAtAllIsNotAnError) {
  // The environment is process-wide, so the variable is cleared here rather than relied on from
  // elsewhere.
  unsetenv("SSH_AUTH_SOCK");
  auto h = std::make_shared<conf::Host>();
  auto r = NewClient(h)->GetSSHAgentSigners(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->agent, nullptr);
  EXPECT_TRUE(r->signers.empty());
}

// A channel thread may ask for the agent while the closer closes the client.
TEST(GoClient, CloseWhileChannelsAskForTheAgent) {
  unsetenv("SSH_AUTH_SOCK");
  auto h = std::make_shared<conf::Host>();
  auto o = std::make_shared<KestrixOptions>();
  o->AgentEnable = true;  // an in-process agent without keys
  h->SetCustomOpts(kKestrixOptionsNS, o);
  auto c = NewClient(h);
  // Released after the first lookup, so Close cannot run before the channel thread has asked for
  // the agent at least once.
  Latch asked(1);
  std::atomic<bool> closed{false};
  std::optional<Error> last;
  ThreadGroup channel;
  channel.Go([&](const Context&) {
    // The thread keeps asking until a lookup fails; if a lookup that started after Close still
    // succeeds, it returns without setting last and the test fails.
    for (bool first = true;; first = false) {
      // Read before the lookup, so true means this lookup began after Close had returned.
      bool after_close = closed.load();
      auto r = c->GetSSHAgentSigners(Context::Background());
      if (first) asked.Done();
      if (!r) {
        last = r.error();
        return;
      }
      if (after_close) return;
    }
  });
  // Bounded wait so a stuck thread fails the test instead of hanging it.
  ASSERT_TRUE(asked.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(c->Close());
  // Set only after Close returns, so a pass that sees true started strictly after the client was
  // closed.
  closed = true;
  channel.Join();
  ASSERT_TRUE(last.has_value()) << "a look-up after Close still built agents";
  // The failure after Close must be the client-closed error, not some other agent error.
  EXPECT_TRUE(last->Is(kErrClientClosed)) << last->Message();
}

// Transport stub over a real socket pair: it reports a fixed HostVerified result, counts calls to
// Close and HostVerified, and raises its done signal on Close.
class fakeTransport final : public Transport {
 public:
  explicit fakeTransport(bool verified) : verified_(verified) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    conn_ = WrapStream(std::make_shared<FdStream>(sv[0], sv[0]), Addr{"10.0.0.1", 4000}, Addr{"10.0.0.2", 22});
    // Keeps the other end of the pair open for the stub's lifetime so the wrapped stream stays
    // connected.
    peer_.reset(sv[1]);
  }
  // Raises done and then reports a failure, so the test can check that Close both signals
  // completion and passes the error up.
  Result<void> Close() override {
    ++closes;
    done_->Raise();
    return Error("transport close failed");
  }
  NetConnPtr Conn() override { return conn_; }
  Result<void> Connect(const Context&) override { return Ok(); }
  std::shared_ptr<DoneSignal> Done() override { return done_; }
  std::optional<Error> Err() override { return std::nullopt; }
  bool HostVerified() override {
    ++asked;
    return verified_;
  }
  // Read by the test to check how often Close and HostVerified were called.
  int closes = 0, asked = 0;

 private:
  bool verified_;
  NetConnPtr conn_;
  UniqueFd peer_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();
};

TEST(GoClientWithTransport, HostKeySkipAndClose) {
  auto h = std::make_shared<conf::Host>();
  for (bool verified : {true, false}) {
    auto t = std::make_shared<fakeTransport>(verified);
    auto c = NewGoClientWithTransport(Context::Background(), "gw", h, t, false, nullptr, nullptr);
    ASSERT_TRUE(c);
    auto& skip = (*c)->client().callbacks().AllowSkipHostKeyVerificationCallback;
    EXPECT_EQ(*skip("gw", "10.0.0.1:4000"), verified);
    EXPECT_FALSE(*skip("other", "10.0.0.1:4000"));
    EXPECT_FALSE(*skip("gw", "10.0.0.2:22"));
    // No auth provider was passed, so none is exposed.
    EXPECT_EQ((*c)->AuthProvider(), nullptr);
    auto done = (*c)->Done();
    EXPECT_FALSE(done->Raised());
    // The error from the transport's Close comes back to the caller, yet Close still runs exactly
    // once and Done is raised.
    auto r = (*c)->Close();
    ASSERT_FALSE(r);  // the transport's failure is reported
    EXPECT_EQ(t->closes, 1);
    EXPECT_TRUE(done->Raised());
  }
  // With a host-key callback of its own the transport is never asked.
  auto t = std::make_shared<fakeTransport>(true);
  bool called = false;
  // A supplied host-key callback is installed as the client's own, and since no handshake runs it
  // is never called.
  auto c = NewGoClientWithTransport(
      Context::Background(), "gw", h, t, false,
      [&](const std::string&, const Addr&, const ssh::PublicKey&) -> Result<void> {
        called = true;
        return Ok();
      },
      nullptr);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->client().callbacks().HostKeyCallback);
  (void)(*c)->Close();
  // The transport's HostVerified is not consulted at all when a callback of its own is given.
  EXPECT_EQ(t->asked, 0);
  EXPECT_FALSE(called);
}

// A CustomOption of the wrong type, stored under the on-demand namespace to hit Dial's type check.
struct otherOption final : conf::CustomOption {};

// Three stages: an option of the wrong type gives an internal error, a correct option with no
// trigger installed gives ErrNotAvailable, and an installed trigger's error is returned as it is.
TEST(Dial, OnDemandOptionsOfAnotherTypeAndMissingTrigger) {
  ssh::testing::TempDir dir;
  ssh::testing::WriteFile(dir / "config", "Host t\n  HostName 127.0.0.1\n  Port 1\n");
  auto cfg = conf::ParseSSHConfig(dir / "config", false);
  ASSERT_TRUE(cfg);
  cfg->hosts[0]->SetCustomOpts(kOnDemandOptionsNS, std::make_shared<otherOption>());
  auto r = DialWithCallbacks(Context::Background(), NullCallbacks(), "t", *cfg, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "internal error: ondemand.Options of wrong type");

  cfg->hosts[0]->SetCustomOpts(kOnDemandOptionsNS, std::make_shared<ondemand::Options>());
  auto n = DialWithCallbacks(Context::Background(), NullCallbacks(), "t", *cfg, false);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ondemand::ErrNotAvailable));

  std::string dialled;
  // The trigger is process-wide; it records the broker address it was given and refuses.
  ondemand::SetTriggerUserCreation([&](const Context& ctx, ondemand::Dialer d, const ondemand::Options& o) {
    dialled = o.BrokerAddress;
    return Result<void>(Error("broker said no"));
  });
  auto opts = std::make_shared<ondemand::Options>();
  opts->BrokerAddress = "127.0.0.1";
  cfg->hosts[0]->SetCustomOpts(kOnDemandOptionsNS, opts);
  auto b = DialWithCallbacks(Context::Background(), NullCallbacks(), "t", *cfg, false);
  // Cleared before the assertions so a failed ASSERT cannot leave the trigger installed for later
  // tests.
  ondemand::SetTriggerUserCreation(nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "broker said no");
  EXPECT_EQ(dialled, "127.0.0.1");
}

TEST(Dial, ProxyCommandForms) {
  ssh::testing::TempDir dir;
  // "none" in any case dials TCP (refused here); a blank before "{" runs a
  // local command; an unparsable internal command fails to parse.
  ssh::testing::WriteFile(dir / "config",
                          "Host none\n  HostName 127.0.0.1\n  Port 1\n"
                          "Host local\n  HostName 127.0.0.1\n"
                          "Host broken\n  ProxyCommand {\"host\":\n");
  auto cfg = conf::ParseSSHConfig(dir / "config", false);
  ASSERT_TRUE(cfg);
  size_t n = cfg->hosts.size();  // the blocks as written are the last three
  // Surrounding blanks and mixed case still count as "none"; with Port 1 the TCP dial is refused,
  // so the error text shows a direct dial.
  cfg->hosts[n - 3]->ProxyCommand = " NoNe ";
  cfg->hosts[n - 2]->ProxyCommand = " {exit 3}";
  auto none = DialWithCallbacks(Context::Background(), NullCallbacks(), "none", *cfg, false);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("dial tcp"), std::string::npos) << none.error().Message();
  auto local = DialWithCallbacks(Context::Background(), NullCallbacks(), "local", *cfg, false);
  EXPECT_TRUE(local);  // the command starts; it ends later
  if (local) (void)(*local)->Close();
  auto broken = DialWithCallbacks(Context::Background(), NullCallbacks(), "broken", *cfg, false);
  // Here the ProxyCommand begins with "{" and no blank, and its unfinished JSON-like text cannot
  // be parsed.
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace kx::localkx::sshclient
