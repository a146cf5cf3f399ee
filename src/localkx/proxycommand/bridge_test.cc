// The bridge between our own SSH client (as the local client) and our own
// SSH server (as the target), over socket pairs, for the paths OpenSSH does
// not steer: set-up order, refusals, terminator mode, a failing traffic log.
#include "localkx/proxycommand/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "appdir/appdir.h"
#include "base/cleanup.h"
#include "client/sdk/user_types.h"
#include "kxt/interaction/interaction.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/session.h"
#include "lib/ssh/test_util.h"
#include "terminal/prompter.h"

namespace kx::localkx::proxycommand {
namespace {

using namespace std::chrono_literals;

// Wraps each end of a connected Unix stream-socket pair as an FdStream that reads and writes the
// same descriptor; aborts the test binary if the pair cannot be made.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  return {std::make_shared<FdStream>(fds[0], fds[0]), std::make_shared<FdStream>(fds[1], fds[1])};
}

// A function-local static, so one Ed25519 key is generated per test binary and shared by every
// Target.
std::shared_ptr<ssh::Signer> TargetKey() {
  static auto k = std::make_shared<ssh::PrivateKey>(*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519));
  return k;
}

// 6 << 20 = 6,291,456 bytes, sent by the "stderr" command to check that the bridge copies standard
// error in full.
constexpr size_t kStderrBytes = 6 << 20;

// The target: records the requests of its sessions, runs "exec" by echoing
// the command, refuses every other channel type with its own message.
class Target {
 public:
  // The server handshake runs on another thread because each side blocks until the other answers.
  // `client` is the connection the dialer hands to the bridge, and `server` is the one this Target
  // serves.
  Target() {
    auto [a, b] = SocketPair();
    ssh::ServerConfig sc;
    sc.host_keys = {TargetKey()};
    sc.no_client_auth = true;
    // sc is captured by reference, which holds because srv.get() below waits for the task before
    // sc goes out of scope.
    auto srv = std::async(std::launch::async, [&, s = b]() {
      return ssh::ServerHandshake(Context::Background(), ShareStream(s), sc);
    });
    ssh::ClientConfig cc;
    cc.user = "u";
    // Any host key is accepted; these tests check the bridge, not the target's identity.
    cc.host_key_callback = [](const ssh::PublicKey&) { return Ok(); };
    client = *ssh::ClientHandshake(Context::Background(), ShareStream(a), cc);
    server = *srv.get();
    // Each accepted session gets its own thread, so a slow command such as "late" does not hold up
    // other opens. The loop ends when Pop yields nothing, as after server->Close() in the
    // destructor.
    serve_ = std::jthread([this] {
      while (auto open = server->IncomingChannels().Pop()) {
        // The distinctive message lets TargetRefusalReachesTheOpenerUnchanged check that the
        // bridge passes both reason and text through.
        if ((*open)->ChannelType() != "session") {
          (void)(*open)->Reject(ssh::kOpenAdministrativelyProhibited, "not here, says the target");
          continue;
        }
        auto ch = *(*open)->Accept();
        // Records every request type in order and replies true to each, so pty-req and
        // auth-agent-req get a true answer. exec echoes the command as standard output and ends
        // with exit-status 7, in an order chosen by the command.
        sessions_.emplace_back([this, ch] {
          while (auto req = ch->Requests().Pop()) {
            {
              std::lock_guard l(mu);
              requests.push_back((*req)->type);
            }
            (void)(*req)->Reply(true);
            if ((*req)->type == "exec") {
              std::string cmd = *ssh::ParseString((*req)->payload);
              (void)ch->Write(cmd);
              if (cmd == "late") {  // end of data first, the status well after it
                (void)ch->CloseWrite();
                // The 200ms gap means a bridge that closes the channel on end of data would drop
                // the status.
                std::this_thread::sleep_for(200ms);
                (void)ch->SendRequest("exit-status", false, ssh::MarshalExitStatus(7));
              } else if (cmd == "stderr") {  // far more standard error than one copy step
                (void)ch->Stderr().Write(std::string(kStderrBytes, 'e'));
                (void)ch->SendRequest("exit-status", false, ssh::MarshalExitStatus(7));
                (void)ch->CloseWrite();
              } else {
                (void)ch->SendRequest("exit-status", false, ssh::MarshalExitStatus(7));
                (void)ch->CloseWrite();
              }
              (void)ch->Close();
            }
          }
        });
      }
    });
  }
  // Closing both connection ends ends the serving loop and each session's request loop, so the
  // joins that follow can finish; sessions_ is joined after serve_ because serve_ is the only
  // thread that adds to it.
  ~Target() {
    client->Close();
    server->Close();
    serve_.join();
    for (auto& s : sessions_) s.join();
  }
  // Returns a copy taken under the lock, since session threads may still be appending.
  std::vector<std::string> Requests() {
    std::lock_guard l(mu);
    return requests;
  }

