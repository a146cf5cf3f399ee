// Files that hold what only their owner may read (a session's traffic, a
// profile of requests), at a path someone else may have prepared.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kx {

// Opens `path` for writing, created with mode 0600; `flags` adds O_TRUNC or
// O_APPEND. A symbolic link in its place is refused, and so is anything but a
// regular file; an existing file's mode becomes 0600 whatever it was.
Result<UniqueFd> OpenPrivateFile(const std::string& path, int flags);

}  // namespace kx
