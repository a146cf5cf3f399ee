// Error values of the gateway daemon's own checks of its settings. The agent
// only reads the daemon's configuration for support bundles and returns none
// of them; they keep the daemon's vocabulary in one place.
#pragma once

#include "base/error.h"

namespace kx::gateway::util {

extern const Error kErrTrustedCADirNotFound;  // "trusted CA directory does not exist"
extern const Error kErrTrustedCADirNotDir;    // "trusted CA path is not a directory"
extern const Error kErrTrustedCADirEmpty;     // "trusted CA directory holds no certificates"

}  // namespace kx::gateway::util
