#include "localkx/clientproxy/clientproxy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "base/eof.h"
#include "base/oserror.h"
#include "localkx/peersvc/peersvc.h"
#include "rdp/standin_broker.h"
#include "svc/status.h"
#include "utils/copier.h"

namespace kx::localkx::clientproxy {
namespace {

using testing::StandinBroker;
using testing::StandinBrokerOptions;

// Echoes every connection back until it ends.
class EchoServer {
 public:
  // Binding port 0 on loopback takes a free port. The acceptor loops until Accept fails, which
  // happens once the destructor closes the listener.
  EchoServer() {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    acceptor_ = std::thread([this] {
      while (true) {
        auto c = l_->Accept(Context::Background());
        if (!c) return;
        std::shared_ptr<Stream> s(std::move(*c));
        // Each connection echoes until a read fails, reads 0 bytes (end of stream) or a write
        // fails. conns_ is touched only by the acceptor thread until it is joined, so no lock is
        // taken.
        conns_.emplace_back([s] {
          uint8_t buf[8192];
          while (true) {
            auto n = s->Read(buf);
            if (!n || *n == 0 || !s->Write(std::span<const uint8_t>(buf, *n))) break;
          }
          (void)s->Close();
        });
      }
    });
  }
  // The order matters: closing the listener ends the acceptor, and only after joining it is conns_
  // stable enough to join the echo threads, which end when their clients close.
  ~EchoServer() {
    (void)l_->Close();
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Address() const { return l_->Address(); }

 private:
  std::unique_ptr<Listener> l_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// Sends to every connection without pause until it ends, as an RDP server
// keeps drawing whether or not anyone reads.
class ChattyServer {
 public:
  ChattyServer() {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    acceptor_ = std::thread([this] {
      while (true) {
        auto c = l_->Accept(Context::Background());
        if (!c) return;
        std::shared_ptr<Stream> s(std::move(*c));
        conns_.push_back(s);
        writers_.emplace_back([s] {
          // Writes 16384-byte chunks until a write fails, with no regard to whether the peer
          // reads.
          std::string chunk(16384, 'z');
          while (s->Write(chunk)) {
          }
        });
      }
    });
  }
  // Closing every accepted stream is what makes the writers' blocked Write fail. Without it the
  // writer joins would hang, because no client drains them.
  ~ChattyServer() {
    (void)l_->Close();
    acceptor_.join();
    for (auto& s : conns_) (void)s->Close();
    for (auto& t : writers_) t.join();
  }
  std::string Address() const { return l_->Address(); }

 private:
  std::unique_ptr<Listener> l_;
  std::thread acceptor_;
  std::vector<std::shared_ptr<Stream>> conns_;
  std::vector<std::thread> writers_;
};

struct Pki {
  // Both CAs name 127.0.0.1. Only `broker` signs the broker's certificate, so `other` is a valid
  // certificate that must never match a pin.
  peersvc::CA broker = *peersvc::CA::NewCAWithSAN({"127.0.0.1"});
  peersvc::CA other = *peersvc::CA::NewCAWithSAN({"127.0.0.1"});
  std::pair<std::string, std::string> client = *broker.ClientKeyPair("user1");  // key, certificate
};
Pki& TestPki() {
  // Built once on first use and never destroyed, so every test shares the same CAs and client key
  // pair.
  static Pki* p = new Pki();
  return *p;
}

class BrokerTest : public ::testing::Test {
 protected:
  // Fills each empty option with a working default: the broker CA's TLS pair, the echo server as
  // target, a 20-byte fingerprint and a password. It returns nullptr, after recording a test
  // failure, if the broker does not start.
  std::unique_ptr<StandinBroker> StartBroker(StandinBrokerOptions o = {}) {
    auto tls = TestPki().broker.TLSConfig();
    if (o.certificate.empty()) {
      o.certificate = tls->Certificate;
      o.private_key = tls->PrivateKey;
    }
    if (o.target.empty()) o.target = echo_.Address();
    if (o.fingerprint.empty()) o.fingerprint = std::string(20, '\x42');
    if (o.password.empty()) o.password = "Sealed-Pw-9";
    auto b = StandinBroker::Start(std::move(o));
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  std::shared_ptr<TransportClient> Client(uint16_t port, std::vector<std::string> pins = {}) {
    // By default both CAs are pinned, so a match on the second of two pins is what gets tested.
    if (pins.empty()) pins = {TestPki().other.CertPEM(), TestPki().broker.CertPEM()};
    auto c = TransportClient::NewTransportClient({.Destination = "127.0.0.1:" + std::to_string(port),
                                                  .TrustedServerCA = pins,
                                                  .ClientCertificate = TestPki().client.second,
                                                  .ClientPrivateKey = TestPki().client.first});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  EchoServer echo_;
};

// Writes `text` in pieces and reads the echo back.
void RoundTrip(Stream& s, const std::string& text) {
  // Pieces are at most 5000 bytes: 20000 bytes go as four writes, 9000 as 5000 + 4000. ReadFull
  // then waits for the whole echo.
  for (size_t off = 0; off < text.size(); off += 5000) ASSERT_TRUE(s.Write(text.substr(off, 5000)));
  std::string got(text.size(), '\0');
  ASSERT_TRUE(ReadFull(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, text);
}

TEST_F(BrokerTest, SessionFingerprintAndTwoTunnels) {
  auto broker = StartBroker({.domain = "CORP"});
  auto client = Client(broker->port());
  auto session = client->CreateSession(Context::Background(), false);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->Password, "Sealed-Pw-9");
  EXPECT_EQ(session->SessionId, "sess-1");
  EXPECT_EQ(session->Domain, "CORP");
  // The test expects the broker's domain to come back as the hostname too.
  EXPECT_EQ(session->Hostname, "CORP");
  auto fp = client->GetRemoteServerCert(Context::Background());
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(fp->Fingerprint, std::string(20, '\x42'));
  // The broker records the user agent of the last call, and it must start with the proxy's prefix.
  EXPECT_TRUE(broker->LastUserAgent().starts_with("kxt-proxy/")) << broker->LastUserAgent();

  ClientProxy proxy(client);
  auto port = proxy.Listen();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> served = Ok();
  // `served` is written on the serve thread and read only after the join.
  std::thread serve([&, ctx = ctx] { served = proxy.Serve(ctx); });
  {
    auto a = DialTCP(Context::Background(), "127.0.0.1", *port);
    // Two connections open at once must each get their own tunnel; they are interleaved to show
    // that their bytes stay apart.
    auto b = DialTCP(Context::Background(), "127.0.0.1", *port);
    ASSERT_TRUE(a && b);
    RoundTrip(**a, std::string(20000, 'a'));
    RoundTrip(**b, std::string(9000, 'b'));
    RoundTrip(**a, "more");
  }
  // Only loopback is served.
  EXPECT_FALSE(DialTCP(Context::Background(), "::1", *port));
  // Cancelling ends Serve with kErrCanceled, not success, and Serve must close its listener before
  // returning.
  cancel();
  serve.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(kErrCanceled));
  EXPECT_FALSE(DialTCP(Context::Background(), "127.0.0.1", *port)) << "the listener outlived Serve";

  auto tunnels = broker->Tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  int64_t up = 0;
  for (const auto& t : tunnels) {
    EXPECT_EQ(t.first_session_id, "sess-1");
    EXPECT_EQ(t.later_with_session_id, 0);
    up += t.bytes_up;
  }
  // 20000 + 9000 + 4 bytes written upstream across both tunnels gives 29004.
  EXPECT_EQ(up, 29004);
}

// The far side has sent more than the relay read when the local connection
// goes, and goes on sending: the relay still ends, by itself.
TEST_F(BrokerTest, RelayEndsWithItsLocalConnectionWhileTheFarSideSends) {
  ChattyServer chatty;
  auto broker = StartBroker({.target = chatty.Address()});
  auto client = Client(broker->port());
  // Ensures a session exists before ProxyRDP opens its tunnel.
  ASSERT_TRUE(client->CreateSession(Context::Background(), false));
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto local = DialTCP(Context::Background(), "127.0.0.1", (*l)->Port());
  ASSERT_TRUE(local);
  auto accepted = (*l)->Accept(Context::Background());
  ASSERT_TRUE(accepted);
  auto [stop, cancel] = WithCancel(Context::Background());
  std::promise<void> ended;
  // The accepted stream moves into a shared_ptr owned by the relay thread; only the dialled end
  // stays with the test.
  std::thread relay([&, conn = std::shared_ptr<Stream>(std::move(*accepted)), stop = stop] {
    (void)client->ProxyRDP(conn, stop);
    ended.set_value();
  });
  ASSERT_TRUE((*local)->Write(std::string("hello")));
  uint8_t first[1];
  // Reading one byte proves the flood has reached the local side before it closes, so the relay
  // holds unread far-side data.
  ASSERT_TRUE(ReadFull(**local, first));
  (void)(*local)->Close();
  // The wait is bounded so a hung relay fails the test. The later cancel cuts the tunnel off, so
  // the join returns either way.
  bool ok = ended.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  cancel();
  relay.join();
  EXPECT_TRUE(ok) << "the relay outlived its local connection";
}

TEST_F(BrokerTest, SessionReplyTypes) {
  struct Case {
    const char* name;
    StandinBrokerOptions opts;
    bool password_login;
    std::string error;  // empty: success without a password
  } cases[] = {
      {"empty with password login", {.empty_password = true}, true, ""},
      {"empty without", {.empty_password = true}, false, "CreateSession: Password encryption: Empty encryption type: 1"},
      {"unknown type", {.password_type = 7}, true, "CreateSession: Password encryption: Unknown encryption type: 7"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = StartBroker(c.opts);
    auto s = Client(broker->port())->CreateSession(Context::Background(), c.password_login);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->Password, "");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
    // The broker records the password_login flag of every CreateSession; each case makes exactly
    // one call.
    EXPECT_EQ(broker->PasswordLogins(), std::vector<bool>{c.password_login});
  }
}

TEST_F(BrokerTest, PinRefusesOtherCertificatesAndChains) {
  auto tls = TestPki().broker.TLSConfig();
  struct Case {
    const char* name;
    std::vector<std::string> pins;
    std::string extra_chain;
    std::string text;
  } cases[] = {
      {"not pinned", {TestPki().other.CertPEM()}, "", "Host certificate mismatch: No match found"},
      {"chain of two", {TestPki().broker.CertPEM()}, TestPki().other.CertPEM(),
       "Host certificate mismatch: expected 1 PeerCertificates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = StartBroker({.chain_extra = c.extra_chain});
    auto client = Client(broker->port(), c.pins);
    auto s = client->CreateSession(Context::Background(), false);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(c.text), std::string::npos) << s.error().Message();
    auto fp = client->GetRemoteServerCert(Context::Background());
    ASSERT_FALSE(fp);
    EXPECT_NE(fp.error().Message().find(c.text), std::string::npos) << fp.error().Message();
    // The refusal comes from the TLS pin check, before any CreateSession request reaches the
    // broker.
    EXPECT_TRUE(broker->PasswordLogins().empty());
  }
}

TEST(TransportClient, RefusesBadKeysAndPins) {
  auto& pki = TestPki();
  // "junk" is not a PEM certificate, so construction fails before anything is dialled on port 1.
  ClientOptions bad_pin{.Destination = "127.0.0.1:1", .TrustedServerCA = {pki.broker.CertPEM(), "junk"},
                        .ClientCertificate = pki.client.second, .ClientPrivateKey = pki.client.first};
  EXPECT_FALSE(TransportClient::NewTransportClient(bad_pin));
  ClientOptions mismatched = bad_pin;
  mismatched.TrustedServerCA = {};
  // The broker's key does not match the client certificate, which is also refused at construction.
  mismatched.ClientPrivateKey = pki.broker.TLSConfig()->PrivateKey;
  EXPECT_FALSE(TransportClient::NewTransportClient(mismatched));
}

// A tunnel in memory: what the test queues is received; what the pump sends
// is kept. Recv fails with `fail` once the queue is empty and it is set.
class FakeTunnel final : public ProxyTunnel {
 public:
  // A well-behaved far side ends its stream on the half-close.
  Result<void> CloseSend() override {
    // Marking the stream ended lets Recv return EOF once the queue drains, as a far side would
    // after the half-close.
    std::lock_guard l(mu_);
    send_closed_ = ended_ = true;
    cv_.notify_all();
    return Ok();
  }
  Result<std::string> Recv() override {
    std::unique_lock l(mu_);
    // Queued chunks are delivered before a failure or the end. A set failure wins over EOF.
    cv_.wait(l, [&] { return !in_.empty() || ended_ || fail_; });
    if (!in_.empty()) {
      std::string s = std::move(in_.front());
      in_.pop_front();
      return s;
    }
    if (fail_) return *fail_;
    return kErrEOF;
  }
  Result<void> Send(std::string_view data) override {
    std::lock_guard l(mu_);
    sent_ += data;
    cv_.notify_all();
    return Ok();
  }
  // Aborting behaves like the far side ending, which releases a blocked Recv.
  void Abort() override { End(); }
  void Push(std::string s) {
    std::lock_guard l(mu_);
    in_.push_back(std::move(s));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void Fail(Error e) {
    std::lock_guard l(mu_);
    fail_ = e;
    cv_.notify_all();
  }
  bool WaitSent(size_t n) {
    std::unique_lock l(mu_);
    // Bounded at 20 s so a pump that never sends fails the test instead of hanging it.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
  }
  std::string sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::string sent_;
  bool ended_ = false, send_closed_ = false;
  std::optional<Error> fail_;
};

TEST(GatewayProxy, OneConnectionAtATimeAndItsFailureEndsServe) {
  auto tunnel = std::make_shared<FakeTunnel>();
  ClientProxy proxy(std::static_pointer_cast<ProxyTunnel>(tunnel));
  auto port = proxy.Listen();
  ASSERT_TRUE(port);
  Result<void> served = Ok();
  std::thread serve([&] { served = proxy.Serve(Context::Background()); });

  auto first = DialTCP(Context::Background(), "127.0.0.1", *port);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Write("hello"));
  // Waiting for the 5 bytes ensures the first connection is the active one before the second
  // dials.
  ASSERT_TRUE(tunnel->WaitSent(5));
  // A second connection is closed at once; the first goes on.
  auto second = DialTCP(Context::Background(), "127.0.0.1", *port);
  ASSERT_TRUE(second);
  uint8_t b[16];
  auto n = (*second)->Read(b);
  // The refused connection reads either an error or end of stream, depending on how it was closed.
  EXPECT_TRUE(!n || *n == 0);
  tunnel->Push("world");
  std::string got(5, '\0');
  ASSERT_TRUE(ReadFull(**first, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 5)));
  EXPECT_EQ(got, "world");
  ASSERT_TRUE((*first)->Write("again"));
  ASSERT_TRUE(tunnel->WaitSent(10));
  EXPECT_EQ(tunnel->sent(), "helloagain");

  // A tunnel failure ends Serve with that same error message.
  tunnel->Fail(Error("stream broke"));
  serve.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "stream broke");
}

TEST(GatewayProxy, ServeNeedsListen) {
  ClientProxy proxy(std::make_shared<FakeTunnel>());
  auto r = proxy.Serve(Context::Background());
  ASSERT_FALSE(r);
  // Serve before Listen fails at once with this message and does not block.
  EXPECT_EQ(r.error().Message(), "ClientProxy is not yet listening");
}

TEST(Transport, EitherSideEndingIsSuccess) {
  for (bool local_ends : {true, false}) {
    SCOPED_TRACE(local_ends ? "local side closes" : "far side ends");
    auto l = ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto peer = DialTCP(Context::Background(), "127.0.0.1", (*l)->Port());
    auto conn = (*l)->Accept(Context::Background());
    ASSERT_TRUE(peer && conn);
    FakeTunnel t;
    // If the empty chunk were written or counted, the first byte read would not be 'x'.
    t.Push("");  // empty chunks are skipped
    t.Push("x");
    Result<void> r = Error("not run");
    std::thread pump([&] { r = transport(std::shared_ptr<Stream>(std::move(*conn)), t); });
    uint8_t b[1];
    ASSERT_TRUE(ReadFull(**peer, b));
    EXPECT_EQ(b[0], 'x');
    // Either side ending must return success. The local close ends the read side; End makes Recv
    // return EOF.
    if (local_ends) {
      (void)(*peer)->Close();
    } else {
      t.End();
    }
    pump.join();
    EXPECT_TRUE(r) << r.error().Message();
  }
}

// The local client resets its connection while the far side sends: the
// write fails before the read sees the end, and the relay still ends well.
TEST(Transport, LocalResetWhileWritingIsSuccess) {
  class resetStream final : public Stream {
   public:
    // Read returns only after Close, so the pump can return only if it closes the connection after
    // the failed write.
    Result<size_t> Read(std::span<uint8_t>) override {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_; });
      return kErrClosed;
    }
    // Every write fails with EPIPE, which isClosedConnError counts as a closed connection.
    Result<void> Write(std::span<const uint8_t>) override { return ErrnoError("write", EPIPE); }
    Result<void> CloseWrite() override { return Ok(); }
    Result<void> Close() override {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
      return Ok();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
  };
  FakeTunnel t;
  t.Push("x");
  t.End();
  EXPECT_TRUE(transport(std::make_shared<resetStream>(), t));
}

// Only errors that mean a peer or stream went away count. A deadline, an internal status and EIO
// are real failures.
TEST(IsClosedConnError, Table) {
  auto status = [](svc::Code c) { return Error("rpc").WithPayload(svc::StatusCode{c}); };
  struct Case {
    std::optional<Error> err;
    bool closed;
  } cases[] = {
      {std::nullopt, false},
      {kErrEOF, true},
      {kErrUnexpectedEOF, true},
      {utils::kErrClosedPipe, true},
      {kErrCanceled, true},
      {kErrClosed, true},
      {status(svc::Code::kCancelled), true},
      {status(svc::Code::kAborted), true},
      {status(svc::Code::kUnavailable), true},
      {status(svc::Code::kDeadlineExceeded), false},
      {status(svc::Code::kInternal), false},
      {ErrnoError("read", ECONNRESET), true},
      {ErrnoError("read", ECONNABORTED), true},
      {ErrnoError("write", EPIPE), true},
      {ErrnoError("read", EIO), false},
      {Error("something else"), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(isClosedConnError(cases[i].err), cases[i].closed) << "case " << i;
  }
}

}  // namespace
}  // namespace kx::localkx::clientproxy
