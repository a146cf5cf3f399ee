/*
 * Runs the local RDP tunnel service over gRPC. CreateSession, GetRDPServerCert and RunPsScript are
 * passed on to the parent tunnel manager through TunnelManagerClient. TransportRDP gives each call
 * a Relay that moves bytes between the bidirectional stream and a non-blocking TCP connection to
 * rdpDestination_. rdpService owns one epoll set and two threads: one waits on sockets and hands
 * each event to the relay whose id it carries, and the other sends heartbeats for the session id
 * of each running relay. SessionManager counts the live relays and releases a closer latch once
 * that count falls to zero.
 */
#include "localkx/rdpproxy/rdpservice.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>

#include "base/oserror.h"
#include "base/unique_fd.h"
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

// One heartbeat may take this long before the next relay's is due.
constexpr Duration kHeartbeatCallLimit = std::chrono::seconds(10);

// Cancels the client call when `ctx` ends and carries its deadline over.
class Bound {
 public:
  // The steady-clock deadline becomes a system-clock one through the time left: a deadline 5s from
  // now becomes system now plus 5s. The cancel hook refers to `cc`, so each caller declares the
  // Bound right after its ClientContext, in the same scope.
  Bound(const Context& ctx, grpc::ClientContext& cc) {
    if (auto d = ctx.Deadline()) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - std::chrono::steady_clock::now()));
    }
    reg_ = ctx.OnDone([&cc] { cc.TryCancel(); });
  }

 private:
  // Kept for the Bound's lifetime; it is the registration for the hook that cancels the client
  // call.
  DoneRegistration reg_;
};

// Runs one unary call on a fresh ClientContext tied to `ctx`. A non-OK gRPC status comes back as
// an Error.
Result<void> Call(const Context& ctx, const std::function<grpc::Status(grpc::ClientContext*)>& f) {
  grpc::ClientContext cc;
  Bound b(ctx, cc);
  grpc::Status st = f(&cc);
  if (!st.ok()) return svc::FromGrpcStatus(st);
  return Ok();
}

}  // namespace

// Gives the handler's work the caller's deadline. A deadline within a year of the clock's maximum
// counts as no deadline, so the context never times out. A deadline 30s away gives a context that
// ends in 30s.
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
  // With no certificate there is nothing to send, so the parent is never called. The error is
  // logged under the marshalling name.
  if (chain.empty()) {
    Error e("no client certificate to marshal");
    typed::L().Error("Error in MarshalX509Certificate", {typed::Err(e)});
    return e;
  }
  ::tunnelmanager::CreateSessionRequest req;
  std::string pem;
  // Each certificate's PEM is appended in the order the chain holds them, so the leaf stays first.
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
  // Only these encryption types are accepted. AEAD returns both password and key. EMPTY returns
  // just the id and domain for a password login. Otherwise EMPTY returns the key, and a password
  // in such a response is refused as an unknown type. Any other type is refused.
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

// A failure is logged here and returned unchanged; the heartbeat thread logs it again.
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
  // Only the fingerprint is carried over.
  return RDPServerCert{resp.fingerprint()};
}

Result<std::vector<std::string>> TunnelManagerClient::GetCACertificates(const Context& ctx) {
  ::tunnelmanager::CACertificatesRequest req;
  ::tunnelmanager::CACertificatesResponse resp;
  // Unlike the other client calls, a failure here returns without being logged.
  KX_TRY(Call(ctx, [&](grpc::ClientContext* cc) { return client_->GetCACertificates(cc, req, &resp); }));
  std::vector<std::string> out;
  for (const auto& c : resp.certificates()) out.push_back(c.certificate());
  return out;
}

// ---- SessionManager ----

Result<Session> SessionManager::AddNewSession() {
  // Only Id is set before the session is registered, so the count goes to the Username a default
  // Session holds.
  KX_ASSIGN_OR_RETURN(std::string id, NewSessionId());
  Session s;
  s.Id = std::move(id);
  KX_TRY(addSession(s));
  return s;
}

// Runs under mu_, so a duplicate id is refused before either map changes.
Result<void> SessionManager::addSession(const Session& s) {
  MutexLock l(mu_);
  if (Sessions.contains(s.Id)) return Error("Already seen session with ID: " + s.Id);
  Sessions[s.Id] = s;
  SessionCounts[s.Username]++;
  return Ok();
}

