/*
 * Carries local RDP viewer connections to a broker over gRPC. ClientProxy listens on loopback and
 * hands each accepted connection either to TransportClient::ProxyRDP, which opens its own
 * bidirectional stream, or to one gateway tunnel that serves only the first connection.
 * TransportClient opens a new TLS channel per call and accepts the broker only if it sends one
 * certificate byte-equal to a pinned one. CreateSession unseals the password with the client's RSA
 * key and stores the session id, which ProxyRDP puts into its stream's first message. transport
 * pumps both directions on two threads and returns whichever result came first.
 */
#include "localkx/clientproxy/clientproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "base/eof.h"
#include "base/errorf.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/threads.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "lib/log/logger.h"
#include "svc/grpc_status.h"
#include "svc/status.h"
#include "svc/tunnel/tunnel.grpc.pb.h"
#include "utils/copier.h"
#include "version/version.h"

namespace kx::localkx::clientproxy {

namespace gx = grpc::experimental;

namespace {

// What the pin check of one connection concluded, so a failed call can say
// why the handshake failed.
struct pinState {
  // The verifier writes it on a gRPC thread and CallError reads it on the caller's, hence the
  // lock. failure stays empty while the check passes.
  Mutex mu;
  std::optional<std::string> failure;
};

// The broker certificate names no host and chains to nothing: it is pinned.
// Exactly one certificate, byte-equal to one we expect.
class pinVerifier final : public gx::ExternalCertificateVerifier {
 public:
  pinVerifier(std::vector<std::string> ders, std::shared_ptr<pinState> st)
      : ders_(std::move(ders)), st_(std::move(st)) {}
  // Completes synchronously: it always returns true with the verdict in *out and never uses the
  // completion callback. A chain of zero or several certificates, or one that fails to parse, is
  // refused before any comparison.
  bool Verify(gx::TlsCustomVerificationCheckRequest* req, std::function<void(grpc::Status)>,
              grpc::Status* out) override {
    auto chain = req->peer_cert_full_chain();
    auto certs = certcodec::UnmarshalX509Certificates(std::string_view(chain.data(), chain.size()));
    std::string failure;
    if (!certs || certs->size() != 1) {
      failure = "Host certificate mismatch: expected 1 PeerCertificates";
    } else {
      std::string der = certs->front().Der();
      bool match = false;
      // Any pinned DER equal to the peer's counts; with no pins, every handshake is refused.
      for (const std::string& d : ders_) match = match || d == der;
      if (!match) failure = "Host certificate mismatch: No match found";
    }
    if (failure.empty()) {
      *out = grpc::Status::OK;
    } else {
      // The verdict is kept for CallError, because the call itself reports only that the handshake
      // failed.
      MutexLock l(st_->mu);
      st_->failure = failure;
      *out = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, failure);
    }
    return true;
  }
  // There is nothing to cancel, since Verify never finishes later.
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::vector<std::string> ders_;
  std::shared_ptr<pinState> st_;
};

// One RPC connection to the broker; dropping it closes the connection.
struct brokerConn {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<pinState> pin;
  std::unique_ptr<tunnel::RDPTunnel::Stub> stub;

  // A failed call's error; a refused pin names the pin's verdict.
  Error CallError(const grpc::Status& st) const {
    MutexLock l(pin->mu);
    // Only an UNAVAILABLE call is rewritten, because that is the code a failed handshake shows up
    // as. The message names the pin's verdict and keeps the unavailable code as its payload; other
    // failures are converted as they are.
    if (pin->failure && st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      return Error("connection error: desc = \"transport: authentication handshake failed: " + *pin->failure + "\"")
          .WithPayload(svc::StatusCode{svc::Code::kUnavailable});
    }
    return svc::FromGrpcStatus(st);
  }
};

// Binds a call to our context.
struct boundCall {
  // cc is declared before reg, so reg is destroyed first and the done callback cannot fire on a
  // destroyed context.
  grpc::ClientContext cc;
  DoneRegistration reg;
  explicit boundCall(const Context& ctx) {
    // When ctx ends, the RPC is cancelled, which makes a blocked call or stream operation return.
    reg = ctx.OnDone([this] { cc.TryCancel(); });
  }
};

// Adapts the TransportRDP stream to ProxyTunnel. sendMu_ serialises Send and CloseSend, Recv takes
// no lock, and Abort cancels the whole call, ending both directions.
class rdpProxyTunnel final : public ProxyTunnel {
 public:
  rdpProxyTunnel(std::string session_id,
                 std::unique_ptr<grpc::ClientReaderWriter<tunnel::TransportData, tunnel::TransportData>> s,
                 grpc::ClientContext* cc)
      : sessionId_(std::move(session_id)), grpcTunnel_(std::move(s)), cc_(cc) {}

