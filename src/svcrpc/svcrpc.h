// Service RPC definitions. Nothing on this platform sends or reads these
// messages; the types exist with their wire forms (svcrpc/svcrpc.pb.h).
#pragma once

#include "base/error.h"

namespace kx::svcrpc {

// "Message is too large"; compare with Is().
extern const Error ErrMsgTooLarge;

}  // namespace kx::svcrpc