// An unknown id is an error and leaves the counts alone.
Result<void> SessionManager::RemoveSession(const std::string& id) {
  MutexLock l(mu_);
  auto it = Sessions.find(id);
  if (it == Sessions.end()) return Error("Error: No session with ID: " + id);
  SessionCounts[it->second.Username]--;
  Sessions.erase(it);
  // The latch is released once, when a closer exists and the total reaches zero. It is then
  // dropped, so a later GetCloser may make a new one.
  if (closer && totalLocked() == 0) {
    closer->Done();
    closer.reset();
  }
  return Ok();
}

// Caller holds mu_. The total is the sum of every per-user count, including counts already back at
// zero.
uint64_t SessionManager::totalLocked() {
  uint64_t n = 0;
  for (const auto& [user, count] : SessionCounts) n += count;
  return n;
}

uint64_t SessionManager::GetBrokerSessionCount() {
  MutexLock l(mu_);
  return totalLocked();
}

// Only one closer may be outstanding; a second call before the first is released is an error.
Result<std::shared_ptr<Latch>> SessionManager::GetCloser() {
  MutexLock l(mu_);
  if (closer) return Error("SessionManager.GetCloser called twice!");
  closer = std::make_shared<Latch>(1);
  return closer;
}

// Counts and takes the closer under one lock, so no session can end in between. With zero sessions
// it returns (0, null) and makes no latch, since nothing would release one. With 3 sessions it
// returns (3, latch), and the third RemoveSession releases the latch.
Result<std::pair<uint64_t, std::shared_ptr<Latch>>> SessionManager::CountAndCloser() {
  MutexLock l(mu_);
  uint64_t n = totalLocked();
  if (n == 0) return std::pair<uint64_t, std::shared_ptr<Latch>>{0, nullptr};
  if (closer) return Error("SessionManager.GetCloser called twice!");
  closer = std::make_shared<Latch>(1);
  return std::pair{n, closer};
}

// ---- the relay ----

// One TransportRDP call. Nothing in it blocks and it has no thread of its
// own: a reaction moves bytes only as far as the socket takes them at once
// (non-blocking), and what would block waits for the service's one socket
// thread, which calls back when the socket is ready. One read and one write
// are outstanding at a time. The first direction to end ends the call.
class Relay final : public grpc::ServerBidiReactor<::tunnel::TransportData, ::tunnel::TransportData> {
 public:
  // id_ is this relay's key in svc_->relays_ and the tag its socket events carry.
  Relay(rdpService* svc, uint64_t id) : svc_(svc), id_(id) {}

  // Dials the destination without waiting; the socket thread sees the end of
  // the connect.
  void Start() {
    // Every failure here goes through fail, which finishes the call; no session exists yet, so
    // none is removed.
    const std::string& dest = svc_->rdpDestination_;
    if (dest.empty()) return fail("failed connecting to destination", Error("dial tcp: missing address"));
    auto hp = SplitHostPort(dest);
    if (!hp) return fail("failed resolving destination", hp.error());
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits with AI_NUMERICSERV, so it is never looked up as a service
    // name. Only the first address returned is tried.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string port = std::to_string(hp->second);
    // The destination is the host's own RDP service: an address or a name
    // the hosts file answers.
    if (int rc = ::getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return fail("failed connecting to destination",
                  Error("dial tcp " + dest + ": lookup " + hp->first + ": " + ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("failed connecting to destination", ErrnoError("dial tcp " + dest + ": socket", errno));
    {
      MutexLock l(mu_);
      // The fd is stored under mu_ before it is watched, so closeLocked can unwatch and close it
      // from any failure path after this.
      fd_.reset(fd);
    }
    // The buffer and keep-alive options are best effort: a failure is logged and the dial goes on.
    int size = kTcpBufferSize, on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      typed::L().Error("TransportRDP: Unable to set read buffer size, continuing",
                       {typed::NamedError("err", ErrnoError("setsockopt", errno)), typed::Int("bufferSize", size)});
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      typed::L().Error("TransportRDP: Unable to set write buffer size, continuing",
                       {typed::NamedError("err", ErrnoError("setsockopt", errno)), typed::Int("bufferSize", size)});
    }
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
      typed::L().Error("TransportRDP: Unable to set keep alive, continuing",
                       {typed::NamedError("err", ErrnoError("setsockopt", errno))});
    }
    // A non-blocking connect usually returns EINPROGRESS. Its end shows as writability on the
    // socket thread, and onConnected reads the result.
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
      return fail("failed connecting to destination", ErrnoError("dial tcp " + dest + ": connect", errno));
    }
    // watch adds the fd with no events. armLocked then asks for EPOLLOUT because connecting_ is
    // set.
    if (Result<void> w = svc_->watch(fd, id_); !w) return fail("failed connecting to destination", w.error());
    MutexLock l(mu_);
    connecting_ = true;
    armLocked();
  }

