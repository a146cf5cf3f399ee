/*
 * Tests the broker child's RDP tunnel service end to end over loopback with insecure credentials.
 * Each Fixture starts a FakeParent gRPC server, builds a TunnelManagerClient on a stub to it,
 * wraps that in an rdpService with its own SessionManager, and serves the service on a child
 * server the test client calls. Destination plays the Remote Desktop listener, giving each
 * accepted TCP connection to a handler such as Echo on its own thread. A RecordingCore replaces
 * the global logger so tests can count logged messages. Teardown stops the child server before
 * destroying the service, as the service's destructor requires, and only then stops the parent and
 * restores logging.
 */
#include "localkx/rdpproxy/rdpservice.h"

#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "localkx/peersvc/peersvc.h"
#include "osedit/testutil.h"

namespace kx::localkx::rdpproxy {
namespace {

using namespace std::chrono_literals;
using TD = ::tunnel::TransportData;

// The parent's side, recording what the child asks.
class FakeParent final : public ::tunnelmanager::TunnelManager::Service {
 public:
  // The certificate is recorded before the outcome is chosen, so failed calls are recorded too.
  grpc::Status CreateSession(grpc::ServerContext*, const ::tunnelmanager::CreateSessionRequest* req,
                             ::tunnelmanager::CreateSessionResponse* resp) override {
    std::lock_guard l(mu);
    certificates.push_back(req->certificate());
    // A non-OK createFails is returned as is and reply is not copied.
    if (!createFails.ok()) return createFails;
    *resp = reply;
    return grpc::Status::OK;
  }
  grpc::Status HeartbeatSession(grpc::ServerContext*, const ::tunnelmanager::HeartbeatSessionRequest* req,
                                ::tunnelmanager::HeartbeatSessionResponse*) override {
    std::lock_guard l(mu);
    // Steady-clock times let tests check heartbeat spacing against the stream's start.
    heartbeats.push_back({std::chrono::steady_clock::now(), req->sessionid()});
    return grpc::Status::OK;
  }
  grpc::Status RunPsScript(grpc::ServerContext*, const ::tunnelmanager::ExecutionRequest*,
                           grpc::ServerWriter<::tunnelmanager::ExecutionMsg>* w) override {
    // The unscripted parent fails before writing anything, which the child should pass on as an
    // empty stream with this status.
    if (!scripted) return grpc::Status(grpc::StatusCode::UNKNOWN, "RunPsScript not supported");
    ::tunnelmanager::ExecutionMsg m;
    // Five messages in all, in this order: beginning, two stdout chunks, one stderr chunk,
    // completion.
    m.mutable_executionbeginning();
    w->Write(m);
    for (const char* s : {"out1", "out2"}) {
      m.Clear();
      m.mutable_stdoutbytes()->set_stdout(s);
      w->Write(m);
    }
    m.Clear();
    m.mutable_stderrbytes()->set_stderr("err");
    w->Write(m);
    m.Clear();
    m.mutable_executioncompleted()->set_exitcode(3);
    m.mutable_executioncompleted()->set_msg("done");
    w->Write(m);
    return grpc::Status::OK;
  }

  // mu guards certificates and heartbeats; tests set reply, createFails and scripted between calls
  // without it.
  std::mutex mu;
  ::tunnelmanager::CreateSessionResponse reply;
  grpc::Status createFails = grpc::Status::OK;
  std::vector<std::string> certificates;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> heartbeats;
  bool scripted = false;
};

// A TCP service standing in for the Remote Desktop listener: each connection
// gets `handler` on its own thread.
class Destination {
 public:
  explicit Destination(std::function<void(Stream&)> handler) : handler_(std::move(handler)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    // Port 0 lets the kernel pick a free port, which Address then reports.
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    // The loop ends only when Accept fails, which the destructor causes by cancelling ctx_ and
    // closing the listener.
    acceptor_ = std::jthread([this] {
      while (true) {
        auto s = l_->Accept(ctx_);
        if (!s) return;
        // Shared ownership lets the handler thread keep the stream after this iteration's locals
        // are gone.
        std::shared_ptr<Stream> conn(std::move(*s));
        std::lock_guard l(mu_);
        conns_.emplace_back([this, conn] { handler_(*conn); });
      }
    });
  }
  // Cancel and close first so the blocked Accept returns; clearing conns_ then joins every handler
  // thread, so a handler that never returns hangs here.
  ~Destination() {
    cancel_();
    (void)l_->Close();
    acceptor_.join();
    std::lock_guard l(mu_);
    conns_.clear();
  }
  std::string Address() const { return l_->Address(); }

