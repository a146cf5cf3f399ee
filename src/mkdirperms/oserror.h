// Errors of file-system calls: "op path: reason", with the errno as payload so
// callers can test for ENOENT and friends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::mkdirperms {

// Payload of OS errors.
struct Errno {
  int code;
};

Error PathError(std::string_view op, std::string_view path, int err);

// The errno carried by `err`, or 0.
int ErrnoOf(const Error& err);

inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace kx::mkdirperms