  std::shared_ptr<ssh::Conn> client, server;
  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu

 private:
  std::jthread serve_;
  std::vector<std::jthread> sessions_;  // touched only by serve_ until it is joined
};

// Gives the bridge the Target's client connection, or fails every Dial with `fail` when that is
// set (Target may then be null). The closer thread closes the connection once the dial context
// ends and then raises Done, as a real dialer's teardown would.
class TestDialer final : public FakeClientDialer {
 public:
  explicit TestDialer(Target* t, std::optional<Error> fail = std::nullopt) : t_(t), fail_(std::move(fail)) {
    done_ = Signal::Make();
  }
  ~TestDialer() override {
    if (closer_.joinable()) closer_.join();
  }
  Result<PeerConn> Dial(const Context& ctx) override {
    if (fail_) return *fail_;
    closer_ = std::thread([ctx, c = t_->client, fire = done_.fire] {
      ctx.Wait();
      c->Close();
      fire();
    });
    return t_->client;
  }
  Context Done() override { return done_.ctx; }
  std::optional<Error> Err() override { return std::nullopt; }
  // Sends auth-agent-req to the target only when asked and returns an empty keyring; a false reply
  // is not treated as an error.
  Result<std::shared_ptr<ssh::Agent>> ForwardAgent(const Context&, const ssh::ChannelPtr& ch, bool wants) override {
    if (!wants) return std::shared_ptr<ssh::Agent>();
    KX_TRY(ch->SendRequest(ssh::kAuthAgentReq, true));
    return std::shared_ptr<ssh::Agent>(std::make_shared<ssh::Keyring>());
  }
  Result<ClientTrust> ForwardClientTrust(const Context&) override { return ClientTrust{}; }
  Result<bool> HandleForwardedLocalStream(const Context&, const ssh::NewChannelPtr&) override { return false; }
  void ServerAlive(const Context&, const PeerConn&) override {}

 private:
  Target* t_;
  std::optional<Error> fail_;
  Signal done_;
  std::thread closer_;
};

// A bridge served on one end of a socket pair; the local client on the other.
struct Running {
  std::shared_ptr<bridgeServer> bridge;
  // Holds ListenAndServe's result and becomes ready once the bridge ends.
  std::future<Result<void>> served;
  std::shared_ptr<ssh::Conn> local;
};

// Each test runs with bridgeV3 off and on, named V2 and V3 by the instantiation at the end.
class BridgeTest : public ::testing::TestWithParam<bool> {
 protected:
  // Puts the bridge's data directory in the test's temp dir, serves the bridge on one socket end
  // in a background task, and handshakes the local client on the other end within 10s. r.local
  // stays empty if that handshake fails, as when the bridge ends before serving.
  Running Start(std::shared_ptr<FakeClientDialer> dialer, RequestObserverPtr observer = nullptr,
                std::function<Result<void>(std::string_view)> warn = nullptr,
                std::function<void(bridgeConfig&)> tweak = nullptr) {
    appdir::Appdir dirs;
    dirs.Data = dir_.path().string();
    Context ctx = appdir::WithContext(Context::Background(), dirs);
    bridgeConfig conf;
    conf.targetName = "someone@target";
    conf.fakeClientDialer = std::move(dialer);
    conf.observer = std::move(observer);
    conf.warnWithoutPrompt = std::move(warn);
    if (tweak) tweak(conf);
    Running r;
    r.bridge = *newBridgeServer(ctx, std::move(conf));
    // Set before ListenAndServe starts, so the parameter covers the whole run.
    r.bridge->bridgeV3 = GetParam();
    auto [a, b] = SocketPair();
    r.served = std::async(std::launch::async, [br = r.bridge, b] {
      auto res = br->ListenAndServe(b, b);
      (void)b->Close();  // as the process's exit would
      return res;
    });
    ssh::ClientConfig cc;
    cc.user = "someone";
    // Only an ssh-rsa host key passes, so the handshake fails if the target's Ed25519 key is
    // presented instead of the bridge's own.
    cc.host_key_callback = [](const ssh::PublicKey& k) {
      return k.Type() == "ssh-rsa" ? Ok() : Result<void>(Error("not the proxy key"));
    };
    auto [hctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto local = ssh::ClientHandshake(hctx, ShareStream(a), cc);
    if (local) r.local = *local;
    return r;
  }
  // Ends the local client and waits for the bridge.
  static Result<void> Finish(Running& r) {
    // Closing the local connection is what ends the bridge in these tests; the 20s wait flags a
    // slow bridge before get() collects the result.
    if (r.local) r.local->Close();
    EXPECT_EQ(r.served.wait_for(20s), std::future_status::ready);
    return r.served.get();
  }
  ssh::testing::TempDir dir_;
};

// env, pty-req and exec travel to the target in the order sent. The local auth-agent-req is
// answered false by the bridge, and the auth-agent-req the target records comes from
// TestDialer::ForwardAgent.
TEST_P(BridgeTest, FirstSessionSetUpReachesTheTargetInOrder) {
  Target target;
  auto r = Start(std::make_shared<TestDialer>(&target));
  ASSERT_TRUE(r.local);
  auto ch = r.local->OpenChannel(Context::Background(), "session");
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_TRUE((*ch)->SendRequest("env", false, ssh::MarshalEnv("A", "1")));
  auto agent = (*ch)->SendRequest(ssh::kAuthAgentReq, true);
  ASSERT_TRUE(agent);
  EXPECT_FALSE(*agent);  // answered by the bridge, never forwarded
  auto pty = (*ch)->SendRequest("pty-req", true, "");
  ASSERT_TRUE(pty);
  EXPECT_TRUE(*pty);  // the target's answer
  ASSERT_TRUE((*ch)->SendRequest("exec", true, ssh::MarshalString("hello")));
  auto out = ReadAll(**ch);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hello");
  // The exit-status is still queued after end of data, which shows it arrived before the channel
  // closed.
  auto status = (*ch)->Requests().Pop();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)->type, "exit-status");
  EXPECT_EQ(*ssh::ParseExitStatus((*status)->payload), 7u);
  EXPECT_EQ(target.Requests(),
            (std::vector<std::string>{"env", "pty-req", std::string(ssh::kAuthAgentReq), "exec"}));
  EXPECT_TRUE(Finish(r));
}

