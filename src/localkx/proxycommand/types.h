// Types shared by the proxy-command bridge and its dialers.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/stream.h"
#include "lib/ssh/conn.h"

namespace kx::localkx::proxycommand {

// One side of the bridge: an SSH connection whose channel opens and global
// requests are read from its IncomingChannels and GlobalRequests queues.
using PeerConn = std::shared_ptr<ssh::Conn>;

// Runs against the target connection and the first target session channel
// once the session's set-up requests have been forwarded.
using RequestCallback = std::function<Result<void>(const PeerConn& conn, const ssh::ChannelPtr& channel)>;

// A stream that forwards to `s`, for an owner that wants a stream of its own
// (an SSH handshake) while others keep using `s`.
StreamPtr ShareStream(std::shared_ptr<Stream> s);

}  // namespace kx::localkx::proxycommand