 private:
  std::function<void(Stream&)> handler_;
  std::unique_ptr<Listener> l_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::jthread> conns_;
  // Declared last so handler_, l_ and ctx_ already exist when the thread starts using them.
  std::jthread acceptor_;
};

// Writes back each chunk it reads until end of stream (a zero-byte read) or an error, then closes,
// so a half-close on the far side closes this side too.
void Echo(Stream& s) {
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = s.Read(buf);
    if (!n || *n == 0) break;
    if (!s.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)s.Close();
}

struct Fixture {
  // An empty destination is what NoDestination relies on; the short heartbeat keeps heartbeat
  // tests fast.
  explicit Fixture(std::string destination = "", Duration heartbeat = 200ms) {
    grpc::ServerBuilder pb;
    int pport = 0;
    pb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &pport);
    pb.RegisterService(&parent);
    parentServer = pb.BuildAndStart();
    auto pch = grpc::CreateChannel("127.0.0.1:" + std::to_string(pport), grpc::InsecureChannelCredentials());
    stub = ::tunnelmanager::TunnelManager::NewStub(pch);
    sessions = std::make_shared<SessionManager>();
    ServiceOptions so;
    so.heartbeat = heartbeat;
    // The same stub shared_ptr is also used directly by TunnelManagerClient tests.
    service = std::make_unique<rdpService>(TunnelManagerClient(stub), sessions, std::move(destination), so);
    grpc::ServerBuilder cb;
    int cport = 0;
    cb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &cport);
    cb.RegisterService(service.get());
    childServer = cb.BuildAndStart();
    client = ::tunnel::RDPTunnel::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(cport), grpc::InsecureChannelCredentials()));
    // restore holds the previous logger until the destructor calls it.
    restore = log::typed::ReplaceGlobals(log::typed::Logger(logs));
  }
  ~Fixture() {
    // The child server must stop before the service is destroyed.
    childServer->Shutdown();
    service.reset();
    parentServer->Shutdown();
    restore();
  }

  FakeParent parent;
  std::unique_ptr<grpc::Server> parentServer;
  std::shared_ptr<::tunnelmanager::TunnelManager::StubInterface> stub;
  std::shared_ptr<SessionManager> sessions;
  std::unique_ptr<rdpService> service;
  std::unique_ptr<grpc::Server> childServer;
  std::unique_ptr<::tunnel::RDPTunnel::Stub> client;
  std::shared_ptr<osedit::testutil::RecordingCore> logs = std::make_shared<osedit::testutil::RecordingCore>();
  std::function<void()> restore;
};

// An empty session string means the message carries no session id.
TD Data(std::string data, std::string session = "") {
  TD m;
  m.set_data(std::move(data));
  m.set_sessionid(std::move(session));
  return m;
}

// Polls every 10ms until the limit, then checks once more so a condition that turns true right at
// the deadline still counts.
bool WaitUntil(const std::function<bool()>& f, Duration limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(SessionManager, CountsTheCloserAndItsErrors) {
  SessionManager m;
  auto a = m.AddNewSession();
  auto b = m.AddNewSession();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Id.size(), 56u);
  EXPECT_EQ(m.GetBrokerSessionCount(), 2u);
  // Adding an id already in the table is refused, with the id in the message.
  EXPECT_EQ(m.addSession(*a).error().Message(), "Already seen session with ID: " + a->Id);
  auto closer = m.GetCloser();
  ASSERT_TRUE(closer);
  // A second closer is refused while the first is still out.
  EXPECT_EQ(m.GetCloser().error().Message(), "SessionManager.GetCloser called twice!");
  ASSERT_TRUE(m.RemoveSession(a->Id));
  // WaitFor(0ms) only polls the latch.
  EXPECT_FALSE((*closer)->WaitFor(0ms));  // one relay left
  ASSERT_TRUE(m.RemoveSession(b->Id));
  EXPECT_TRUE((*closer)->WaitFor(0ms));
  EXPECT_EQ(m.GetBrokerSessionCount(), 0u);
  // The "Error:" prefix is part of the message.
  EXPECT_EQ(m.RemoveSession("nope").error().Message(), "Error: No session with ID: nope");
  // The count and the closer are taken together: nothing to wait for at 0.
  auto none = m.CountAndCloser();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0u);
  EXPECT_EQ(none->second, nullptr);
  ASSERT_TRUE(m.GetCloser());  // the given one was cleared
}