  Result<void> Send(std::string_view data) override {
    MutexLock l(sendMu_);
    if (sendClosed_) return kErrEOF;
    tunnel::TransportData m;
    m.set_data(data.data(), data.size());
    // The session id travels only in the first message: exchange leaves it empty for every later
    // one. For example, the first Send carries "abc" plus data, and the next carries data alone.
    m.set_sessionid(std::exchange(sessionId_, std::string()));
    if (!grpcTunnel_->Write(m)) return kErrEOF;  // the status comes with Finish
    return Ok();
  }
  Result<std::string> Recv() override {
    tunnel::TransportData m;
    if (!grpcTunnel_->Read(&m)) {
      // Recorded so Finish knows whether the stream was read to its end; it is atomic because Recv
      // and Finish run on different threads.
      readEnded_ = true;
      return kErrEOF;
    }
    return std::move(*m.mutable_data());
  }
  Result<void> CloseSend() override {
    MutexLock l(sendMu_);
    // A second CloseSend does nothing, and after the first one Send answers EOF.
    if (std::exchange(sendClosed_, true)) return Ok();
    grpcTunnel_->WritesDone();
    return Ok();
  }
  void Abort() override { cc_->TryCancel(); }

  // Finish waits until every message the far side sent has been read, and a
  // far side still sending never gets there: what was not read is dropped.
  grpc::Status Finish() {
    if (!readEnded_) Abort();
    return grpcTunnel_->Finish();
  }

 private:
  Mutex sendMu_;  // one write at a time, CloseSend included
  std::string sessionId_;
  bool sendClosed_ = false;
  std::atomic<bool> readEnded_ = false;
  std::unique_ptr<grpc::ClientReaderWriter<tunnel::TransportData, tunnel::TransportData>> grpcTunnel_;
  grpc::ClientContext* cc_;
};

// Applies only to streams backed by a file descriptor; any other stream is left as it is. Both
// buffer sizes are set to tcpBufferSize and keepalive is turned on, stopping at the first failure,
// whose errno goes into *err.
void setSocketOptions(Stream& conn, std::optional<Error>* err) {
  auto* fds = dynamic_cast<FdStream*>(&conn);
  if (!fds) return;
  int fd = fds->read_fd();
  int size = tcpBufferSize, on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    *err = ErrnoError("setsockopt SO_RCVBUF", errno);
  } else if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    *err = ErrnoError("setsockopt SO_SNDBUF", errno);
  } else if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    *err = ErrnoError("setsockopt SO_KEEPALIVE", errno);
  }
}

// Only an IPv4 peer is formatted, as host:port. Any other stream or address family, or a failed
// getpeername, gives an empty string.
std::string remoteAddress(Stream& conn) {
  auto* fds = dynamic_cast<FdStream*>(&conn);
  if (!fds) return "";
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getpeername(fds->read_fd(), reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return "";
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return JoinHostPort(buf, ntohs(a.sin_port));
}

}  // namespace

// Whether an error means the other end went away rather than something failing. That covers the
// end-of-stream, closed-pipe, cancelled and closed sentinels, the status codes Cancelled, Aborted
// and Unavailable, and the errnos for reset, abort and broken pipe. No error is not a closed
// connection.
bool isClosedConnError(const std::optional<Error>& e) {
  if (!e) return false;
  const Error& err = *e;
  for (const Error* s : {&kErrEOF, &kErrUnexpectedEOF, &utils::kErrClosedPipe, &kErrCanceled, &kErrClosed}) {
    if (err.Is(*s)) return true;
  }
  if (const svc::StatusCode* g = err.As<svc::StatusCode>()) {
    return g->code == svc::Code::kCancelled || g->code == svc::Code::kAborted || g->code == svc::Code::kUnavailable;
  }
  if (const Errno* n = err.As<Errno>()) return n->code == ECONNRESET || n->code == ECONNABORTED || n->code == EPIPE;
  return false;
}