// "late" sends end of data and exit-status 200ms apart; this passes only if the bridge keeps the
// channel open for the status.
TEST_P(BridgeTest, ExitStatusLateAfterEndOfDataStillComesBeforeTheClose) {
  Target target;
  auto r = Start(std::make_shared<TestDialer>(&target));
  ASSERT_TRUE(r.local);
  auto ch = r.local->OpenChannel(Context::Background(), "session");
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->SendRequest("exec", true, ssh::MarshalString("late")));
  EXPECT_EQ(*ReadAll(**ch), "late");
  auto status = (*ch)->Requests().Pop();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)->type, "exit-status");
  EXPECT_TRUE(Finish(r));
}

TEST_P(BridgeTest, StandardErrorArrivesWholeBeforeTheEndOfFileAndTheClose) {
  Target target;
  auto r = Start(std::make_shared<TestDialer>(&target));
  ASSERT_TRUE(r.local);
  auto ch = r.local->OpenChannel(Context::Background(), "session");
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->SendRequest("exec", true, ssh::MarshalString("stderr")));
  // Standard error is drained on its own thread while standard output is read here, so neither
  // stream stalls the other once its window fills.
  auto err = std::async(std::launch::async, [c = *ch] { return ReadAll(c->Stderr()); });
  EXPECT_EQ(*ReadAll(**ch), "stderr");
  auto e = err.get();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->size(), kStderrBytes);
  auto status = (*ch)->Requests().Pop();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)->type, "exit-status");
  EXPECT_TRUE(Finish(r));
}

// With KXT_SKIP_BRIDGE_QUEUE set, the first session is proxied directly: the local auth-agent-req
// reaches the target and gets its true, and the target sees exactly these two requests.
TEST_P(BridgeTest, SkippedQueueProxiesTheFirstSessionLikeAnyOther) {
  ::setenv("KXT_SKIP_BRIDGE_QUEUE", "1", 1);
  // Unsets the variable on every exit path, an early ASSERT return included, so later tests run
  // with the queue.
  Cleanup unset([] { ::unsetenv("KXT_SKIP_BRIDGE_QUEUE"); });
  Target target;
  auto r = Start(std::make_shared<TestDialer>(&target));
  ASSERT_TRUE(r.local);
  auto ch = r.local->OpenChannel(Context::Background(), "session");
  ASSERT_TRUE(ch);
  auto agent = (*ch)->SendRequest(ssh::kAuthAgentReq, true);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(*agent);  // the target's answer: the request travelled
  ASSERT_TRUE((*ch)->SendRequest("exec", true, ssh::MarshalString("hi")));
  EXPECT_EQ(*ReadAll(**ch), "hi");
  EXPECT_EQ(target.Requests(), (std::vector<std::string>{std::string(ssh::kAuthAgentReq), "exec"}));
  EXPECT_TRUE(Finish(r));
}

