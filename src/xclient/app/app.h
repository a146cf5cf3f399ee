// Hooks into a native desktop application of the client; none exists on this
// system.
#pragma once

#include "base/error.h"

namespace kx::xclient::app {

extern const Error ErrNotImplemented;  // "app: not implemented"

// Whether a native application is installed; always ErrNotImplemented here.
Result<bool> DetectNativeApp();

}  // namespace kx::xclient::app