// ---- the pump

namespace {
// How long transport waits after the half-close for the second copy task to end before it cancels
// the tunnel.
constexpr auto kTunnelEndGrace = std::chrono::seconds(10);
}  // namespace

// Relays conn and tunnel in both directions until either side ends or stop is done. Socket options
// are set first, and a failure there returns before any thread starts.
Result<void> transport(std::shared_ptr<Stream> conn, ProxyTunnel& tunnel, const Context& stop) {
  std::optional<Error> opt_err;
  setSocketOptions(*conn, &opt_err);
  if (opt_err) return *opt_err;

  Mutex mu;
  CondVar cv;
  // One entry per copy task, in the order the tasks finished; never more than two.
  std::vector<Result<void>> results;
  // The result goes in before the connection is closed, which ends the other
  // task: the first result is the one that ended the pump.
  auto post = [&](Result<void> r) {
    {
      MutexLock l(mu);
      results.push_back(std::move(r));
      cv.SignalAll();
    }
    (void)conn->Close();
  };
  ThreadGroup down;
  // The down task copies tunnel to conn. It ends Ok on a closed-connection error from either end.
  // Otherwise it ends with the error, which is logged unless it is a status whose message says the
  // transport is closing.
  down.Go([&](const Context&) {
    post([&]() -> Result<void> {
      while (true) {
        auto chunk = tunnel.Recv();
        if (!chunk) {
          if (isClosedConnError(chunk.error())) return Ok();
          const svc::StatusCode* g = chunk.error().As<svc::StatusCode>();
          if (!(g && chunk.error().Message().find("transport is closing") != std::string::npos)) {
            log::WithError(chunk.error()).Error("failed to recv from destination");
          }
          return chunk.error();
        }
        // Empty messages carry no bytes for the viewer and are skipped.
        if (chunk->empty()) continue;
        if (auto w = conn->Write(*chunk); !w) {
          // A viewer that quits while the far side still sends resets its
          // connection: that ends the relay as its end of stream would.
          if (isClosedConnError(w.error())) return Ok();
          log::WithError(w.error()).Error("failed to write to connection");
          return w.error();
        }
      }
    }());
  });
  ThreadGroup up;
  // The up task copies conn to tunnel. A read of zero bytes is the viewer's end of stream and ends
  // the task Ok, as a closed-connection error does.
  up.Go([&](const Context&) {
    post([&]() -> Result<void> {
      std::vector<uint8_t> buf(kLocalReadSize);
      while (true) {
        auto n = conn->Read(buf);
        if (!n) {
          if (isClosedConnError(n.error())) return Ok();
          log::WithError(n.error()).Error("failed to read from connection");
          return n.error();
        }
        if (*n == 0) return Ok();  // end of stream
        auto s = tunnel.Send(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
        if (!s) {
          if (isClosedConnError(s.error())) return Ok();
          log::WithError(s.error()).Error("failed to send to client");
          return s.error();
        }
      }
    }());
  });
  // Stopping closes the connection and cancels the tunnel. That fails the blocked Read, Write or
  // Recv in both tasks, so each posts and ends.
  DoneRegistration cut = stop.OnDone([&] {
    (void)conn->Close();
    tunnel.Abort();
  });
  log::Debug("client.transport: both copy tasks started");
  Result<void> first = Ok();
  {
    MutexLock l(mu);
    // Waits for whichever task ends first; its result is transport's result, even if the other
    // task fails later.
    cv.Wait(mu, [&] {
      mu.AssertHeld();
      return !results.empty();
    });
    first = results.front();
  }
  if (!first) log::WithError(first.error()).Error("client.transport failed");
  log::Debug("RDP transport done");
  (void)tunnel.CloseSend();
  // The far side ends its stream once it has the half-close, after what was
  // sent before it; one that does not is cut off.
  bool ended;
  {
    MutexLock l(mu);
    // Example: the viewer closes, up reads 0 and posts Ok, which closes conn. CloseSend
    // half-closes the stream, the broker ends its side, and down posts Ok, so there are two
    // results well within ten seconds. A broker that keeps sending lets the wait time out and is
    // cut off by Abort.
    ended = cv.WaitFor(mu, kTunnelEndGrace, [&] {
      mu.AssertHeld();
      return results.size() == 2;
    });
  }
  if (!ended) tunnel.Abort();
  up.Join();
  down.Join();
  // Removed once both tasks are joined, so stop can no longer reach conn or the tunnel.
  cut.Reset();
  return first;
}

// ---- the broker tunnel client

struct TransportClient::Impl {
  ClientOptions opts;
  ossl::Key pk;
  std::vector<std::string> expectedHostCerts;  // DER
  Mutex mu;
  // CreateSession sets it and ProxyRDP reads it, possibly on other threads; it stays empty until a
  // session has been created.
  std::string sessionId KX_GUARDED_BY(mu);

  // Builds a new channel and stub for each call. The client certificate and key serve as the
  // identity. The usual server-certificate and host checks are off because pinVerifier decides
  // instead, recording its verdict in the new pinState that the returned brokerConn shares.
  Result<brokerConn> connect() const {
    auto pin = std::make_shared<pinState>();
    auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
        std::vector<gx::IdentityKeyCertPair>{{opts.ClientPrivateKey, opts.ClientCertificate}});
    gx::TlsChannelCredentialsOptions o;
    o.set_certificate_provider(provider);
    o.watch_identity_key_cert_pairs();
    o.set_verify_server_certs(false);
    o.set_check_call_host(false);
    o.set_certificate_verifier(gx::ExternalCertificateVerifier::Create<pinVerifier>(expectedHostCerts, pin));
    grpc::ChannelArguments args;
    args.SetUserAgentPrefix("kxt-proxy/" + version::Version());
    // Pings every 300 seconds, allows 30 seconds for an answer, and does so even with no call in
    // progress.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300 * 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30 * 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // A connection of its own for every call: nothing shared or pooled.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // -1 lifts the limit on the size of a received message.
    args.SetMaxReceiveMessageSize(-1);
    auto ch = grpc::CreateCustomChannel(opts.Destination, gx::TlsCredentials(o), args);
    if (!ch) return Error("could not create a connection to " + opts.Destination);
    brokerConn c{ch, pin, tunnel::RDPTunnel::NewStub(ch)};
    return c;
  }
};