TEST(TunnelManagerClient, ReplyTypes) {
  // Each row sets the parent's reply type and password, and whether the remote client asked for a
  // password login; want holds the expected error text.
  struct Case {
    const char* name;
    int type;
    bool passwordLogin;
    std::string password;
    std::string want;  // error text, or "" for success
    bool wantPassword;
  };
  Case cases[] = {
      {"sealed", 0, false, "sealed-pw", "", true},
      {"sealed, password login asked", 0, true, "sealed-pw", "", true},
      {"empty for a password login", 1, true, "ignored", "", false},
      {"empty without a password", 1, false, "", "", false},
      {"empty with a password", 1, false, "pw", "CreateSession: Unknown encryption type: 1", false},
      {"unknown type", 7, false, "pw", "CreateSession: Unknown encryption type: 7", false},
  };
  Fixture f;
  // A fresh CA issues the client leaf; the chain sent is the leaf, then the CA's own certificate.
  auto ca = *peersvc::CA::NewCAWithSAN({});
  auto leaf = *certcodec::UnmarshalX509Certificate(ca.ClientKeyPair("c")->second);
  TunnelManagerClient tm(f.stub);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so nothing from the previous row carries over.
    f.parent.reply.Clear();
    f.parent.reply.set_type(static_cast<::tunnelmanager::PasswordEncryptType>(c.type));
    f.parent.reply.set_password(c.password);
    f.parent.reply.set_key("k");
    f.parent.reply.set_sessionid("host-session");
    f.parent.reply.set_domain("DOM");
    auto r = tm.CreateSession(Context::Background(), {leaf, ca.Cert()}, c.passwordLogin);
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->sessionId, "host-session");
    EXPECT_EQ(r->domain, "DOM");
    EXPECT_EQ(r->password, c.wantPassword ? c.password : "");
  }
  // The leaf, then the rest, as consecutive PEM blocks.
  auto sent = certcodec::UnmarshalX509Certificates(f.parent.certificates.back());
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 2u);
  // Only the leaf is compared; the second block is the CA certificate.
  EXPECT_EQ((*sent)[0].Der(), leaf.Der());
  // A parent failure comes back with its code and message.
  f.parent.createFails = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Username not found in X.509 Certificate!");
  auto r = tm.CreateSession(Context::Background(), {leaf}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Username not found in X.509 Certificate!");
  // The client logs the parent's failure once.
  EXPECT_EQ(f.logs->Count("Error in CreateSession"), 1);
}

TEST(RunPsScript, RelaysTheParentsStreamOrItsFailure) {
  Fixture f;
  {
    grpc::ClientContext cc;
    auto r = f.client->RunPsScript(&cc, ::tunnel::ExecutionRequest());
    ::tunnel::ExecutionMsg m;
    // Unscripted parent: the child opens the stream, then its first read fails.
    EXPECT_FALSE(r->Read(&m));  // nothing before the failure
    grpc::Status st = r->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "RunPsScript not supported");
    // The read failure and the open failure are logged under different messages; the open failure
    // is tested next.
    EXPECT_EQ(f.logs->Count("RunPsScript stream.Recv failed"), 1);
    EXPECT_EQ(f.logs->Count("Error in RunPsScript"), 0);
  }
  f.parent.scripted = true;
  grpc::ClientContext cc;
  auto r = f.client->RunPsScript(&cc, ::tunnel::ExecutionRequest());
  std::vector<std::string> got;
  ::tunnel::ExecutionMsg m;
  while (r->Read(&m)) got.push_back(m.ShortDebugString());
  EXPECT_TRUE(r->Finish().ok());
  // got[2] would be the second stdout chunk, which is not checked.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "ExecutionBeginning { }");
  EXPECT_EQ(got[1], "stdoutBytes { stdout: \"out1\" }");
  EXPECT_EQ(got[3], "stderrBytes { stderr: \"err\" }");
  EXPECT_EQ(got[4], "executionCompleted { exitCode: 3 msg: \"done\" }");
}