// Records each sweep's cut-off.
class SweepLog final : public CleanupStore {
 public:
  Result<bool> MaybeRemoveOlderThan(SystemTime cutoff) override {
    std::lock_guard l(mu);
    cutoffs.push_back(cutoff);
    return true;
  }
  Result<void> RemoveOlderThan(SystemTime) override { return Ok(); }
  std::vector<SystemTime> Cutoffs() {
    std::lock_guard l(mu);
    return cutoffs;
  }
  std::mutex mu;
  std::vector<SystemTime> cutoffs;  // guarded by mu
};

// Run twice. Ending before the fake clock reaches the delay must leave the stores untouched.
// Advancing by the delay must sweep each store once, with a cut-off 336 hours (14×24) before the
// clock's now.
TEST_P(BridgeTest, BackgroundCleanupRunsOnceAfterItsRandomDelay) {
  for (bool wait : {false, true}) {
    Target target;
    FakeClock clock;
    // Two generators with the same seed 7: rnd goes to the bridge, and `same` replays its first
    // draw so the expected delay can be worked out here.
    PseudoRandom rnd(7), same(7);
    auto ssh = std::make_shared<SweepLog>(), hosts = std::make_shared<SweepLog>();
    auto r = Start(std::make_shared<TestDialer>(&target), nullptr, nullptr, [&](bridgeConfig& c) {
      c.clock = &clock;
      c.random = &rnd;
      c.cleanupStores = [&](const Context&) {
        return std::vector<NamedCleanupStore>{{"ssh", ssh}, {"ssh_known_hosts", hosts}};
      };
    });
    ASSERT_TRUE(r.local);
    auto ch = r.local->OpenChannel(Context::Background(), "session");  // ends the queue window at once
    ASSERT_TRUE(ch);
    ASSERT_TRUE(clock.WaitForSleeps(1, 20s));
    // 10s plus Uniform(20,000,000,000) Duration units from the replayed draw; this must equal the
    // first sleep the bridge asked the fake clock for.
    Duration delay = 10s + Duration(static_cast<int64_t>(same.Uniform(20'000'000'000ull)));
    EXPECT_EQ(clock.SleepLog().at(0), delay);
    if (wait) {
      clock.Advance(delay);
      // Polls for up to 2000 × 10ms = 20s, because the sweep runs on the bridge's own thread after
      // the advance.
      for (int i = 0; i < 2000 && hosts->Cutoffs().empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(Finish(r));
    if (!wait) {
      EXPECT_TRUE(ssh->Cutoffs().empty());  // ended before the delay: no cleanup
      continue;
    }
    ASSERT_EQ(ssh->Cutoffs().size(), 1u);
    ASSERT_EQ(hosts->Cutoffs().size(), 1u);
    // The clock is not advanced after the sweep, so Now() still equals the time the bridge
    // computed its cut-off from.
    EXPECT_EQ(ssh->Cutoffs()[0], clock.Now() - std::chrono::hours(14 * 24));
  }
}

// direct-tcpip is passed to the target, and the target's Reject reason and message must reach the
// local opener unchanged.
TEST_P(BridgeTest, TargetRefusalReachesTheOpenerUnchanged) {
  Target target;
  auto r = Start(std::make_shared<TestDialer>(&target));
  ASSERT_TRUE(r.local);
  auto ch = r.local->OpenChannel(Context::Background(), "direct-tcpip",
                                 ssh::MarshalTcpip({"127.0.0.1", 1, "127.0.0.1", 2}));
  ASSERT_FALSE(ch);
  ASSERT_TRUE(ch.error().Is(ssh::kErrOpenRefused));
  const auto* oe = ch.error().As<ssh::OpenChannelError>();
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->reason, ssh::kOpenAdministrativelyProhibited);
  EXPECT_EQ(oe->message, "not here, says the target");
  EXPECT_TRUE(Finish(r));
}

// When the dial fails with a pending ConditionalError (wrapped) or a bare invalid-choice error,
// the bridge still handshakes, closes the opened channel without data and ends within 2s of the
// local close. Only the invalid choice writes its message to the console.
TEST_P(BridgeTest, TerminatorModeClosesEveryChannelAndEnds) {
  // The process-wide console writes to a file here.
  std::string console = dir_.path().string() + "/console";
  kxt::interaction::SetUser(kxt::interaction::NewConsole([console]() -> Result<std::unique_ptr<terminal::ReadWriterWithFD>> {
    return terminal::NewFdConsole(::open("/dev/null", O_RDONLY | O_CLOEXEC),
                                  ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }));
  Cleanup restore([] { kxt::interaction::SetUser(kxt::interaction::NewConsole()); });
  struct Case {
    Error err;
    std::string shown;
  };
  for (const Case& c : {Case{client::sdk::MakeConditionalError({"pending", {}}).Wrap("resolve"), ""},
                        Case{kxt::interaction::ErrInvalidUserAccessMethodChoice("9"),
                             "invalid access method choice: \"9\"\n"}}) {
    // Removed for each case, so ReadFile sees only this case's output.
    std::filesystem::remove(console);
    auto r = Start(std::make_shared<TestDialer>(nullptr, c.err));
    // r.served.get() runs only when the assert fails, to show why there was no handshake.
    ASSERT_TRUE(r.local) << r.served.get().error().Message();
    auto ch = r.local->OpenChannel(Context::Background(), "session");
    ASSERT_TRUE(ch);
    auto rest = ReadAll(**ch);
    EXPECT_TRUE(!rest || rest->empty());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Finish(r));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(ssh::testing::ReadFile(console), c.shown);
  }
  // An invalid choice wrapped by another error is an ordinary dial failure.
  auto r = Start(std::make_shared<TestDialer>(nullptr, kxt::interaction::ErrInvalidUserAccessMethodChoice("9").Wrap("dial")));
  EXPECT_FALSE(r.local);
  auto served = r.served.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "dial: invalid access method choice: \"9\"\n");
  // The terminal is gone: the bridge ends with that error instead of serving.
  kxt::interaction::SetUser(kxt::interaction::NewConsole([]() -> Result<std::unique_ptr<terminal::ReadWriterWithFD>> {
    return Error("open /dev/tty: no such device");
  }));
  r = Start(std::make_shared<TestDialer>(nullptr, kxt::interaction::ErrInvalidUserAccessMethodChoice("9")));
  EXPECT_FALSE(r.local);
  served = r.served.get();
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().Message().find("open /dev/tty: no such device"), std::string::npos)
      << served.error().Message();
}

// A consumer that fails at once, as a full disk does.
class Failing final : public RequestConsumer {
 public:
  // WriteHeader fails at once, so the observer closes before any record is consumed.
  Result<void> WriteHeader() override { return Error("no space left on device"); }
  Result<void> Consume(const Context&, RecordQueue&) override { return Ok(); }
};

// The observer is waited on until it is done, before the bridge starts. Each open is then refused
// as connect-failed with the closed-observer message, and the bridge ends by itself with success
// while the local client stays open.
TEST_P(BridgeTest, FailedTrafficLogRejectsOpensAndEndsTheBridge) {
  Target target;
  auto observer = NewRequestObserver(Context::Background(), std::make_shared<Failing>());
  observer->Done().Wait();
  auto r = Start(std::make_shared<TestDialer>(&target), observer);
  ASSERT_TRUE(r.local);
  auto ch = r.local->OpenChannel(Context::Background(), "session");
  ASSERT_FALSE(ch);
  const auto* oe = ch.error().As<ssh::OpenChannelError>();
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->reason, ssh::kOpenConnectFailed);
  EXPECT_EQ(oe->message, "traffic log failed: " + ErrClosedObserver.Message());
  EXPECT_EQ(r.served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.served.get());
}

// Checks that all three deadline setters fail with the same message, the local address is empty,
// repeated Close closes each stream once, and Run after Close returns at once.
TEST(FakeConn, DeadlinesAddressesAndDoubleClose) {
  struct Counting final : Stream {
    using Stream::Write;
    Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
    Result<void> Write(std::span<const uint8_t>) override { return Ok(); }
    Result<void> CloseWrite() override { return Ok(); }
    Result<void> Close() override {
      ++closes;
      return Ok();
    }
    int closes = 0;
  };
  auto in = std::make_shared<Counting>(), out = std::make_shared<Counting>();
  fakeConn c(in, out);
  for (auto r : {c.SetDeadline({}), c.SetReadDeadline({}), c.SetWriteDeadline({})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "proxycommand: bridge io: deadline not supported");
  }
  EXPECT_EQ(c.LocalAddr(), "");
  EXPECT_TRUE(c.Close());
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(in->closes, 1);
  EXPECT_EQ(out->closes, 1);
  c.Run(Context::Background());  // already closed: returns at once
}

INSTANTIATE_TEST_SUITE_P(V2V3, BridgeTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? std::string("V3") : std::string("V2"); });

}  // namespace
}  // namespace kx::localkx::proxycommand