TransportClient::TransportClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TransportClient::~TransportClient() = default;

// Checks the client credentials before anything connects: the key must match the certificate's
// public key and must be RSA, the key CreateSession unseals passwords with. Each trusted server CA
// PEM becomes a pinned DER. One that fails to parse fails the whole construction, and an empty
// list leaves no pin for any broker to match.
Result<std::shared_ptr<TransportClient>> TransportClient::NewTransportClient(ClientOptions opts) {
  auto impl = std::make_unique<Impl>();
  KX_ASSIGN_OR_RETURN(ossl::Cert cert, certcodec::UnmarshalX509Certificate(opts.ClientCertificate));
  KX_ASSIGN_OR_RETURN(impl->pk, certcodec::UnmarshalPrivateKey(opts.ClientPrivateKey));
  if (!impl->pk.PublicEquals(cert.PublicKey())) return Error("tls: private key does not match public key");
  if (impl->pk.type() != ossl::KeyType::kRSA) {
    return Error("the client certificate's private key is not an RSA key");
  }
  for (const std::string& pem : opts.TrustedServerCA) {
    KX_ASSIGN_OR_RETURN(ossl::Cert c, certcodec::UnmarshalX509Certificate(pem));
    impl->expectedHostCerts.push_back(c.Der());
  }
  impl->opts = std::move(opts);
  return std::shared_ptr<TransportClient>(new TransportClient(std::move(impl)));
}

