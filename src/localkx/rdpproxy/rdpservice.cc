#include "localkx/rdpproxy/rdpservice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/oserror.h"
#include "base/stream.h"
#include "certcodec/certcodec.h"
#include "lib/log/typed.h"
#include "localkx/peersvc/recover.h"
#include "svc/grpc_status.h"
#include "svc/status.h"
#include "utils/copier.h"

namespace kx::localkx::rdpproxy {
namespace {

namespace typed = log::typed;

// Cancels the client call when `ctx` ends and carries its deadline over.
class Bound {
 public:
  Bound(const Context& ctx, grpc::ClientContext& cc) {
    if (auto d = ctx.Deadline()) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - std::chrono::steady_clock::now()));
    }
    reg_ = ctx.OnDone([&cc] { cc.TryCancel(); });
  }

 private:
  DoneRegistration reg_;
};

Result<void> Call(const Context& ctx, const std::function<grpc::Status(grpc::ClientContext*)>& f) {
  grpc::ClientContext cc;
  Bound b(ctx, cc);
  grpc::Status st = f(&cc);
  if (!st.ok()) return svc::FromGrpcStatus(st);
  return Ok();
}

}  // namespace

Context CallContext(const grpc::ServerContextBase& sc) {
  auto deadline = sc.deadline();
  if (deadline >= std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
    return Context::Background();
  }
  auto left = deadline - std::chrono::system_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::duration_cast<Duration>(left));
  (void)cancel;  // ends with the deadline
  return ctx;
}

// ---- TunnelManagerClient ----

Result<CreatedSession> TunnelManagerClient::CreateSession(const Context& ctx, const std::vector<ossl::Cert>& chain,
                                                          bool password_login) {
  if (chain.empty()) {
    Error e("no client certificate to marshal");
    typed::L().Error("Error in MarshalX509Certificate", {typed::Err(e)});
    return e;
  }
  ::tunnelmanager::CreateSessionRequest req;
  std::string pem;
  for (const ossl::Cert& c : chain) pem += certcodec::MarshalX509Certificate(c);
  req.set_certificate(pem);
  req.set_passwordlogin(password_login);
  ::tunnelmanager::CreateSessionResponse resp;
  if (Result<void> r = Call(ctx, [&](grpc::ClientContext* cc) { return client_->CreateSession(cc, req, &resp); });
      !r) {
    typed::L().Error("Error in CreateSession", {typed::Err(r.error())});
    return r.error();
  }
  auto unknown = [](int t) { return Error("CreateSession: Unknown encryption type: " + std::to_string(t)); };
  CreatedSession out;
  out.sessionId = resp.sessionid();
  out.domain = resp.domain();
  switch (resp.type()) {
    case ::tunnelmanager::AEAD_AES_128_CBC_HMAC_SHA_256:
      out.password = resp.password();
      out.key = resp.key();
      return out;
    case ::tunnelmanager::EMPTY:
      if (password_login) return out;
      if (!resp.password().empty()) return unknown(resp.type());
      out.key = resp.key();
      return out;
    default:
      return unknown(resp.type());
  }
}

Result<void> TunnelManagerClient::HeartbeatSession(const Context& ctx, const std::string& session_id) {
  ::tunnelmanager::HeartbeatSessionRequest req;
  req.set_sessionid(session_id);
  ::tunnelmanager::HeartbeatSessionResponse resp;
  Result<void> r = Call(ctx, [&](grpc::ClientContext* cc) { return client_->HeartbeatSession(cc, req, &resp); });
  if (!r) typed::L().Error("Error in TunnelManagerClient.HeartbeatSession", {typed::Err(r.error())});
  return r;
}