  // Client to RDP: write what came in; the next read starts once it is out.
  void OnReadDone(bool ok) override {
    if (!ok) return conclude(std::nullopt);  // the client's end of sending, or the call ended
    // The first non-empty session id a message carries is kept for heartbeats.
    takeSessionId();
    // kAll means the message is all out, so the next read may start. After kPart, OnSocket resumes
    // at upOffset_ and starts the read itself. kFailed has already concluded the call.
    switch (sendUp(0)) {
      case Sent::kAll:
        if (!startRead()) conclude(std::nullopt);
        return;
      case Sent::kPart:
        return;  // the socket thread sends the rest
      case Sent::kFailed:
        return;
    }
  }

  // RDP to client: the next piece goes out at once when the socket has one.
  void OnWriteDone(bool ok) override {
    // Only one write is outstanding, so buf_ and out_ are free again here and the next recv may
    // use them.
    if (!ok) return conclude(std::nullopt);  // the stream ended
    readDown();
  }

  void OnDone() override {
    svc_->forget(id_);  // may be the last owner: nothing of this after it
  }

  // The socket thread: the socket is ready for what was asked.
  void OnSocket(uint32_t events) {
    // Sockets are armed one-shot, so each wake disarms the fd. Flags are cleared under the lock
    // before any I/O, so whatever the I/O arms again is not lost.
    bool connected = false, up = false, down = false;
    {
      MutexLock l(mu_);
      if (concluded_) return;
      // The first event after the dial belongs to the connect, whatever bits it carries.
      if (connecting_) {
        connecting_ = false;
        connected = true;
      } else {
        // An error or hang-up also wakes a waiting direction, so its own send or recv meets the
        // error and ends the call.
        up = upPending_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP));
        down = downWaiting_ && (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP));
        if (up) upPending_ = false;
        if (down) downWaiting_ = false;
      }
    }
    if (connected) return onConnected();
    if (up) {
      size_t offset;
      {
        MutexLock l(mu_);
        offset = upOffset_;
      }
      // The up direction resumes from the saved offset. Once the message is fully out, the next
      // client read starts.
      if (sendUp(offset) == Sent::kAll && !startRead()) conclude(std::nullopt);
    }
    if (down) readDown();
    // Re-arms for whatever is still awaited; without this a one-shot fd would stay silent.
    MutexLock l(mu_);
    armLocked();
  }

  // The session id the heartbeat carries, when the relay is running and due
  // at `now`; the next beat is one interval later.
  std::optional<std::string> DueBeat(std::chrono::steady_clock::time_point now) {
    MutexLock l(mu_);
    if (!running_ || concluded_ || now < nextBeat_) return std::nullopt;
    nextBeat_ += svc_->opts_.heartbeat;
    return sessionId_;
  }
  // Lets the heartbeat thread sleep until the earliest due beat. A relay that is not running adds
  // no wake-up.
  std::optional<std::chrono::steady_clock::time_point> NextBeat() {
    MutexLock l(mu_);
    if (!running_ || concluded_) return std::nullopt;
    return nextBeat_;
  }

 private:
  enum class Sent { kAll, kPart, kFailed };

  // SO_ERROR holds the result of the non-blocking connect.
  void onConnected() {
    int err = 0;
    socklen_t len = sizeof err;
    int fd;
    {
      MutexLock l(mu_);
      fd = fd_.get();
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      return fail("failed connecting to destination",
                  ErrnoError("dial tcp " + svc_->rdpDestination_ + ": connect", err));
    }
    // A session is registered only once the connection is up. If registering fails, the call ends
    // with that error and there is nothing to remove.
    Result<Session> child = svc_->sessionMgr_->AddNewSession();
    if (!child) {
      finish(svc::ToGrpcStatus(child.error()));
      MutexLock l(mu_);
      concluded_ = true;
      closeLocked();
      return;
    }
    {
      MutexLock l(mu_);
      childId_ = child->Id;
      // running_ makes the relay visible to heartbeats. beatsChanged wakes the heartbeat thread so
      // it can take in this relay's first due time.
      running_ = true;
      nextBeat_ = std::chrono::steady_clock::now() + svc_->opts_.heartbeat;
    }
    svc_->beatsChanged();
    // Both directions start here: a read from the client and a first attempt to receive from the
    // destination.
    if (!startRead()) return conclude(std::nullopt);
    readDown();
    MutexLock l(mu_);
    armLocked();
  }

  // Writes in_ from `offset` as far as the socket takes it at once; the rest
  // waits for the socket thread.
  Sent sendUp(size_t offset) {
    // in_ stays unchanged until the send is done, because the next read starts only after kAll.
    std::string_view data = in_.data();
    int fd;
    {
      MutexLock l(mu_);
      if (concluded_) return Sent::kFailed;
      fd = fd_.get();
    }
    while (offset < data.size()) {
      ssize_t n = ::send(fd, data.data() + offset, data.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        offset += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket is full: the offset is saved and writability is requested, and OnSocket resumes
      // from there.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        MutexLock l(mu_);
        upOffset_ = offset;
        upPending_ = true;
        armLocked();
        return Sent::kPart;
      }
      // Any other send error ends the call with this error as its status.
      Error e = ErrnoError("write", errno);
      typed::L().Error("conn.Write failed", {typed::NamedError("err", e)});
      conclude(e);
      return Sent::kFailed;
    }
    return Sent::kAll;
  }

  // Reads what the socket has and sends it, or waits for the socket thread.
  void readDown() {
    int fd;
    {
      MutexLock l(mu_);
      if (concluded_) return;
      fd = fd_.get();
    }
    ssize_t n;
    do {
      // One recv per call, up to the size of buf_. The next recv happens only after the write
      // completes, in OnWriteDone.
      n = ::recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      out_.set_data(buf_.data(), static_cast<size_t>(n));
      if (!startWrite()) conclude(std::nullopt);
      return;
    }
    // A return of 0 is end of file; err is 0 then.
    int err = n == 0 ? 0 : errno;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      MutexLock l(mu_);
      downWaiting_ = true;
      armLocked();
      return;
    }
    // End of file, a reset or an abort: a quiet end.
    if (n == 0 || err == ECONNRESET || err == ECONNABORTED || err == ENOTCONN || err == EPIPE) {
      return conclude(std::nullopt);
    }
    Error e = ErrnoError("read", err);
    typed::L().Error("failed to read from destination",
                     {typed::NamedError("err", e), typed::String("destination", svc_->rdpDestination_)});
    conclude(e);
  }

  // Asks the socket thread for what the directions wait on.
  void armLocked() KX_REQUIRES(mu_) {
    if (concluded_ || !fd_) return;
    uint32_t events = 0;
    if (connecting_ || upPending_) events |= EPOLLOUT;
    if (downWaiting_) events |= EPOLLIN | EPOLLRDHUP;
    if (events != 0) svc_->arm(fd_.get(), id_, events);
  }

  // The fd is removed from epoll while it is still open, since EPOLL_CTL_DEL needs a valid
  // descriptor.
  void closeLocked() KX_REQUIRES(mu_) {
    if (!fd_) return;
    svc_->unwatch(fd_.get());
    fd_.reset();
  }

  // The end of the relay, once: the status is the first error, if any.
  void conclude(std::optional<Error> e) {
    // concluded_ is set first under mu_, so racing reactions and the socket thread stop. Finish is
    // called outside mu_, and the session is removed last, only if one was added; its error is
    // ignored.
    std::string child;
    {
      MutexLock l(mu_);
      if (concluded_) return;
      concluded_ = true;
      running_ = false;
      closeLocked();
      child = childId_;
    }
    if (e) typed::L().Error("server.transportRDP failed", {typed::Err(*e)});
    finish(e ? svc::ToGrpcStatus(*e) : grpc::Status::OK);
    if (!child.empty()) (void)svc_->sessionMgr_->RemoveSession(child);
  }

  // Used before a session exists, so it only logs, closes the socket and finishes with the error.
  void fail(const char* what, const Error& e) {
    typed::L().Error(what, {typed::NamedError("err", e), typed::String("destination", svc_->rdpDestination_)});
    {
      MutexLock l(mu_);
      concluded_ = true;
      closeLocked();
    }
    finish(svc::ToGrpcStatus(e));
  }

  // The first non-empty id wins; later ids, even different ones, are ignored.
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
    if (std::exchange(finishing_, true)) return;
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

  rdpService* svc_;
  const uint64_t id_;
  ::tunnel::TransportData in_;   // the up direction's, between a read and the next
  ::tunnel::TransportData out_;  // the down direction's, between a write and the next
  // One buffer is enough because the down direction has at most one recv or write in flight.
  std::string buf_ = std::string(kReadSize, '\0');  // the one read buffer
  Mutex mu_;
  UniqueFd fd_ KX_GUARDED_BY(mu_);
  bool connecting_ KX_GUARDED_BY(mu_) = false;
  bool upPending_ KX_GUARDED_BY(mu_) = false;
  // How many bytes of in_ are already sent when the up direction waits on the socket.
  size_t upOffset_ KX_GUARDED_BY(mu_) = 0;
  bool downWaiting_ KX_GUARDED_BY(mu_) = false;
  bool running_ KX_GUARDED_BY(mu_) = false;
  bool concluded_ KX_GUARDED_BY(mu_) = false;
  std::string childId_ KX_GUARDED_BY(mu_);
  std::string sessionId_ KX_GUARDED_BY(mu_);
  // When this relay's next heartbeat is due; it counts only while running_ is set.
  std::chrono::steady_clock::time_point nextBeat_ KX_GUARDED_BY(mu_);
  std::recursive_mutex opMu_;  // taken before mu_
  bool finishing_ = false;     // guarded by opMu_
};

