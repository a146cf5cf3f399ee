// Port-forward connections: a byte stream to host:port through the previous
// hop's SSH connection (a "direct-tcpip" channel, or `nc` run on the hop), or
// through a proxy command run locally by `sh -c`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lib/log/logger.h"
#include "localkx/sshclient/netconn.h"
#include "localkx/sshclient/sshconn.h"

namespace kx::localkx::sshclient {

// A connection that is opened explicitly; once Connect succeeded it is a
// plain stream connection. Close always succeeds and may run more than once.
class PortForwarder : public NetConn {
 public:
  virtual Result<void> Connect(const Context& ctx) = 0;
  virtual Result<void> SetDeadline(SteadyTime t) = 0;
  virtual Result<void> SetReadDeadline(SteadyTime t) = 0;
  virtual Result<void> SetWriteDeadline(SteadyTime t) = 0;
};

// `client` is connected to the previous hop and owned by the result. Methods
// "" and "native" open a channel, "nc" and "netcat" run nc on the hop; any
// other text (compared exactly) is "invalid port forward method: <method>".
Result<std::shared_ptr<PortForwarder>> ForwardPort(std::shared_ptr<SSHClient> client, const std::string& host,
                                                   uint32_t port, const std::string& method);

// Runs `command` with "sh -c" on Connect; its standard input and output are
// the stream.
std::shared_ptr<PortForwarder> NewLocalCommandConn(std::string command, log::Entry entry);

}  // namespace kx::localkx::sshclient
