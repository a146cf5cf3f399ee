// The broker child: `kxtd _broker`. It reads its peer information from
// KXT_PEER_INFO, dials the parent's tunnel-manager service, serves the tunnel
// service to remote clients over mutual TLS on the external listener, keeps
// its client CAs current and stops when its standard input ends, after the
// relays in progress have ended. Its log leaves on standard error as JSON
// lines for the parent to re-log.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/interval.h"
#include "base/error.h"

namespace kx::localkx::broker {

struct RunDeps {
  // Blocks until the lifeline ends (its reason) or `ctx` ends (none).
  std::function<std::optional<std::string>(const Context& ctx)> lifeline;
  Duration caRefresh = ScaledInterval(std::chrono::seconds(60));
  Duration heartbeat = ScaledInterval(std::chrono::seconds(30));
  Duration drainReport = ScaledInterval(std::chrono::seconds(30));
  Duration dialTimeout = std::chrono::seconds(10);
};

// The whole life of the child; the caller turns an error into exit status 1.
Result<void> Run(RunDeps deps);

// Sends both loggers' entries to standard error as JSON lines at debug level.
Result<void> ChildLogHooks();

}  // namespace kx::localkx::broker