Result<RDPServerCert> TunnelManagerClient::GetRDPServerCert(const Context& ctx) {
  ::tunnelmanager::RDPServerCertRequest req;
  ::tunnelmanager::RDPServerCertResponse resp;
  if (Result<void> r = Call(ctx, [&](grpc::ClientContext* cc) { return client_->GetRDPServerCert(cc, req, &resp); });
      !r) {
    typed::L().Error("Error in GetRDPServerCert", {typed::Err(r.error())});
    return r.error();
  }
  return RDPServerCert{resp.fingerprint()};
}

Result<std::vector<std::string>> TunnelManagerClient::GetCACertificates(const Context& ctx) {
  ::tunnelmanager::CACertificatesRequest req;
  ::tunnelmanager::CACertificatesResponse resp;
  KX_TRY(Call(ctx, [&](grpc::ClientContext* cc) { return client_->GetCACertificates(cc, req, &resp); }));
  std::vector<std::string> out;
  for (const auto& c : resp.certificates()) out.push_back(c.certificate());
  return out;
}

// ---- SessionManager ----

Result<Session> SessionManager::AddNewSession() {
  KX_ASSIGN_OR_RETURN(std::string id, NewSessionId());
  Session s;
  s.Id = std::move(id);
  KX_TRY(addSession(s));
  return s;
}

Result<void> SessionManager::addSession(const Session& s) {
  MutexLock l(mu_);
  if (Sessions.contains(s.Id)) return Error("Already seen session with ID: " + s.Id);
  Sessions[s.Id] = s;
  SessionCounts[s.Username]++;
  return Ok();
}

Result<void> SessionManager::RemoveSession(const std::string& id) {
  MutexLock l(mu_);
  auto it = Sessions.find(id);
  if (it == Sessions.end()) return Error("Error: No session with ID: " + id);
  SessionCounts[it->second.Username]--;
  Sessions.erase(it);
  if (closer && totalLocked() == 0) {
    closer->Done();
    closer.reset();
  }
  return Ok();
}

uint64_t SessionManager::totalLocked() {
  uint64_t n = 0;
  for (const auto& [user, count] : SessionCounts) n += count;
  return n;
}

uint64_t SessionManager::GetBrokerSessionCount() {
  MutexLock l(mu_);
  return totalLocked();
}

Result<std::shared_ptr<Latch>> SessionManager::GetCloser() {
  MutexLock l(mu_);
  if (closer) return Error("SessionManager.GetCloser called twice!");
  closer = std::make_shared<Latch>(1);
  return closer;
}

Result<std::pair<uint64_t, std::shared_ptr<Latch>>> SessionManager::CountAndCloser() {
  MutexLock l(mu_);
  uint64_t n = totalLocked();
  if (n == 0) return std::pair<uint64_t, std::shared_ptr<Latch>>{0, nullptr};
  if (closer) return Error("SessionManager.GetCloser called twice!");
  closer = std::make_shared<Latch>(1);
  return std::pair{n, closer};
}

// ---- the relay ----

// One TransportRDP call. A reaction never blocks: it moves bytes only as far
// as the socket takes them at once (non-blocking), and hands the rest to the
// relay's own threads, which wait on the socket. One read and one write are
// outstanding at a time.
class Relay final : public grpc::ServerBidiReactor<::tunnel::TransportData, ::tunnel::TransportData> {
 public:
  explicit Relay(rdpService* svc) : svc_(svc) {
    driver_ = std::jthread([this] { drive(); });
  }

