/*
 * Runs one epoll thread that accepts connections itself, watches each accepted socket for its
 * first byte without reading it, and passes a connection that has spoken to the `hand` callback,
 * rationing how many are passed per handshake period. Each epoll event carries a numeric id: the
 * listener, the wake eventfd, or a connection's key in `waiting_`. A connection that spoke stays
 * in `waiting_` and is queued in `ready_` until `handReady` finds a free slot in the sliding
 * window `handedAt_`. `expire` and `dropOldest` close the oldest entries. `Close` wakes the loop
 * through the eventfd, joins it, and then closes whatever remains.
 */
#include "localkx/broker/gate.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "base/oserror.h"
#include "base/stream.h"

namespace kx::localkx::broker {
namespace {

// Connection ids start above the two fixed ids, so an event's id alone tells the listener, the
// wake descriptor and a connection apart. Ids grow with each accept, so `waiting_`, ordered by id,
// lists the oldest connection first.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kFirstConnId = 2;
// How soon to try accepting again after running out of descriptors.
constexpr auto kRetryAccept = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

// Uses only the first address getaddrinfo returns. With `both_families` on an IPv6 socket,
// IPV6_V6ONLY is cleared so that IPv4 clients also arrive, as mapped addresses.
Result<UniqueFd> BindOne(const std::string& host, uint16_t port, bool both_families) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error(std::string("resolve: ") + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoError("socket", errno);
  int on = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (both_families && res->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) return ErrnoError("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return ErrnoError("listen", errno);
  return fd;
}

// An empty host is every local address of both families, as gRPC listens,
// or of IPv4 alone on a host without IPv6.
Result<UniqueFd> BindListen(const std::string& address) {
  KX_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  Result<UniqueFd> fd = BindOne(hp.first.empty() ? "::" : hp.first, hp.second, hp.first.empty());
  // When the host is empty and the IPv6 socket can't be made (EAFNOSUPPORT), the bind is retried
  // on the IPv4 wildcard alone.
  if (!fd && hp.first.empty() && ErrnoOf(fd.error()) == EAFNOSUPPORT) fd = BindOne("0.0.0.0", hp.second, false);
  if (!fd) return fd.error().Wrap("listen tcp " + address);
  return fd;
}

// Reads back the port actually bound, which differs from the requested one when port 0 lets the
// kernel pick. Returns 0 when getsockname fails.
int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

Result<std::unique_ptr<Gate>> Gate::Listen(const std::string& address, GateOptions opts) {
  KX_ASSIGN_OR_RETURN(UniqueFd listener, BindListen(address));
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return ErrnoError("epoll_create1", errno);
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return ErrnoError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, listener.get(), &ev) != 0) return ErrnoError("epoll_ctl", errno);
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return ErrnoError("epoll_ctl", errno);
  int port = BoundPort(listener.get());
  // A zero limit becomes 1, so acceptAll's room-making before each insert still bounds the waiting
  // set.
  opts.maxWaiting = std::max<size_t>(opts.maxWaiting, 1);
  return std::unique_ptr<Gate>(new Gate(std::move(listener), std::move(ep), std::move(wake), port, opts));
}

Gate::Gate(UniqueFd listener, UniqueFd epoll, UniqueFd wake, int port, GateOptions opts)
    : listener_(std::move(listener)), epoll_(std::move(epoll)), wake_(std::move(wake)), port_(port), opts_(opts) {}

Gate::~Gate() { Close(); }

void Gate::Start(std::function<void(int fd)> hand) {
  hand_ = std::move(hand);
  thread_.Go([this](const Context&) { serve(); });
}

void Gate::Close() {
  std::call_once(closed_, [this] {
    // Later calls run nothing. The eventfd write makes epoll_wait report kWakeId, and serve
    // returns on it. The containers are cleared only after Join, because only that thread touches
    // them.
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.Join();
    waiting_.clear();
    ready_.clear();
    listener_.reset();
  });
}

GateCounts Gate::Counts() {
  MutexLock l(mu_);
  return counts_;
}

void Gate::serve() {
  std::vector<epoll_event> events(256);
  while (true) {
    // The timeout is the nearest deadline from nextTimeoutMs, or -1 to block when none is pending.
    // On EINTR, n is negative, so the event loop is skipped but expiry and handing still run.
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), nextTimeoutMs(Clock::now()));
    if (n < 0 && errno != EINTR) return;
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      // Returns at once, leaving any later events in this batch unprocessed.
      if (id == kWakeId) return;
      if (id == kListenerId) {
        acceptAll(now);
        continue;
      }
      auto it = waiting_.find(id);
      if (it == waiting_.end() || it->second.spoke) continue;
      char b;
      // MSG_PEEK leaves the byte in the socket, so whoever takes the connection reads the client's
      // first bytes itself.
      ssize_t got = ::recv(it->second.fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      // Would-block and interrupted results give no verdict yet, so the event is left for the next
      // round. Otherwise the socket leaves the epoll set whether it spoke or went away, so
      // level-triggered readiness stops reporting it.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
      // A got of 0 is end of file. A negative got other than EAGAIN or EINTR also counts as gone.
      if (got <= 0) {  // gone before saying anything
        waiting_.erase(it);
        continue;
      }
      // A connection that spoke stays in waiting_, still subject to quiet expiry and to the
      // maxWaiting bound, until it is handed over.
      it->second.spoke = true;
      ready_.push_back(id);
    }
    // Listening resumes once kRetryAccept has passed since the pause. listening_ becomes true only
    // if the epoll change succeeds, so a failure is retried on the next round.
    if (!listening_ && now - pausedAt_ >= kRetryAccept) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerId;
      listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev) == 0;
    }
    expire(now);
    handReady(now);
    MutexLock l(mu_);
    counts_.waiting = waiting_.size();
    counts_.handshaking = handedAt_.size();
  }
}

