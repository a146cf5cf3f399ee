// Directory trees with a chosen mode.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace kx::mkdirperms {

// Like mkdir -p: missing parents are made with `parents_perm`, `path` with
// `perm` (both trimmed by the umask). An existing directory is fine, an
// existing non-directory is ENOTDIR.
Result<void> MkdirAll(const std::string& path, mode_t perm, mode_t parents_perm);

// Creates every missing parent of `target` with mode 0755, then `target` with
// `perm`, and sets `perm` on `target` even when it already existed. The first
// failure comes back unchanged (operation, path and errno payload).
Result<void> MakeDirsWithPerms(const std::string& target, mode_t perm);

}  // namespace kx::mkdirperms