  // Client to RDP: write what came in; the next read starts once it is out.
  void OnReadDone(bool ok) override {
    if (!ok) {  // the client's end of sending, or the call ended
      endUp(std::nullopt);
      return;
    }
    takeSessionId();
    std::string_view data = in_.data();
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        MutexLock l(mu_);
        upOffset_ = sent;
        upPending_ = true;  // the up thread writes the rest, blocking
        cv_.SignalAll();
        return;
      }
      writeFailed(ErrnoError("write", errno));
      return;
    }
    if (!startRead()) endUp(std::nullopt);
  }

  // RDP to client: the next piece goes out at once when the socket has one.
  void OnWriteDone(bool ok) override {
    if (!ok) {  // the stream ended
      endDown(std::nullopt);
      return;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      MutexLock l(mu_);
      downWaiting_ = true;  // the down thread waits for the socket
      cv_.SignalAll();
      return;
    }
    if (!sendPiece(n)) return;
  }

  void OnDone() override {
    MutexLock l(mu_);
    done_ = true;
    cv_.SignalAll();
  }

  bool Finished() {
    MutexLock l(mu_);
    return finished_;
  }

 private:
  void report(std::optional<Error> e) {
    MutexLock l(mu_);
    if (reports_ == 0) first_ = std::move(e);
    reports_++;
    cv_.SignalAll();
  }

  void endUp(std::optional<Error> e) {
    (void)conn_->Close();
    {
      MutexLock l(mu_);
      upEnded_ = true;
      cv_.SignalAll();
    }
    report(std::move(e));
  }
  void endDown(std::optional<Error> e) {
    (void)conn_->Close();
    {
      MutexLock l(mu_);
      downEnded_ = true;
      cv_.SignalAll();
    }
    report(std::move(e));
  }

  void writeFailed(const Error& e) {
    typed::L().Error("conn.Write failed", {typed::NamedError("err", e)});
    endUp(e);
  }

  // After a read of `n` (or -1 with errno) bytes from the socket: send them,
  // or end the direction. False when it ended.
  bool sendPiece(ssize_t n) {
    if (n > 0) {
      out_.set_data(buf_.data(), static_cast<size_t>(n));
      if (startWrite()) return true;
      endDown(std::nullopt);
      return false;
    }
    int err = n == 0 ? 0 : errno;
    // End of file, the other worker's close, a reset or an abort: a quiet end.
    if (n == 0 || err == ECONNRESET || err == ECONNABORTED || err == EBADF || err == ENOTCONN) {
      endDown(std::nullopt);
      return false;
    }
    Error e = ErrnoError("read", err);
    typed::L().Error("failed to read from destination",
                     {typed::NamedError("err", e), typed::String("destination", svc_->rdpDestination_)});
    endDown(e);
    return false;
  }

  void takeSessionId() {
    if (in_.sessionid().empty()) return;
    MutexLock l(mu_);
    if (!sessionId_.empty()) return;
    sessionId_ = in_.sessionid();
    typed::L().Info("TransportRDP request with session ID", {typed::String("Session ID", sessionId_)});
  }

  // Calls into gRPC hold opMu_ (recursive: a reaction may run inline on the
  // calling thread and start the next operation), never mu_. No operation
  // starts after Finish.
  void finish(const grpc::Status& st) {
    std::lock_guard o(opMu_);
    finishing_ = true;
    Finish(st);
  }
  bool startRead() {
    std::lock_guard o(opMu_);
    if (finishing_) return false;
    StartRead(&in_);
    return true;
  }
  bool startWrite() {
    std::lock_guard o(opMu_);
    if (finishing_) return false;
    StartWrite(&out_);
    return true;
  }

  void drive() {
    grpc::Status st = relay();
    (void)st;
    MutexLock l(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return done_;
    });
    finished_ = true;
  }

  grpc::Status relay() {
    const std::string& dest = svc_->rdpDestination_;
    auto fail = [&](const char* what, const Error& e) {
      typed::L().Error(what, {typed::NamedError("err", e), typed::String("destination", dest)});
      grpc::Status st = svc::ToGrpcStatus(e);
      finish(st);
      return st;
    };
    Result<StreamPtr> conn = Error("dial tcp: missing address");
    if (!dest.empty()) {
      auto hp = SplitHostPort(dest);
      if (!hp) return fail("failed resolving destination", hp.error());
      conn = DialTCP(Context::Background(), hp->first, hp->second);
    }
    if (!conn) return fail("failed connecting to destination", conn.error());
    conn_ = std::move(*conn);
    fd_ = static_cast<FdStream*>(conn_.get())->read_fd();
    int size = kTcpBufferSize, on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      typed::L().Error("TransportRDP: Unable to set read buffer size, continuing",
                       {typed::NamedError("err", ErrnoError("setsockopt", errno)), typed::Int("bufferSize", size)});
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      typed::L().Error("TransportRDP: Unable to set write buffer size, continuing",
                       {typed::NamedError("err", ErrnoError("setsockopt", errno)), typed::Int("bufferSize", size)});
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
      typed::L().Error("TransportRDP: Unable to set keep alive, continuing",
                       {typed::NamedError("err", ErrnoError("setsockopt", errno))});
    }
    Result<Session> child = svc_->sessionMgr_->AddNewSession();
    if (!child) {
      grpc::Status st = svc::ToGrpcStatus(child.error());
      finish(st);
      (void)conn_->Close();
      return st;
    }
    auto [hbctx, hbcancel] = WithCancel(Context::Background());
    grpc::Status st;
    {
      std::jthread heartbeat([this, c = hbctx] { heartbeatWorker(c); });
      std::jthread up([this] { clientToRDP(); });
      std::jthread down([this] { rdpToClient(); });
      std::optional<Error> first;
      {
        MutexLock l(mu_);
        cv_.Wait(mu_, [&] {
          mu_.AssertHeld();
          return reports_ > 0;
        });
        first = first_;
      }
      if (first) typed::L().Error("server.transportRDP failed", {typed::Err(*first)});
      st = first ? svc::ToGrpcStatus(*first) : grpc::Status::OK;
      finish(st);
      hbcancel();
      (void)svc_->sessionMgr_->RemoveSession(child->Id);
      (void)conn_->Close();
      // The workers end with their directions, once the operation still out
      // comes back.
    }
    return st;
  }

  // The up direction's slow path: the rest of a message the socket didn't
  // take at once.
  void clientToRDP() {
    if (!startRead()) {
      endUp(std::nullopt);
      return;
    }
    while (true) {
      size_t offset;
      {
        MutexLock l(mu_);
        cv_.Wait(mu_, [&] {
          mu_.AssertHeld();
          return upPending_ || upEnded_;
        });
        if (upEnded_) return;
        upPending_ = false;
        offset = upOffset_;
      }
      std::string_view rest = std::string_view(in_.data()).substr(offset);
      if (Result<void> w = conn_->Write(rest); !w) {
        writeFailed(w.error());
        return;
      }
      if (!startRead()) {
        endUp(std::nullopt);
        return;
      }
    }
  }

  // The down direction's slow path: wait until the socket has bytes.
  void rdpToClient() {
    bool first = true;
    while (true) {
      if (!first) {
        MutexLock l(mu_);
        cv_.Wait(mu_, [&] {
          mu_.AssertHeld();
          return downWaiting_ || downEnded_;
        });
        if (downEnded_) return;
        downWaiting_ = false;
      }
      first = false;
      Result<size_t> n = conn_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
      if (!n) {
        std::optional<Error> e = n.error();
        if (!utils::IsClosedConnError(e) && ErrnoOf(*e) != ECONNRESET && ErrnoOf(*e) != ECONNABORTED) {
          typed::L().Error("failed to read from destination",
                           {typed::NamedError("err", *e), typed::String("destination", svc_->rdpDestination_)});
          endDown(e);
        } else {
          endDown(std::nullopt);
        }
        return;
      }
      if (!sendPiece(static_cast<ssize_t>(*n))) return;
    }
  }

  void heartbeatWorker(const Context& ctx) {
    while (true) {
      if (!SleepFor(ctx, svc_->opts_.heartbeat)) {
        std::string id;
        {
          MutexLock l(mu_);
          id = sessionId_;
        }
        typed::L().Debug("Connection closed, ceasing to heartbeat session", {typed::String("Session ID", id)});
        return;
      }
      std::string id;
      {
        MutexLock l(mu_);
        id = sessionId_;
      }
      if (id.empty()) continue;
      if (Result<void> r = svc_->client_.HeartbeatSession(ctx, id); !r) {
        typed::L().Error("Error in HeartbeatSession!", {typed::Err(r.error())});
      }
    }
  }

  rdpService* svc_;
  StreamPtr conn_;
  int fd_ = -1;
  ::tunnel::TransportData in_;
  ::tunnel::TransportData out_;
  std::string buf_ = std::string(kReadSize, '\0');  // the one read buffer
  Mutex mu_;
  CondVar cv_;
  bool upPending_ KX_GUARDED_BY(mu_) = false;
  size_t upOffset_ KX_GUARDED_BY(mu_) = 0;
  bool upEnded_ KX_GUARDED_BY(mu_) = false;
  bool downWaiting_ KX_GUARDED_BY(mu_) = false;
  bool downEnded_ KX_GUARDED_BY(mu_) = false;
  bool done_ KX_GUARDED_BY(mu_) = false;
  std::recursive_mutex opMu_;  // taken before mu_
  bool finishing_ = false;     // guarded by opMu_
  bool finished_ KX_GUARDED_BY(mu_) = false;
  int reports_ KX_GUARDED_BY(mu_) = 0;
  std::optional<Error> first_ KX_GUARDED_BY(mu_);
  std::string sessionId_ KX_GUARDED_BY(mu_);
  std::jthread driver_;  // last: joined before the members above go
};

