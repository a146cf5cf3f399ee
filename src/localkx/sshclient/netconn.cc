/*
 * Implements Addr's printing and its host-key lookup form, plus the NetConn wrappers. fixedConn
 * forwards stream calls and reports addresses given once, and sharedHandle lets a NetConn be
 * handed over as a plain Stream. WrapSocket reads a socket's two addresses with getsockname and
 * getpeername.
 */
#include "localkx/sshclient/netconn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kx::localkx::sshclient {

std::string Addr::String() const {
  // Any colon marks an IPv6 address, which is bracketed.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

sshutils::RemoteAddr Addr::ForHostkeys() const {
  sshutils::RemoteAddr a;
  // An ip-less address gets kind kOther and no address or port.
  if (ip.empty()) {
    a.kind = sshutils::RemoteAddr::Kind::kOther;
    return a;
  }
  a.ip = ip;
  a.port = port;
  // A channel reports no port: the block's port is the one to look up.
  if (port == 0) a.kind = sshutils::RemoteAddr::Kind::kIP;
  return a;
}

namespace {

// The addresses are fixed at construction and never looked up again.
class fixedConn final : public NetConn {
 public:
  fixedConn(std::shared_ptr<Stream> s, Addr local, Addr remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override { return s_->Read(out); }
  Result<void> Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  Result<void> Close() override { return s_->Close(); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Stream> s_;
  Addr local_, remote_;
};

class sharedHandle final : public Stream {
 public:
  // Holding the shared pointer keeps the connection alive while the handle lives.
  explicit sharedHandle(NetConnPtr c) : c_(std::move(c)) {}
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override { return c_->Read(out); }
  Result<void> Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  Result<void> Close() override { return c_->Close(); }

 private:
  NetConnPtr c_;
};

Addr FromSockaddr(const sockaddr_storage& ss) {
  Addr a;
  char buf[INET6_ADDRSTRLEN] = {};
  // Any other family leaves an empty Addr.
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    a.ip = buf;
    a.port = ntohs(s4->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    }
    a.ip = buf;
    a.port = ntohs(s6->sin6_port);
  }
  return a;
}

}  // namespace

NetConnPtr WrapStream(std::shared_ptr<Stream> s, Addr local, Addr remote) {
  return std::make_shared<fixedConn>(std::move(s), std::move(local), std::move(remote));
}

NetConnPtr WrapSocket(StreamPtr s, int fd) {
  sockaddr_storage l{}, r{};
  socklen_t ll = sizeof l, rl = sizeof r;
  Addr local, remote;
  // A failed lookup, as with fd -1, leaves that end an empty Addr.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) == 0) local = FromSockaddr(l);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&r), &rl) == 0) remote = FromSockaddr(r);
  return WrapStream(std::shared_ptr<Stream>(std::move(s)), local, remote);
}

Result<NetConnPtr> DialTCPConn(const Context& ctx, const std::string& host, uint16_t port) {
  KX_ASSIGN_OR_RETURN(StreamPtr s, DialTCP(ctx, host, port));
  int fd = -1;
  // Only an FdStream provides a socket; any other stream gets fd -1 and so no addresses.
  if (auto* f = dynamic_cast<FdStream*>(s.get())) fd = f->read_fd();
  return WrapSocket(std::move(s), fd);
}

StreamPtr ShareConn(NetConnPtr c) { return std::make_unique<sharedHandle>(std::move(c)); }

}  // namespace kx::localkx::sshclient