// A parent that cannot be reached: the stream is not opened, which is logged
// with the request, and the remote client gets the transport's status.
TEST(RunPsScript, UnreachableParentIsLoggedWithTheRequest) {
  Fixture f;
  f.parentServer->Shutdown();
  ::tunnel::ExecutionRequest req;
  req.set_scriptname("probe.ps1");
  grpc::ClientContext cc;
  auto r = f.client->RunPsScript(&cc, req);
  ::tunnel::ExecutionMsg m;
  EXPECT_FALSE(r->Read(&m));
  EXPECT_EQ(r->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_EQ(f.logs->Count("Error in RunPsScript"), 1);
  EXPECT_EQ(f.logs->Count("RunPsScript stream.Recv failed"), 0);
  // The open failure is logged at error level with the request in short debug form and a non-empty
  // error.
  for (const auto& rec : f.logs->Records()) {
    if (rec.message != "Error in RunPsScript") continue;
    EXPECT_EQ(rec.level, log::typed::Level::kError);
    EXPECT_EQ(rec.Text("req"), req.ShortDebugString());
    EXPECT_NE(rec.Text("error"), "");
  }
}

// Heartbeats carry the id of the first message that has one, from one
// interval after the start, and stop with the stream.
TEST(TransportRDP, HeartbeatsFollowTheFirstSessionId) {
  Destination echo(Echo);
  // The 300ms interval sets the heartbeat timing checked below.
  Fixture f(echo.Address(), 300ms);
  grpc::ClientContext cc;
  auto start = std::chrono::steady_clock::now();
  auto s = f.client->TransportRDP(&cc);
  ASSERT_TRUE(s->Write(Data("", "host-1")));  // the id alone writes nothing
  ASSERT_TRUE(s->Write(Data("ping", "host-2")));
  TD in;
  ASSERT_TRUE(s->Read(&in));
  EXPECT_EQ(in.data(), "ping");
  // Bytes coming back from the destination carry no session id.
  EXPECT_TRUE(in.sessionid().empty());
  // Three heartbeats take about 900ms at this interval.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(f.parent.mu);
    return f.parent.heartbeats.size() >= 3;
  }));
  s->WritesDone();
  while (s->Read(&in)) {
  }
  EXPECT_TRUE(s->Finish().ok());
  size_t at_end;
  {
    std::lock_guard l(f.parent.mu);
    at_end = f.parent.heartbeats.size();
  }
  // 700ms covers two more intervals, so heartbeats that kept going would exceed at_end + 1.
  std::this_thread::sleep_for(700ms);
  std::lock_guard l(f.parent.mu);
  size_t n = f.parent.heartbeats.size();
  EXPECT_LE(n, at_end + 1);  // none after the end but one already under way
  for (size_t i = 0; i < n; ++i) {
    // Every heartbeat carries host-1 from the first message, never host-2.
    EXPECT_EQ(f.parent.heartbeats[i].second, "host-1");
    auto at = f.parent.heartbeats[i].first - start;
    // The i-th heartbeat (from 0) comes no sooner than (i+1) intervals less 50ms slack, e.g. i = 2
    // gives at least 850ms.
    EXPECT_GE(at, 300ms * (i + 1) - 50ms) << i;
  }
  // Two messages carried ids, yet only the first id is logged.
  EXPECT_EQ(f.logs->Count("TransportRDP request with session ID"), 1);
  // The relay's entry is gone once the stream has finished.
  EXPECT_EQ(f.sessions->GetBrokerSessionCount(), 0u);
}

// A parent that went away fails each heartbeat; the relay goes on.
TEST(TransportRDP, HeartbeatFailuresKeepTheRelay) {
  Destination echo(Echo);
  Fixture f(echo.Address(), 150ms);
  // With the parent stopped before the stream opens, every heartbeat fails.
  f.parentServer->Shutdown();
  grpc::ClientContext cc;
  auto s = f.client->TransportRDP(&cc);
  ASSERT_TRUE(s->Write(Data("one", "host-1")));
  TD in;
  ASSERT_TRUE(s->Read(&in));
  // At 150ms, two logged failures take about 300ms; the echo of "two" below shows the relay
  // outlived them.
  EXPECT_TRUE(WaitUntil([&] { return f.logs->Count("Error in HeartbeatSession!") >= 2; }));
  ASSERT_TRUE(s->Write(Data("two")));
  ASSERT_TRUE(s->Read(&in));
  EXPECT_EQ(in.data(), "two");
  s->WritesDone();
  EXPECT_TRUE(s->Finish().ok());
}

TEST(TransportRDP, NoSessionIdNoHeartbeat) {
  Destination echo(Echo);
  // With nothing carrying an id, 400ms spans four intervals and still no heartbeat may reach the
  // parent.
  Fixture f(echo.Address(), 100ms);
  grpc::ClientContext cc;
  auto s = f.client->TransportRDP(&cc);
  ASSERT_TRUE(s->Write(Data("x")));
  TD in;
  ASSERT_TRUE(s->Read(&in));
  std::this_thread::sleep_for(400ms);
  s->WritesDone();
  EXPECT_TRUE(s->Finish().ok());
  std::lock_guard l(f.parent.mu);
  EXPECT_TRUE(f.parent.heartbeats.empty());
}