// ---- rdpService ----

rdpService::rdpService(TunnelManagerClient client, std::shared_ptr<SessionManager> sessions,
                       std::string rdp_destination, ServiceOptions opts)
    : client_(std::move(client)),
      sessionMgr_(std::move(sessions)),
      rdpDestination_(std::move(rdp_destination)),
      opts_(opts),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // The wake eventfd carries tag 0. waitSockets stops when it sees that tag, and relay ids begin
  // at 1 because they come from ++nextId_.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // relay ids start at 1
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  // One thread serves every relay's socket events; the other sends heartbeats for them all.
  threads_.Go([this](const Context&) { waitSockets(); });
  threads_.Go([this](const Context& ctx) { heartbeat(ctx); });
}

// Writing the eventfd wakes the socket thread, which then returns. Cancel and the signal wake the
// heartbeat thread. After the join, the relays are swapped out and released outside the lock.
rdpService::~rdpService() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  threads_.Cancel();
  {
    MutexLock l(mu_);
    beatCv_.SignalAll();
  }
  threads_.Join();
  std::map<uint64_t, std::shared_ptr<Relay>> relays;
  {
    MutexLock l(mu_);
    relays.swap(relays_);
  }
}

std::shared_ptr<Relay> rdpService::find(uint64_t id) {
  MutexLock l(mu_);
  auto it = relays_.find(id);
  return it == relays_.end() ? nullptr : it->second;
}

