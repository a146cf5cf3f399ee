/*
 * Defines the sentinel error that callers match with Is().
 */
#include "svcrpc/svcrpc.h"

namespace kx::svcrpc {

const Error ErrMsgTooLarge = Error::Sentinel("Message is too large");

}  // namespace kx::svcrpc