void Gate::acceptAll(Clock::time_point now) {
  while (true) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory with connections waiting: closing the oldest frees a
      // descriptor, and the accept is retried.
      if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && !waiting_.empty()) {
        dropOldest();
        continue;
      }
      if (errno != EAGAIN) {
        // Out of descriptors with nothing to give back: pause accepting.
        epoll_event ev{};
        // Zero events keeps the listener registered but silent until serve restores EPOLLIN.
        ev.data.u64 = kListenerId;
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
        listening_ = false;
        pausedAt_ = now;
      }
      return;
    }
    // At the limit, the oldest waiting connection is closed to make room. It may be one that
    // already spoke.
    if (waiting_.size() >= opts_.maxWaiting) dropOldest();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint64_t id = kFirstConnId + nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    UniqueFd owned(fd);
    // On failure, `owned` closes the new socket, and it is not counted as accepted.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    waiting_.emplace(id, Waiting{std::move(owned), now, false});
    MutexLock l(mu_);
    counts_.accepted++;
  }
}

void Gate::dropOldest() {
  auto it = waiting_.begin();
  if (it == waiting_.end()) return;
  // A connection that spoke is also queued in ready_, so it is removed there too.
  if (it->second.spoke) std::erase(ready_, it->first);
  waiting_.erase(it);  // closing removes it from the epoll set
  MutexLock l(mu_);
  counts_.dropped++;
}

// Drops waiting connections, spoken or not, once their age since accept reaches `quiet`, oldest
// first, stopping at the first younger one. Handover times older than `handshake` leave the
// window, which frees slots.
void Gate::expire(Clock::time_point now) {
  while (!waiting_.empty() && now - waiting_.begin()->second.since >= opts_.quiet) dropOldest();
  while (!handedAt_.empty() && now - handedAt_.front() >= opts_.handshake) handedAt_.pop_front();
}

// handedAt_ holds the times of recent handovers, so at most maxHandshakes fall within any
// handshake period. Example: with maxHandshakes 2 and handshake 400ms, two ready connections go at
// once. A third waits until expire pops the first time, 400ms later.
void Gate::handReady(Clock::time_point now) {
  while (!ready_.empty() && handedAt_.size() < opts_.maxHandshakes) {
    auto it = waiting_.find(ready_.front());
    ready_.pop_front();
    if (it == waiting_.end()) continue;
    // release passes ownership to the callback, so erasing the entry doesn't close the socket.
    int fd = it->second.fd.release();
    waiting_.erase(it);
    handedAt_.push_back(now);
    {
      MutexLock l(mu_);  // counted before the server has it
      counts_.handed++;
      counts_.waiting = waiting_.size();
      counts_.handshaking = handedAt_.size();
    }
    hand_(fd);
  }
}

// Returns the milliseconds until the nearest of three deadlines: the oldest connection's quiet
// deadline, the oldest handover leaving the window (only while something is ready), and the accept
// retry. Example: with quiet 5s and the oldest accepted 4.2s ago, it returns 800. Rounding up
// avoids waking before a deadline, past deadlines give 0, and no deadline gives -1.
int Gate::nextTimeoutMs(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!waiting_.empty()) consider(waiting_.begin()->second.since + opts_.quiet);
  if (!ready_.empty() && !handedAt_.empty()) consider(handedAt_.front() + opts_.handshake);
  if (!listening_) consider(pausedAt_ + kRetryAccept);
  if (!next) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

}  // namespace kx::localkx::broker
