// OpenSSH's ssh, scp and sshd against our server, client and relay.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/instrumented.h"
#include "base/process.h"
#include "base/stream.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/sshd_fixture.h"
#include "test_server.h"

namespace kx::ssh {
namespace {

using testing::ReadFile;
using testing::Sh;
using testing::TempDir;

// Accepts connections and serves each on its own thread; with an upstream
// dialler, relays every connection to a fresh upstream connection.
class OurServer {
 public:
  using Upstream = std::function<Result<std::shared_ptr<Conn>>()>;
  // Listens on an ephemeral loopback port. If listening fails, listener_ stays null, no thread
  // starts and port() reports 0, which the tests assert against. Each accepted stream gets its own
  // thread that runs the server handshake and then, in relay mode, dials upstream before serving.
  // A connection whose upstream cannot be dialled is closed without being served.
  OurServer(ServerConfig cfg, Upstream upstream = nullptr) : cfg_(std::move(cfg)), upstream_(std::move(upstream)) {
    auto l = ListenTCP("127.0.0.1", 0);
    if (!l) return;
    listener_ = std::move(*l);
    accept_ = std::jthread([this] {
      std::vector<std::jthread> conns;
      // Accept waits on ctx_, so the loop ends once the destructor cancels it or closes the
      // listener. The conns vector then joins every connection thread before the accept thread
      // finishes.
      while (auto s = listener_->Accept(ctx_)) {
        conns.emplace_back([this, s = std::move(*s)]() mutable {
          auto conn = ServerHandshake(ctx_, std::move(s), cfg_);
          if (!conn) return;
          std::shared_ptr<Conn> up;
          if (upstream_) {
            auto u = upstream_();
            if (!u) {
              (*conn)->Close();
              return;
            }
            up = *u;
          }
          testing::Serve(*conn, up);
        });
      }
    });
  }
  // Cancelling first ends the accept loop and any pending handshakes. The accept_ thread is joined
  // afterwards by member destruction, and because it is declared last it is joined before
  // listener_, cfg_ and upstream_ are destroyed.
  ~OurServer() {
    cancel_();
    if (listener_) (void)listener_->Close();
  }
  uint16_t port() const { return listener_ ? listener_->Port() : 0; }

 private:
  ServerConfig cfg_;
  Upstream upstream_;
  std::unique_ptr<Listener> listener_;
  // cc_ must stay declared before ctx_ and cancel_, which are initialised from it in declaration
  // order.
  std::pair<Context, CancelFunc> cc_ = WithCancel(Context::Background());
  Context ctx_ = cc_.first;
  CancelFunc cancel_ = cc_.second;
  std::jthread accept_;
};

// Generates two host keys and a user key with ssh-keygen in a temporary directory, loads them, and
// writes a known_hosts file naming both host keys.
struct Keys {
  TempDir dir;
  std::shared_ptr<PrivateKey> host_ed25519, host_rsa;
  PublicKey user;
  Keys() {
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host_ed25519"));
    Sh("ssh-keygen -q -t rsa -b 2048 -N '' -f " + (dir / "host_rsa"));
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "user"));
    host_ed25519 = std::make_shared<PrivateKey>(ParsePrivateKey(ReadFile(dir / "host_ed25519"))->key);
    host_rsa = std::make_shared<PrivateKey>(ParsePrivateKey(ReadFile(dir / "host_rsa"))->key);
    user = ParseAuthorizedKey(ReadFile(dir / "user.pub"))->key;
    // Both entries use the alias kxtest, which SshArgs sets as HostKeyAlias, so strict host key
    // checking passes whatever port or host key algorithm a test uses.
    testing::WriteFile(dir / "known_hosts", "kxtest " + host_ed25519->Public().AuthorizedKey() + "\nkxtest " +
                                                host_rsa->Public().AuthorizedKey() + "\n");
  }
  // These options keep ssh from reading user config, agents or other keys, and from prompting.
  // argv[10] is the identity file, which a test below overwrites.
  std::vector<std::string> SshArgs(uint16_t port) const {
    return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
            "-i", dir / "user", "-o", "UserKnownHostsFile=" + (dir / "known_hosts"), "-o",
            "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", "HostKeyAlias=kxtest", "-o",
            "LogLevel=ERROR", "-p", std::to_string(port)};
  }
};