Result<RemoteSession> TransportClient::CreateSession(const Context& ctx, bool password_login) {
  KX_ASSIGN_OR_RETURN(brokerConn c, impl_->connect());
  tunnel::CreateSessionRequest req;
  req.set_passwordlogin(password_login);
  tunnel::CreateSessionResponse resp;
  boundCall call(ctx);
  grpc::Status st = c.stub->CreateSession(&call.cc, req, &resp);
  if (!st.ok()) return c.CallError(st);
  // Hostname is filled from the domain field as well.
  RemoteSession s{.SessionId = resp.sessionid(), .Domain = resp.domain(), .Hostname = resp.domain()};
  {
    MutexLock l(impl_->mu);
    // Stored before the password is examined, so the id is kept even if unsealing below fails.
    impl_->sessionId = s.SessionId;
  }
  // The reply's type picks the path. A sealed password is unsealed with the client key, EMPTY is
  // accepted only for a password login, and any other value is refused with its number.
  switch (static_cast<int>(resp.type())) {
    case tunnel::AEAD_AES_128_CBC_HMAC_SHA_256: {
      KX_ASSIGN_OR_RETURN(s.Password, crypto::DecryptWithSessionKey(impl_->pk, resp.key(), resp.password()));
      break;
    }
    case tunnel::EMPTY:
      if (!password_login) {
        return Errorf("CreateSession: Password encryption: Empty encryption type: {}", static_cast<int>(resp.type()));
      }
      break;
    default:
      return Errorf("CreateSession: Password encryption: Unknown encryption type: {}", static_cast<int>(resp.type()));
  }
  return s;
}

// Connection and call failures are logged here and returned; a refused pin is reported through
// CallError.
Result<RemoteServerCertFingerprint> TransportClient::GetRemoteServerCert(const Context& ctx) {
  auto c = impl_->connect();
  if (!c) {
    log::WithError(c.error()).Error("Error making connection");
    return c.error();
  }
  boundCall call(ctx);
  tunnel::RDPServerCertResponse resp;
  grpc::Status st = c->stub->GetRDPServerCert(&call.cc, tunnel::RDPServerCertRequest(), &resp);
  if (!st.ok()) {
    Error err = c->CallError(st);
    log::WithError(err).Error("Error in GetRemoteServerCert");
    return err;
  }
  return RemoteServerCertFingerprint{resp.fingerprint()};
}

// One stream per local connection. The session id is read once at the start, and it is empty if no
// CreateSession came before.
Result<void> TransportClient::ProxyRDP(std::shared_ptr<Stream> conn, const Context& stop) {
  KX_ASSIGN_OR_RETURN(brokerConn c, impl_->connect());
  boundCall call(stop);
  auto stream = c.stub->TransportRDP(&call.cc);
  if (!stream) return Error("could not open the RDP tunnel");
  std::string session;
  {
    MutexLock l(impl_->mu);
    session = impl_->sessionId;
  }
  // t keeps a pointer to call.cc, which outlives it in this scope.
  rdpProxyTunnel t(std::move(session), std::move(stream), &call.cc);
  Result<void> r = transport(std::move(conn), t, stop);
  // Finish runs after the pump so the call's status is known. That status is returned only when
  // the pump itself succeeded and isClosedConnError does not count the status as the connection
  // ending.
  grpc::Status st = t.Finish();
  if (r && !st.ok() && !isClosedConnError(c.CallError(st))) return c.CallError(st);
  return r;
}

// ---- the loopback proxy

ClientProxy::ClientProxy(std::shared_ptr<TransportClient> client)
    : proxyType_(ProxyType::rdp), client_(std::move(client)) {}
ClientProxy::ClientProxy(std::shared_ptr<ProxyTunnel> gateway)
    : proxyType_(ProxyType::gateway), gatewayClient_(std::move(gateway)) {}
// Closes the listener only if one is still held.
ClientProxy::~ClientProxy() { CloseListener(); }

// Port 0 lets the system pick a free loopback port, which is returned for the viewer to connect
// to.
Result<uint16_t> ClientProxy::Listen() {
  KX_ASSIGN_OR_RETURN(std::unique_ptr<Listener> l, ListenTCP("127.0.0.1", 0));
  log::WithField("addr", l->Address()).Debug("Client listening");
  uint16_t port = l->Port();
  MutexLock g(mu_);
  listener_ = std::move(l);
  return port;
}

