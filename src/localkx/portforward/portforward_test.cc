// The loopback port forward through Debian's sshd to an echo server, and
// against an in-process server that never answers a channel open.
#include "localkx/portforward/portforward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/ssh/auth.h"
#include "lib/ssh/sshd_fixture.h"
#include "localkx/sshclient/client.h"
#include "sshutils/conf/parser.h"

namespace kx::localkx::portforward {
namespace {

using ssh::testing::CurrentUser;
using ssh::testing::ReadFile;
using ssh::testing::Sh;
using ssh::testing::Sshd;
using ssh::testing::TempDir;
using ssh::testing::WriteFile;

// Echoes every connection; counts them.
class EchoServer {
 public:
  EchoServer() {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    thread_ = std::thread([this] {
      while (auto c = l_->Accept(Context::Background())) {
        ++count_;
        std::shared_ptr<Stream> s = std::move(*c);
        std::lock_guard g(mu_);
        conns_.emplace_back([s] {
          uint8_t buf[65536];
          for (;;) {
            auto n = s->Read(buf);
            if (!n || *n == 0 || !s->Write(std::span<const uint8_t>(buf, *n))) break;
          }
          (void)s->Close();
        });
      }
    });
  }
  ~EchoServer() {
    (void)l_->Close();
    thread_.join();
    std::lock_guard g(mu_);
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return l_->Port(); }
  int Count() const { return count_.load(); }
  bool WaitCount(int n) const {
    for (int i = 0; i < 2000 && count_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count_.load() >= n;
  }

 private:
  std::unique_ptr<Listener> l_;
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

sshclient::Callbacks AcceptNewKeys() {
  sshclient::Callbacks c = sshclient::NullCallbacks();
  c.AllowAddHostKeyCallback = [](auto&&...) -> Result<bool> { return true; };
  return c;
}

struct Fixture {
  TempDir dir;
  Result<std::shared_ptr<sshclient::GoClient>> Dial(uint16_t port, bool key = true) {
    if (key) Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir / "id");
    WriteFile(dir / "config", "Host t\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n  User " +
                                  CurrentUser() + "\n  UserKnownHostsFile " + dir / "kh" + "\n  IdentityFile " +
                                  dir / "id" + "\n");
    auto cfg = sshutils::conf::ParseSSHConfig(dir / "config", false);
    if (!cfg) return cfg.error();
    return sshclient::DialWithCallbacks(Context::Background(), AcceptNewKeys(), "t", *cfg, false);
  }
};

[[maybe_unused]] std::string RoundTrip(const std::string& addr, const std::string& text) {
  auto hp = SplitHostPort(addr);
  if (!hp) return "split: " + hp.error().Message();
  auto s = DialTCP(Context::Background(), hp->first, hp->second);
  if (!s) return "dial: " + s.error().Message();
  if (!(*s)->Write(text)) return "write failed";
  std::string got(text.size(), '\0');
  if (!ReadFull(**s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()))) return "read failed";
  (void)(*s)->Close();
  return got;
}

#ifndef KX_PORTFORWARD_SLOW
TEST(PortForward, ThroughSshdFirstConnectionUsesThePreDialledChannel) {
  Sshd d;
  ASSERT_TRUE(d.ready());
  Fixture f;
  auto c = f.Dial(d.port());
  ASSERT_TRUE(c);
  d.Authorize(ReadFile(f.dir / "id.pub"));
  EchoServer echo;
  auto svc = PortForwardViaV2(Context::Background(), **c, "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(svc) << svc.error().Message();
  std::string addr = (*svc)->ListenAddress();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  ASSERT_TRUE(echo.WaitCount(1));  // the channel dialled before any local connection
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (*svc)->Run(ctx); });
  EXPECT_EQ(RoundTrip(addr, "hello"), "hello");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(echo.Count(), 1);  // the first connection took the pre-dialled channel
  EXPECT_EQ(RoundTrip(addr, "again"), "again");
  EXPECT_TRUE(echo.WaitCount(2));
  EXPECT_EQ(RoundTrip(addr, "third"), "third");
  EXPECT_TRUE(echo.WaitCount(3));
  cancel();
  run.join();
  svc->reset();
  auto after = DialTCP(Context::Background(), "127.0.0.1", SplitHostPort(addr)->second);
  EXPECT_FALSE(after);  // the listener is closed
  (void)(*c)->Close();
}

TEST(PortForward, RunWithAnEndedContextClosesAtOnce) {
  Sshd d;
  ASSERT_TRUE(d.ready());
  Fixture f;
  auto c = f.Dial(d.port());
  ASSERT_TRUE(c);
  d.Authorize(ReadFile(f.dir / "id.pub"));
  EchoServer echo;
  auto svc = PortForwardViaV2(Context::Background(), **c, "127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(svc);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  (*svc)->Run(ctx);
  (void)(*c)->Close();
}
#endif

// An SSH server that accepts anyone and leaves every direct-tcpip open unanswered.
class SilentServer {
 public:
  SilentServer() {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    thread_ = std::thread([this] {
      auto s = l_->Accept(Context::Background());
      if (!s) return;
      ssh::ServerConfig cfg;
      cfg.host_keys = {std::make_shared<ssh::PrivateKey>(*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519))};
      cfg.no_client_auth = true;
      auto conn = ssh::ServerHandshake(Context::Background(), std::move(*s), cfg);
      if (!conn) return;
      std::vector<ssh::NewChannelPtr> held;
      while (auto nc = (*conn)->IncomingChannels().Pop()) held.push_back(*nc);  // never answered
      ended_ = true;
    });
  }
  ~SilentServer() {
    (void)l_->Close();
    thread_.join();
  }
  uint16_t Port() const { return l_->Port(); }
  bool WaitEnded() const {
    for (int i = 0; i < 2000 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended_;
  }

 private:
  std::unique_ptr<Listener> l_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

void ExpectDialTimeout(bool fake) {
  SilentServer srv;
  Fixture f;
  auto c = f.Dial(srv.Port());
  ASSERT_TRUE(c);
  FakeClock clock;
  Options o;
  if (fake) o.clock = &clock;
  Result<std::unique_ptr<Service>> r = Error("not run");
  std::thread t([&] { r = PortForwardViaV2(Context::Background(), **c, "10.1.2.3:3389", o); });
  if (fake) {
    ASSERT_TRUE(clock.WaitForDeadlines(1, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the dial is pending
    clock.Advance(std::chrono::seconds(30));
  }
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SSH Dial: Timeout Exceeded to 10.1.2.3:3389");
  EXPECT_TRUE(srv.WaitEnded());  // the SSH connection was closed
  (void)(*c)->Close();
}

#ifndef KX_PORTFORWARD_SLOW
TEST(PortForward, DialThatNeverAnswersTimesOut) { ExpectDialTimeout(true); }
#endif

}  // namespace
}  // namespace kx::localkx::portforward
