// End-of-data sentinels of byte streams (base/stream.h) and of readers of
// any other framed data: one pair for every package.
#pragma once

#include "base/error.h"

namespace kx {

// "EOF": the data ended cleanly, at a boundary.
extern const Error kErrEOF;
// "unexpected EOF": the data ended inside a unit being read (ReadFull, a
// record, a block).
extern const Error kErrUnexpectedEOF;

}  // namespace kx