// `last` is declared before the lock, so it is destroyed after the lock is released. Destroying
// the relay therefore never runs while mu_ is held.
void rdpService::forget(uint64_t id) {
  std::shared_ptr<Relay> last;  // let go of after the lock
  MutexLock l(mu_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return;
  last = std::move(it->second);
  relays_.erase(it);
}

// Added with no events, so nothing is reported until arm is called.
Result<void> rdpService::watch(int fd, uint64_t id) {
  epoll_event ev{};
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return ErrnoError("epoll_ctl", errno);
  return Ok();
}

// One-shot: each arm yields at most one event, and EPOLL_CTL_MOD enables the fd again.
void rdpService::arm(int fd, uint64_t id, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void rdpService::unwatch(int fd) { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

// Stops on an epoll error other than EINTR or on the wake tag. An event for a relay already
// forgotten is skipped. The shared_ptr from find keeps the relay alive during OnSocket.
void rdpService::waitSockets() {
  std::vector<epoll_event> events(128);
  while (true) {
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) return;
      if (std::shared_ptr<Relay> r = find(events[i].data.u64)) r->OnSocket(events[i].events);
    }
  }
}

// Sets beatsWoken_ under mu_ before signalling, so a wake-up between the heartbeat thread's
// snapshot and its wait is not lost.
void rdpService::beatsChanged() {
  MutexLock l(mu_);
  beatsWoken_ = true;
  beatCv_.SignalAll();
}

// Relays are copied out under the lock, and the heartbeat calls run outside it. Each call is
// limited to kHeartbeatCallLimit. The thread then sleeps until the earliest next beat, or without
// a time limit if no relay is running, unless woken.
void rdpService::heartbeat(const Context& ctx) {
  while (!ctx.Done()) {
    std::vector<std::shared_ptr<Relay>> relays;
    {
      MutexLock l(mu_);
      for (auto& [id, r] : relays_) relays.push_back(r);
    }
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const std::shared_ptr<Relay>& r : relays) {
      if (ctx.Done()) return;
      if (std::optional<std::string> id = r->DueBeat(now)) {
        if (id->empty()) {
          typed::L().Debug("No session ID yet, no heartbeat");
        } else if (Result<void> b = client_.HeartbeatSession(WithTimeout(ctx, kHeartbeatCallLimit).first, *id); !b) {
          typed::L().Error("Error in HeartbeatSession!", {typed::Err(b.error())});
        }
      }
      if (auto t = r->NextBeat(); t && (!next || *t < *next)) next = t;
    }
    relays.clear();
    MutexLock l(mu_);
    auto woken = [&] {
      mu_.AssertHeld();
      return ctx.Done() || beatsWoken_;
    };
    if (next) {
      beatCv_.WaitUntil(mu_, *next, woken);
    } else {
      beatCv_.Wait(mu_, woken);
    }
    beatsWoken_ = false;
  }
}