// ---- rdpService ----

rdpService::rdpService(TunnelManagerClient client, std::shared_ptr<SessionManager> sessions,
                       std::string rdp_destination, ServiceOptions opts)
    : client_(std::move(client)),
      sessionMgr_(std::move(sessions)),
      rdpDestination_(std::move(rdp_destination)),
      opts_(opts) {}

rdpService::~rdpService() {
  std::list<std::unique_ptr<Relay>> relays;
  {
    MutexLock l(mu_);
    relays.swap(relays_);
  }
  relays.clear();
}

void rdpService::reapLocked() {
  for (auto it = relays_.begin(); it != relays_.end();) {
    if ((*it)->Finished()) {
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
}

grpc::ServerBidiReactor<::tunnel::TransportData, ::tunnel::TransportData>* rdpService::TransportRDP(
    grpc::CallbackServerContext* cc) {
  MutexLock l(mu_);
  reapLocked();
  (void)cc;
  relays_.push_back(std::make_unique<Relay>(this));
  return relays_.back().get();
}

grpc::Status rdpService::CreateSession(grpc::ServerContext* sc, const ::tunnel::CreateSessionRequest* req,
                                       ::tunnel::CreateSessionResponse* resp) {
  return peersvc::Recover([&] {
    auto auth = sc->auth_context();
    if (!auth) {
      typed::L().Error("Failed to get peer from context");
      return svc::ToGrpcStatus(Error("failed to get peer context"));
    }
    auto kind = auth->FindPropertyValues("transport_security_type");
    if (kind.empty() || (kind[0] != "ssl" && kind[0] != "tls")) {
      typed::L().Error("Failed to get TLS authentication info");
      return svc::ToGrpcStatus(Error("failed to get TLS context (server)"));
    }
    std::vector<ossl::Cert> chain;
    for (const auto& pem : auth->FindPropertyValues("x509_pem_cert")) {
      if (auto c = certcodec::UnmarshalX509Certificate(std::string_view(pem.data(), pem.size()))) {
        chain.push_back(*c);
      }
    }
    if (chain.empty()) {
      typed::L().Error("TLS Handshake failed: expected client certificate, got none",
                       {typed::String("RemoteAddr", sc->peer())});
      return svc::ToGrpcStatus(Error("PeerCertificates required"));
    }
    // The rest of what the client sent: the parent verifies the chain again.
    for (const auto& pem : auth->FindPropertyValues("x509_pem_cert_chain")) {
      auto certs = certcodec::UnmarshalX509Certificates(std::string_view(pem.data(), pem.size()));
      if (!certs) continue;
      for (const ossl::Cert& c : *certs) {
        if (c.Der() != chain.front().Der()) chain.push_back(c);
      }
    }
    std::string alpn;
    if (auto v = auth->FindPropertyValues("ssl_alpn_selected_protocol"); !v.empty()) alpn.assign(v[0].data(), v[0].size());
    typed::L().Debug("TLS Connection", {typed::String("RemoteAddr", sc->peer()),
                                        typed::String("Subject", chain.front().Subject()),
                                        typed::String("NegotiatedProtocol", alpn)});
    auto r = client_.CreateSession(CallContext(*sc), chain, req->passwordlogin());
    if (!r) return svc::ToGrpcStatus(r.error());
    resp->set_type(req->passwordlogin() ? ::tunnel::EMPTY : ::tunnel::AEAD_AES_128_CBC_HMAC_SHA_256);
    resp->set_key(r->key);
    resp->set_password(r->password);
    resp->set_sessionid(r->sessionId);
    resp->set_domain(r->domain);
    ossl::Cleanse(r->password);
    return grpc::Status::OK;
  });
}

grpc::Status rdpService::GetRDPServerCert(grpc::ServerContext* sc, const ::tunnel::RDPServerCertRequest*,
                                          ::tunnel::RDPServerCertResponse* resp) {
  return peersvc::Recover([&] {
    auto r = client_.GetRDPServerCert(CallContext(*sc));
    if (!r) return svc::ToGrpcStatus(r.error());
    resp->set_fingerprint(r->Fingerprint);
    return grpc::Status::OK;
  });
}

grpc::Status rdpService::RunPsScript(grpc::ServerContext* sc, const ::tunnel::ExecutionRequest* req,
                                     grpc::ServerWriter<::tunnel::ExecutionMsg>* out) {
  return peersvc::Recover([&] {
    ::tunnelmanager::ExecutionRequest preq;
    preq.set_sessionid(req->sessionid());
    preq.set_scriptname(req->scriptname());
    for (const auto& a : req->args()) preq.add_args(a);
    preq.set_script(req->script());
    grpc::ClientContext cc;
    Context ctx = CallContext(*sc);
    Bound b(ctx, cc);
    auto reader = client_.stub()->RunPsScript(&cc, preq);
    ::tunnelmanager::ExecutionMsg m;
    while (reader->Read(&m)) {
      ::tunnel::ExecutionMsg o;
      switch (m.Msg_case()) {
        case ::tunnelmanager::ExecutionMsg::kExecutionBeginning:
          o.mutable_executionbeginning();
          break;
        case ::tunnelmanager::ExecutionMsg::kStdoutBytes:
          o.mutable_stdoutbytes()->set_stdout(m.stdoutbytes().stdout());
          break;
        case ::tunnelmanager::ExecutionMsg::kStderrBytes:
          o.mutable_stderrbytes()->set_stderr(m.stderrbytes().stderr());
          break;
        case ::tunnelmanager::ExecutionMsg::kExecutionCompleted:
          o.mutable_executioncompleted()->set_exitcode(m.executioncompleted().exitcode());
          o.mutable_executioncompleted()->set_msg(m.executioncompleted().msg());
          break;
        default:
          continue;
      }
      if (!out->Write(o)) {
        typed::L().Debug("RunPsScript outbound connection closed");
        cc.TryCancel();
        (void)reader->Finish();
        return grpc::Status::OK;
      }
    }
    grpc::Status st = reader->Finish();
    if (st.ok() || st.error_code() == grpc::StatusCode::CANCELLED) {
      typed::L().Debug("RunPsScript inbound connection closed");
      return grpc::Status::OK;
    }
    Error e = svc::FromGrpcStatus(st);
    typed::L().Error("RunPsScript stream.Recv failed", {typed::NamedError("err", e)});
    return st;
  });
}

}  // namespace kx::localkx::rdpproxy
