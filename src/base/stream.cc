/*
 * Byte streams over file descriptors, with TCP and Unix dialing and listening. Every blocking wait
 * goes through WaitReady, which polls the descriptor together with an eventfd written by Close
 * and, for dials and accepts, one written when the context ends; the read, write or accept itself
 * runs only after poll reports readiness. Close frees no descriptor number, only wakes waiters and
 * shuts sockets down, so concurrent calls keep valid numbers until destruction.
 */
#include "base/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/eof.h"
#include "base/errorf.h"
#include "base/oserror.h"

namespace kx {

const Error kErrClosed = Error::Sentinel("use of closed network connection");
const Error kErrEOF = Error::Sentinel("EOF");
const Error kErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

namespace {


// An eventfd that becomes readable when the context ends.
class CtxWaker {
 public:
  // The eventfd is written and never read, so once the context ends it stays readable for every
  // later poll.
  explicit CtxWaker(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    reg_ = ctx.OnDone([fd = fd_] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    });
  }
  ~CtxWaker() {
    reg_.Reset();
    close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  DoneRegistration reg_;
};

// Waits until `fd` is ready for `events`, the context (if any) ends, or
// `extra` (if >= 0) is readable.
Result<void> WaitReady(const Context* ctx, int fd, short events, int extra = -1) {
  std::optional<CtxWaker> w;
  if (ctx) w.emplace(*ctx);
  for (;;) {
    // poll ignores negative descriptors, so a missing extra or context costs nothing; any revents,
    // including POLLHUP or POLLERR, counts as ready and leaves the caller's read or write to
    // report the condition.
    pollfd p[3] = {{fd, events, 0}, {extra, POLLIN, 0}, {w ? w->fd() : -1, POLLIN, 0}};
    int n = poll(p, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    // The checks run in priority order: a context end beats Close, which beats readiness, so a
    // descriptor that is ready in the same poll as Close still yields kErrClosed.
    if (w && p[2].revents) return *ctx->Err();
    if (extra >= 0 && p[1].revents) return kErrClosed;
    if (p[0].revents) return Ok();
  }
}

// Bytes a write to the pipe `fd` takes without blocking after POLLOUT: the
// free pages, counting two more as used in case the unread bytes straddle
// pages, and never less than PIPE_BUF.
size_t PipeRoom(int fd) {
  constexpr long kPage = 4096;
  int unread = 0;
  long size = fcntl(fd, F_GETPIPE_SZ);
  if (size <= 0 || ioctl(fd, FIONREAD, &unread) != 0) return PIPE_BUF;
  // Example: a 65536-byte pipe with 5000 unread bytes gives 16 - (1 + 2) = 13 free pages, a
  // 53248-byte chunk; a failed query or at most one free page falls back to PIPE_BUF.
  long free_pages = size / kPage - (unread / kPage + 2);
  return free_pages > 1 ? size_t(free_pages * kPage) : size_t(PIPE_BUF);
}

bool IsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Result<void> ReadFull(Stream& s, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    KX_ASSIGN_OR_RETURN(size_t n, s.Read(out.subspan(got)));
    if (n == 0) return kErrUnexpectedEOF;
    got += n;
  }
  return Ok();
}

Result<std::string> ReadAll(Stream& s, size_t limit) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    KX_ASSIGN_OR_RETURN(size_t n, s.Read(buf));
    if (n == 0) return out;
    // The limit is checked before appending, so exactly limit bytes are accepted: with limit 10,
    // holding 8 and reading 2 is fine, holding 8 and reading 3 fails.
    if (out.size() + n > limit) return Errorf("stream longer than {} bytes", limit);
    out.append(reinterpret_cast<char*>(buf), n);
  }
}

// Close() must wake a Read()/Write() blocked in another thread: every wait
// polls the stream's close eventfd too. The descriptors stay open until
// destruction so a concurrent call never touches a reused number.
FdStream::FdStream(int read_fd, int write_fd, bool owns)
    : rfd_(read_fd), wfd_(write_fd), owns_(owns), socket_(IsSocket(read_fd)),
      close_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdStream::~FdStream() {
  close(close_fd_);
  if (owns_) {
    if (rfd_ >= 0) close(rfd_);
    if (wfd_ >= 0 && wfd_ != rfd_) close(wfd_);
  }
}