// The relay is in relays_ before Start, so its first socket event finds it. The map's reference
// keeps the returned raw pointer alive until OnDone calls forget.
grpc::ServerBidiReactor<::tunnel::TransportData, ::tunnel::TransportData>* rdpService::TransportRDP(
    grpc::CallbackServerContext* cc) {
  (void)cc;
  std::shared_ptr<Relay> r;
  {
    MutexLock l(mu_);
    uint64_t id = ++nextId_;
    r = std::make_shared<Relay>(this, id);
    relays_.emplace(id, r);
  }
  r->Start();
  return r.get();
}

grpc::Status rdpService::CreateSession(grpc::ServerContext* sc, const ::tunnel::CreateSessionRequest* req,
                                       ::tunnel::CreateSessionResponse* resp) {
  return peersvc::Recover([&] {
    auto auth = sc->auth_context();
    if (!auth) {
      typed::L().Error("Failed to get peer from context");
      return svc::ToGrpcStatus(Error("failed to get peer context"));
    }
    // Only a TLS transport can carry the client certificate this call needs.
    auto kind = auth->FindPropertyValues("transport_security_type");
    if (kind.empty() || (kind[0] != "ssl" && kind[0] != "tls")) {
      typed::L().Error("Failed to get TLS authentication info");
      return svc::ToGrpcStatus(Error("failed to get TLS context (server)"));
    }
    std::vector<ossl::Cert> chain;
    // Each peer certificate that fails to parse is skipped; the first one parsed becomes the leaf.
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
    // The response type follows the request's password-login flag, not the type the parent
    // returned.
    resp->set_type(req->passwordlogin() ? ::tunnel::EMPTY : ::tunnel::AEAD_AES_128_CBC_HMAC_SHA_256);
    resp->set_key(r->key);
    resp->set_password(r->password);
    resp->set_sessionid(r->sessionId);
    resp->set_domain(r->domain);
    // The password is wiped once it has been copied into the response.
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

// The parent's stream is translated message by message. Message kinds without a match are skipped.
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
    bool opened = false;
    while (reader->Read(&m)) {
      opened = true;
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
      // The client has gone: the parent call is cancelled and drained, and the call still ends OK.
      if (!out->Write(o)) {
        typed::L().Debug("RunPsScript outbound connection closed");
        cc.TryCancel();
        (void)reader->Finish();
        return grpc::Status::OK;
      }
    }
    grpc::Status st = reader->Finish();
    // A cancelled parent stream counts as a normal end.
    if (st.ok() || st.error_code() == grpc::StatusCode::CANCELLED) {
      typed::L().Debug("RunPsScript inbound connection closed");
      return grpc::Status::OK;
    }
    Error e = svc::FromGrpcStatus(st);
    // This gRPC opens a stream without a word from the parent: a parent that
    // cannot be reached shows as Unavailable before any message, which is the
    // stream that could not be opened.
    if (!opened && st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      typed::L().Error("Error in RunPsScript", {typed::String("req", req->ShortDebugString()), typed::Err(e)});
      return st;
    }
    typed::L().Error("RunPsScript stream.Recv failed", {typed::NamedError("err", e)});
    return st;
  });
}

}  // namespace kx::localkx::rdpproxy
