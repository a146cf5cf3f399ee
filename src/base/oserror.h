// Errors of operating-system calls: "op path: reason", with the errno as a
// payload so callers can test for ENOENT and friends.
#pragma once

#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace kx {

// Payload of OS errors.
struct Errno {
  int code;
};

// "op path: reason", e.g. PathError("open", "/x", ENOENT) -> "open /x: No such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);
// "rename from to: reason" (two paths).
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);
// "what: reason", for calls without a path ("pipe", "sysinfo").
Error ErrnoError(std::string_view what, int err);

// The errno carried by `err`, or 0.
int ErrnoOf(const Error& err);

inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }
inline bool IsExist(const Error& err) {
  int e = ErrnoOf(err);
  return e == EEXIST || e == ENOTEMPTY;
}
inline bool IsPermission(const Error& err) {
  int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

}  // namespace kx
