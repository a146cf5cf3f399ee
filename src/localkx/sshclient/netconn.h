// Stream connections that know their two ends, as the SSH client needs them
// for host-key checks and log fields.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "sshutils/hostkeys.h"

namespace kx::localkx::sshclient {

// A TCP address; an empty ip means none (a local command has no peer).
struct Addr {
  std::string ip;
  int port = 0;

  // "1.2.3.4:22", "[::1]:22", ":0" without an ip.
  std::string String() const;
  // What the host-key checker looks up: an address without an ip is not an
  // IP address.
  sshutils::RemoteAddr ForHostkeys() const;
};

class NetConn : public Stream {
 public:
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};
using NetConnPtr = std::shared_ptr<NetConn>;

// A stream with fixed addresses (a channel, a pipe pair, a test socket).
NetConnPtr WrapStream(std::shared_ptr<Stream> s, Addr local, Addr remote);

// A TCP connection to host:port with the socket's own addresses; only the
// context ends a hanging attempt.
Result<NetConnPtr> DialTCPConn(const Context& ctx, const std::string& host, uint16_t port);
// The addresses of a connected socket.
NetConnPtr WrapSocket(StreamPtr s, int fd);

// A stream handle that shares `c`: closing the handle closes `c` (handshakes
// take their stream over and close it when they fail).
StreamPtr ShareConn(NetConnPtr c);

}  // namespace kx::localkx::sshclient
