// Writes object-sync patches ("application/kxt-patch-v1") for the stand-in.
#pragma once

#include <string>

#include "base/error.h"

namespace kx::standin {

// A patch that turns `old_doc` into `new_doc`: one add over the common
// length (new minus old, byte by byte) and the rest of `new_doc` as literal
// bytes.
Result<std::string> MakePatch(std::string_view old_doc, std::string_view new_doc);

}  // namespace kx::standin