// The service closing its end ends the stream normally and drops the child
// session; the client's half-close ends the relay and closes the socket even
// with bytes still to come.
TEST(TransportRDP, EitherEndClosing) {
  {
    // This destination writes once and closes right away.
    Destination closer([](Stream& s) {
      (void)s.Write("bye");
      (void)s.Close();
    });
    Fixture f(closer.Address());
    grpc::ClientContext cc;
    auto s = f.client->TransportRDP(&cc);
    TD in;
    std::string got;
    while (s->Read(&in)) got += in.data();
    EXPECT_EQ(got, "bye");
    EXPECT_TRUE(s->Finish().ok());
    // Polled, as the table entry may be dropped just after the stream ends.
    EXPECT_TRUE(WaitUntil([&] { return f.sessions->GetBrokerSessionCount() == 0; }));
  }
  std::atomic<bool> sawEnd = false;
  // The talker writes until a write fails, which happens only once the child has closed the
  // socket; sawEnd shows that it did.
  Destination talker([&](Stream& s) {
    std::string chunk(1000, 'r');
    while (s.Write(chunk)) std::this_thread::sleep_for(1ms);
    sawEnd = true;
  });
  Fixture f(talker.Address());
  grpc::ClientContext cc;
  auto s = f.client->TransportRDP(&cc);
  TD in;
  ASSERT_TRUE(s->Read(&in));
  // Each message carries at most one socket read of kReadSize (1024) bytes.
  EXPECT_LE(in.data().size(), kReadSize);
  s->WritesDone();
  while (s->Read(&in)) {
  }
  EXPECT_TRUE(s->Finish().ok());
  EXPECT_TRUE(WaitUntil([&] { return sawEnd.load(); }, 20s));
}

// With no destination the connect fails: no data, an UNKNOWN status, one log line and no table
// entry left behind.
TEST(TransportRDP, NoDestination) {
  Fixture f("");
  grpc::ClientContext cc;
  auto s = f.client->TransportRDP(&cc);
  TD in;
  EXPECT_FALSE(s->Read(&in));
  grpc::Status st = s->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(f.logs->Count("failed connecting to destination"), 1);
  EXPECT_EQ(f.sessions->GetBrokerSessionCount(), 0u);
}

std::string Sha256(std::string_view s) {
  unsigned char d[32];
  unsigned n = 0;
  // EVP_Digest puts the raw digest length (32 for SHA-256) into n.
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Parallel relays keep every byte in order both ways.
TEST(TransportRDP, ParallelRelaysKeepTheBytes) {
  Destination echo(Echo);
  Fixture f(echo.Address());
  constexpr int kRelays = 8;
  // 4 << 20 is 4,194,304 bytes per relay, eight relays at once.
  constexpr size_t kBytes = 4 << 20;
  std::vector<std::jthread> relays;
  std::atomic<int> good = 0;
  for (int i = 0; i < kRelays; ++i) {
    relays.emplace_back([&, i] {
      std::string data(kBytes, '\0');
      // Each byte depends on its offset and the relay's index, e.g. j = 1 in relay 2 gives 33, so
      // reordering or mixing relays changes the digest.
      for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((j * 31 + i) & 0xff);
      grpc::ClientContext cc;
      auto s = f.client->TransportRDP(&cc);
      // Writes run on their own thread so the echo is read while data still goes out.
      std::jthread writer([&] {
        // 16384-byte chunks make 256 writes per relay.
        for (size_t off = 0; off < data.size(); off += 16384) {
          if (!s->Write(Data(data.substr(off, 16384)))) return;
        }
      });
      std::string got;
      TD in;
      while (got.size() < data.size() && s->Read(&in)) got += in.data();
      writer.join();
      s->WritesDone();
      while (s->Read(&in)) {
      }
      if (s->Finish().ok() && Sha256(got) == Sha256(data)) good++;
    });
  }
  // Clearing joins every relay thread before good is checked.
  relays.clear();
  EXPECT_EQ(good, kRelays);
  EXPECT_TRUE(WaitUntil([&] { return f.sessions->GetBrokerSessionCount() == 0; }));
}

}  // namespace
}  // namespace kx::localkx::rdpproxy