Result<size_t> FdStream::Read(std::span<uint8_t> out) {
  if (closed_) return kErrClosed;
  if (rfd_ < 0) return Error("read: stream is write-only");
  if (out.empty()) return size_t{0};
  // A socket with data waiting is read without a wait first.
  while (socket_) {
    // MSG_DONTWAIT takes data already waiting without a poll; EAGAIN falls through to the wait
    // below.
    ssize_t n = recv(rfd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // After Close, shutdown makes recv return 0, so closed_ turns that end into kErrClosed rather
    // than an end of stream.
    if (n == 0) return closed_ ? Result<size_t>(kErrClosed) : Result<size_t>(size_t{0});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (closed_) return kErrClosed;
    // A reset by the peer is reported as end of stream, not as an error.
    if (errno == ECONNRESET) return size_t{0};
    return ErrnoError("read", errno);
  }
  KX_TRY(WaitReady(nullptr, rfd_, POLLIN, close_fd_));
  for (;;) {
    ssize_t n = read(rfd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A non-blocking descriptor can still answer EAGAIN after POLLIN; the loop waits again instead
    // of failing.
    if (errno == EAGAIN) {
      KX_TRY(WaitReady(nullptr, rfd_, POLLIN, close_fd_));
      continue;
    }
    if (closed_) return kErrClosed;
    if (errno == ECONNRESET) return size_t{0};
    return ErrnoError("read", errno);
  }
}

Result<void> FdStream::Write(std::span<const uint8_t> data) {
  if (wfd_ < 0) return Error("write: stream is read-only");
  size_t done = 0;
  while (done < data.size()) {
    if (closed_ || write_closed_) return kErrClosed;
    // A socket with room takes the bytes without a wait first.
    if (socket_) {
      // MSG_NOSIGNAL turns a send to a vanished peer into an EPIPE error instead of a SIGPIPE for
      // the whole process.
      ssize_t n = send(wfd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) return kErrClosed;
        return ErrnoError("write", errno);
      }
    }
    KX_TRY(WaitReady(nullptr, wfd_, POLLOUT, close_fd_));
    // After POLLOUT a pipe takes its free room without blocking; a socket is
    // unblocked by shutdown() in Close().
    size_t left = data.size() - done;
    // A pipe write is capped at PipeRoom so it does not block and the next pass polls close_fd_
    // again: 3 MiB left with 5000 bytes unread in a 64 KiB pipe goes out as 53248 bytes; a socket
    // is handed all that is left.
    size_t chunk = socket_ || left <= PIPE_BUF ? left : std::min(left, PipeRoom(wfd_));
    ssize_t n = socket_ ? send(wfd_, data.data() + done, chunk, MSG_NOSIGNAL)
                        : write(wfd_, data.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (closed_) return kErrClosed;
      return ErrnoError("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<void> FdStream::CloseWrite() {
  if (write_closed_.exchange(true)) return Ok();
  if (socket_) {
    if (shutdown(wfd_, SHUT_WR) != 0 && errno != ENOTCONN) return ErrnoError("shutdown", errno);
  } else if (wfd_ != rfd_ && owns_) {
    // The peer sees end of stream only when the last copy of the write end closes.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // dup3 puts /dev/null over the write end, closing the pipe's copy while wfd_ stays a valid
    // number for any Write running at the same time.
    dup3(devnull, wfd_, O_CLOEXEC);
    close(devnull);
  }
  return Ok();
}

Result<void> FdStream::Close() {
  if (closed_.exchange(true)) return Ok();
  uint64_t one = 1;
  // Writing the eventfd wakes any WaitReady in Read or Write; shutdown then wakes a socket call
  // already blocked in recv or send, and an owned pipe's write end is released so its reader sees
  // end of stream.
  [[maybe_unused]] ssize_t n = write(close_fd_, &one, sizeof one);
  if (socket_) shutdown(rfd_, SHUT_RDWR);
  if (!socket_ && owns_ && !write_closed_) (void)CloseWrite();
  return Ok();
}

// --- dialing and listening

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return Errorf("address {}: {}", hp, why); };
  std::string host;
  std::string_view port;
  // "[::1]:22" gives host "::1" and port "22"; "[::1]" fails for lack of a port.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = hp.substr(1, close - 1);
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    port = hp.substr(close + 2);
  } else {
    // Unbracketed, the last colon splits; a colon left in the host, as in "a:b:1", is refused,
    // while an empty host, as in ":80", is allowed.
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = hp.substr(0, colon);
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    port = hp.substr(colon + 1);
  }
  // At most five digits keeps p below 100000, so the uint32_t cannot overflow; 65536 to 99999 are
  // refused below.
  if (port.empty() || port.size() > 5) return bad("invalid port");
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return bad("invalid port");
  return std::make_pair(host, static_cast<uint16_t>(p));
}

namespace {

Result<StreamPtr> ConnectAddr(const Context& ctx, const sockaddr* sa, socklen_t len, int family) {
  // The socket starts non-blocking so the connect can be waited for in WaitReady, which ends early
  // with the context.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  auto fail = [&](Error e) -> Result<StreamPtr> {
    close(fd);
    return e;
  };
  if (connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS) return fail(ErrnoError("connect", errno));
    if (auto s = WaitReady(&ctx, fd, POLLOUT); !s) return fail(s.error());
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) return fail(ErrnoError("connect", err));
  }
  int flags = fcntl(fd, F_GETFL);
  // Switched to blocking, as FdStream waits with poll and then makes a blocking call.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (family != AF_UNIX) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return StreamPtr(std::make_unique<FdStream>(fd, fd));
}

