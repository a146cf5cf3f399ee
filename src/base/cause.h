// A sentinel (or any error) with the cause that brought it about:
//
//   return WithCause(kErrConnectionLost, read_err);
//     -> "ssh: connection lost: read: connection reset by peer"
//
// Is() and As() find both `err` and everything along `cause`, which a wrap
// made from the cause's text alone would lose.
#pragma once

#include <string>

#include "base/error.h"

namespace kx {

inline Error WithCause(const Error& err, const Error& cause) {
  std::string text = err.Message() + ": " + cause.Message();
  // Both chains hang under one node whose text is the whole message.
  return Error::Join({err.Embed(""), cause}).Embed(std::move(text));
}

}  // namespace kx
