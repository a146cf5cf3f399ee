// An in-memory full-duplex connection without buffering: a write returns once
// the other end has read all of it.
#pragma once

#include <memory>
#include <utility>

#include "base/stream.h"

namespace kx::localkx::gwclient {

// The two ends. Closing either end ends both directions: the other end
// reads end of stream, writes fail.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> SyncPipe();

}  // namespace kx::localkx::gwclient