class FdListener final : public Listener {
 public:
  FdListener(int fd, std::string addr, uint16_t port, std::string unlink_path)
      : fd_(fd), close_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), addr_(std::move(addr)),
        port_(port), unlink_(std::move(unlink_path)) {}
  ~FdListener() override {
    (void)Close();
    close(fd_);
    close(close_fd_);
  }
  Result<StreamPtr> Accept(const Context& ctx) override {
    for (;;) {
      if (closed_) return kErrClosed;
      KX_TRY(WaitReady(&ctx, fd_, POLLIN, close_fd_));
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These are retried: EAGAIN when another Accept took the connection after poll,
        // ECONNABORTED when a client left before being accepted.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return ErrnoError("accept", errno);
      }
      int flags = fcntl(c, F_GETFL);
      fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
      if (unlink_.empty()) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return StreamPtr(std::make_unique<FdStream>(c, c));
    }
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return Ok();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(close_fd_, &one, sizeof one);
    // The socket file is removed at Close rather than at destruction; the eventfd write above
    // wakes every Accept waiting in WaitReady.
    if (!unlink_.empty()) unlink(unlink_.c_str());
    return Ok();
  }
  std::string Address() const override { return addr_; }
  uint16_t Port() const override { return port_; }

 private:
  int fd_;
  int close_fd_;
  std::string addr_;
  uint16_t port_;
  std::string unlink_;
  std::atomic<bool> closed_{false};
};

Result<sockaddr_un> UnixAddr(std::string_view path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which the zeroed a{} already holds.
  if (path.size() >= sizeof a.sun_path) return Errorf("socket path too long: {}", path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace

Result<StreamPtr> DialTCP(const Context& ctx, std::string_view host, uint16_t port) {
  // The context is checked first because getaddrinfo blocks and is not ended by it.
  KX_TRY(ctx.Check());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dial tcp {}: lookup {}: {}", JoinHostPort(host, port), host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::optional<Error> last;
  // Each resolved address is tried in turn, keeping the last error for the message; a finished
  // context stops the loop instead of trying the rest.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto s = ConnectAddr(ctx, ai->ai_addr, ai->ai_addrlen, ai->ai_family);
    if (s) return s;
    last = s.error();
    if (ctx.Done()) break;
  }
  return last->Wrap(fmt::format("dial tcp {}", JoinHostPort(host, port)));
}

Result<StreamPtr> DialUnix(const Context& ctx, std::string_view path) {
  KX_ASSIGN_OR_RETURN(sockaddr_un a, UnixAddr(path));
  auto s = ConnectAddr(ctx, reinterpret_cast<sockaddr*>(&a), sizeof a, AF_UNIX);
  if (!s) return s.error().Wrap(fmt::format("dial unix {}", path));
  return s;
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  // An empty host becomes a null name, which with AI_PASSIVE binds the wildcard address; only the
  // first result is used.
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return Errorf("listen tcp {}: {}", JoinHostPort(host, port), gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
    Error e = ErrnoError(fmt::format("listen tcp {}", JoinHostPort(host, port)), errno);
    close(fd);
    return e;
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // getsockname reports the port actually bound, which matters when port 0 asked the kernel to
  // pick one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t bound;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    bound = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    bound = ntohs(a->sin_port);
  }
  return std::unique_ptr<Listener>(
      std::make_unique<FdListener>(fd, JoinHostPort(buf, bound), bound, ""));
}

Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path) {
  KX_ASSIGN_OR_RETURN(sockaddr_un a, UnixAddr(path));
  std::string p(path);
  struct stat st;
  // lstat does not follow links, and only a socket is removed, so a regular file or a symlink at
  // the path makes bind fail instead of being deleted.
  if (lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(p.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    Error e = ErrnoError(fmt::format("listen unix {}", path), errno);
    close(fd);
    return e;
  }
  return std::unique_ptr<Listener>(std::make_unique<FdListener>(fd, p, 0, p));
}

}  // namespace kx
