// A small SSH server for end-to-end tests: serves "session" channels (exec
// through /bin/sh, with stdout, stderr and exit status), "direct-tcpip", or
// relays every channel and request raw to an upstream SSH connection.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/stream.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/conn.h"

namespace kx::ssh::testing {

// Copies src to dst until end of stream, then half-closes dst.
void Pump(Stream& src, Stream& dst);

// Mirrors one channel pair until both sides are closed: data, extended data,
// requests with their replies, end-of-file and close.
void ProxyChannel(ChannelPtr a, ChannelPtr b);

// Serves one authenticated connection until it ends. With `upstream`, every
// channel and global request is relayed to it (and back).
void Serve(std::shared_ptr<Conn> conn, std::shared_ptr<Conn> upstream = nullptr);

// A server config with `host_keys` that accepts exactly `allowed` keys.
ServerConfig AcceptKeys(std::vector<std::shared_ptr<Signer>> host_keys, std::vector<PublicKey> allowed);

}  // namespace kx::ssh::testing
