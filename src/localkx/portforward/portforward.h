// Loopback port forward over SSH: a local TCP port on 127.0.0.1 whose every
// connection is carried through its own "direct-tcpip" channel to one target.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "localkx/sshclient/client.h"

namespace kx::localkx::portforward {

class Service {
 public:
  virtual ~Service() = default;
  // "127.0.0.1:<port>".
  virtual std::string ListenAddress() = 0;
  // Accepts and forwards until the context ends, then closes everything
  // and returns once every connection has ended.
  virtual void Run(const Context& ctx) = 0;
};

struct Options {
  // The clock of the 30-second dial watchdog.
  Clock* clock = &SystemClock();
  Duration dialTimeout = std::chrono::seconds(30);
};

// Connects `client`, dials `target` ("host:port") through it (the first
// local connection gets this channel) and listens on 127.0.0.1. A dial still
// pending after 30 seconds fails with "SSH Dial: Timeout Exceeded to
// <target>" and the SSH connection closed. Any later failure closes the SSH
// connection and the channel too.
Result<std::unique_ptr<Service>> PortForwardViaV2(const Context& ctx, sshclient::Client& client,
                                                  const std::string& target, Options opts = {});

}  // namespace kx::localkx::portforward