Result<RunResult> RunTool(std::vector<std::string> argv, std::string_view input = {}) {
  // Each tool run is cut off after 120 seconds. All three standard streams are piped, so input can
  // be fed and both outputs captured.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
  ProcessOptions o;
  o.argv = std::move(argv);
  o.in = Stdio::kPipe;
  o.out = o.err = Stdio::kPipe;
  return RunProcess(ctx, std::move(o), input);
}

TEST(OpenSshToOurServer, SessionOverSocketAndPipe) {
  Keys k;
  OurServer server(testing::AcceptKeys({k.host_ed25519, k.host_rsa}, {k.user}));
  ASSERT_NE(server.port(), 0);
  struct Case {
    std::string host_key_algo;
    bool pipe;
  } cases[] = {{"ssh-ed25519", false}, {"rsa-sha2-512", false}, {"ssh-ed25519", true}, {"rsa-sha2-256", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.host_key_algo + (c.pipe ? " pipe" : " socket"));
    auto argv = k.SshArgs(server.port());
    argv.insert(argv.end(), {"-o", "HostKeyAlgorithms=" + c.host_key_algo});
    if (c.pipe)
      argv.insert(argv.end(), {"-o", std::string("ProxyCommand=") + KX_SSH_PIPE_SERVER + " " + (k.dir / "host_" +
                                         std::string(c.host_key_algo == "ssh-ed25519" ? "ed25519" : "rsa")) +
                                         " " + (k.dir / "user.pub")});
    // The remote shell reads 5 bytes of the 20-byte input ("hello"), appends " out", writes to
    // stderr and exits 42, so stdin, stdout, stderr and exit status are each checked.
    argv.insert(argv.end(), {"user@127.0.0.1", "head -c 5; printf ' out'; printf 'to stderr' >&2; exit 42"});
    auto r = RunTool(argv, "hello and more input");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, "hello out");
    EXPECT_EQ(r->err, "to stderr");
    EXPECT_EQ(r->status.code, 42);
  }

  // A key the server does not accept.
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + (k.dir / "other"));
  auto argv = k.SshArgs(server.port());
  // Replaces the identity file after -i with a key absent from the allowed list. OpenSSH reports
  // its own failures with exit status 255.
  argv[10] = k.dir / "other";
  argv.insert(argv.end(), {"user@127.0.0.1", "true"});
  auto r = RunTool(argv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 255);
  EXPECT_NE(r->err.find("Permission denied"), std::string::npos) << r->err;
}

TEST(OpenSshToOurServer, LocalPortForward) {
  Keys k;
  OurServer server(testing::AcceptKeys({k.host_ed25519}, {k.user}));
  auto echo_l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(echo_l);
  // Echo server: each accepted stream is pumped into itself, so bytes come back until the client
  // half-closes, and then the echo half-closes too.
  std::jthread echo([&] {
    while (auto s = (*echo_l)->Accept(Context::Background())) testing::Pump(**s, **s);
  });
  uint16_t local = testing::FreePort();
  auto argv = k.SshArgs(server.port());
  // -N runs no command, and ExitOnForwardFailure makes ssh quit if it cannot set up the forward.
  argv.insert(argv.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                           "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string((*echo_l)->Port()),
                           "user@127.0.0.1"});
  ProcessOptions o;
  o.argv = argv;
  o.out = o.err = Stdio::kNull;
  auto ssh = Process::Start(Context::Background(), o);
  ASSERT_TRUE(ssh);
  StreamPtr s;
  // Polls the forwarded port every 25 ms for up to 1200 tries (about 30 seconds), because ssh only
  // listens after it has logged in.
  for (int i = 0; i < 1200 && !s; ++i) {
    if (auto d = DialTCP(Context::Background(), "127.0.0.1", local)) {
      s = std::move(*d);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(s) << "forward never came up";
  ASSERT_TRUE(s->Write(std::string_view("forwarded bytes")));
  // Half-closing lets the echo side see end of stream and close its own side, which is what lets
  // ReadAll return.
  ASSERT_TRUE(s->CloseWrite());
  auto all = ReadAll(*s);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, "forwarded bytes");
  (*ssh)->Kill();
  (void)(*echo_l)->Close();
}