void ClientProxy::CloseListener() {
  MutexLock g(mu_);
  if (listener_) (void)listener_->Close();
}

// Needs Listen first. Accepts until ctx ends or an error is offered, then shuts down in order:
// cancel, close the listener, join the acceptor, drop the listener, abort the gateway if it was
// started, and join the handlers.
Result<void> ClientProxy::Serve(const Context& parent) {
  std::shared_ptr<Listener> listener;
  {
    MutexLock g(mu_);
    listener = listener_;
  }
  if (!listener) return Error("ClientProxy is not yet listening");
  auto [ctx, cancel] = WithCancel(parent);

  Mutex mu;
  CondVar cv;
  std::optional<Error> failure;  // the one-slot error queue
  bool gateway_taken = false;
  ThreadGroup handlers;
  // Keeps only the first error offered; later ones are dropped.
  auto offer = [&](const Error& e) {
    MutexLock l(mu);
    if (!failure) failure = e;
    cv.SignalAll();
  };

  ThreadGroup acceptor;
  acceptor.Go([&](const Context&) {
    while (true) {
      auto c = listener->Accept(ctx);
      if (!c) {
        // An Accept failure counts only while the context is live; one caused by shutdown is
        // expected.
        if (!ctx.Done()) offer(c.error());
        return;
      }
      std::shared_ptr<Stream> conn(std::move(*c));
      MutexLock l(mu);
      // A connection accepted just as the context ended is closed rather than given a handler.
      if (ctx.Done()) {
        (void)conn->Close();
        return;
      }
      if (proxyType_ == ProxyType::rdp) {
        // Each RDP connection gets its own relay; its failure is only logged and does not end
        // Serve.
        handlers.Go([this, conn, ctx](const Context&) {
          log::WithField("remote_address", remoteAddress(*conn)).Debug("handling RDP connection");
          // The relay ends with the proxy.
          if (auto r = client_->ProxyRDP(conn, ctx); !r) {
            log::WithField("err", r.error().Message()).Error("error transporting RDP");
          }
        });
      } else if (gateway_taken) {
        log::WithField("remote_address", remoteAddress(*conn))
            .Warn("Closing a second local connection: the gateway stream carries only one");
        (void)conn->Close();
      } else {
        gateway_taken = true;
        // The first connection takes the gateway. Its error ends Serve through offer; a clean end
        // does not.
        handlers.Go([this, conn, ctx, &offer](const Context&) {
          log::WithField("remote_address", remoteAddress(*conn)).Debug("handling connection via gateway");
          if (auto r = transport(conn, *gatewayClient_, ctx); !r) offer(r.error());
        });
      }
    }
  });

  Result<void> result = Ok();
  {
    // Wakes the wait below when ctx ends, since nothing else signals cv then.
    DoneRegistration wake = ctx.OnDone([&] {
      MutexLock l(mu);
      cv.SignalAll();
    });
    MutexLock l(mu);
    cv.Wait(mu, [&] {
      mu.AssertHeld();
      return failure.has_value() || ctx.Done();
    });
    if (failure) {
      log::WithError(*failure).Error("Error handling connection");
      result = *failure;
    } else {
      // With no error, Serve returns the context's own error, such as cancellation.
      result = *ctx.Err();
    }
  }
  cancel();
  (void)listener->Close();
  // Closing the listener unblocks Accept, so the acceptor can be joined before the listener is
  // released.
  acceptor.Join();
  {
    // The socket itself goes with the last reference: nothing is queued on it after this.
    MutexLock g(mu_);
    listener_.reset();
  }
  listener.reset();
  // The gateway's transport may be blocked on the tunnel; aborting it lets that handler end. RDP
  // handlers end through the cancelled ctx they were given as stop.
  if (proxyType_ == ProxyType::gateway && gateway_taken) gatewayClient_->Abort();
  handlers.Join();
  return result;
}

}  // namespace kx::localkx::clientproxy