TEST(Relay, ScpThroughOurServerAndClientToSshd) {
  testing::Sshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  Keys k;
  // The relay logs in to sshd with a key of its own.
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + (k.dir / "relay"));
  sshd.Authorize(ReadFile(k.dir / "relay.pub"));
  sshd.Authorize(ReadFile(k.dir / "user.pub"));
  auto relay_key = std::make_shared<PrivateKey>(ParsePrivateKey(ReadFile(k.dir / "relay"))->key);
  // Each connection to the relay dials sshd on loopback and logs in as the current user with the
  // relay's own key, accepting whatever host key sshd presents.
  OurServer relay(testing::AcceptKeys({k.host_ed25519}, {k.user}), [&]() -> Result<std::shared_ptr<Conn>> {
    ClientConfig c;
    c.user = testing::CurrentUser();
    c.auth = {PublicKeysAuth({relay_key})};
    c.host_key_callback = [](const PublicKey&) { return Ok(); };
    KX_ASSIGN_OR_RETURN(StreamPtr s, DialTCP(Context::Background(), "127.0.0.1", sshd.port()));
    return ClientHandshake(Context::Background(), std::move(s), c);
  });

  constexpr int kDefaultMiB = kInstrumentedBuild ? 32 : 256;  // instrumented builds copy an order of magnitude slower
  // KX_SSH_RELAY_MIB, read as a whole number of MiB, overrides the default file size.
  const int mib = std::getenv("KX_SSH_RELAY_MIB") ? std::atoi(std::getenv("KX_SSH_RELAY_MIB")) : kDefaultMiB;
  ASSERT_EQ(Sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + (k.dir / "big")), 0);
  std::string want;
  Sh("sha256sum < " + (k.dir / "big") + " | cut -d' ' -f1", &want);

  // Copies the random file with scp to dest on the given port, checks the copy's SHA-256 against
  // the source and returns the throughput. For example, 256 MiB in 4 s gives 64 MiB/s.
  auto scp = [&](uint16_t port, const std::string& dest, bool direct) -> double {
    std::vector<std::string> argv = {"scp", "-q", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                     "-o", "IdentityAgent=none", "-i", k.dir / "user", "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                     "LogLevel=ERROR", "-P", std::to_string(port), k.dir / "big",
                                     testing::CurrentUser() + "@127.0.0.1:" + dest};
    (void)direct;
    auto start = std::chrono::steady_clock::now();
    auto r = RunTool(argv);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r && r->status.code == 0) << (r ? r->err : r.error().Message());
    std::string got;
    Sh("sha256sum < " + dest + " | cut -d' ' -f1", &got);
    EXPECT_EQ(got, want);
    return mib / secs;
  };
  // The same file goes through the relay and straight to sshd into separate destinations, so each
  // hash is checked on its own and the two rates can be compared.
  double via_relay = scp(relay.port(), k.dir / "via_relay", false);
  double direct = scp(sshd.port(), k.dir / "direct", true);
  std::printf("scp of %d MiB: %.1f MiB/s through the relay, %.1f MiB/s straight to sshd\n", mib, via_relay, direct);
  // The rates are recorded as test properties as well as printed.
  RecordProperty("relay_mib_per_s", std::to_string(via_relay));
  RecordProperty("direct_mib_per_s", std::to_string(direct));
}

}  // namespace
}  // namespace kx::ssh
