/*
 * Builds errors whose message joins the operation, the path or paths and strerror's text, and
 * attaches the raw errno as an Errno payload; ErrnoOf reads that payload back and gives 0 when
 * there is none.
 */
#include "base/oserror.h"

#include <cstring>

#include <fmt/format.h>

namespace kx {

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err))).WithPayload(Errno{err});
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error(fmt::format("{} {} {}: {}", op, from, to, std::strerror(err))).WithPayload(Errno{err});
}

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err))).WithPayload(Errno{err});
}

int ErrnoOf(const Error& err) {
  const Errno* e = err.As<Errno>();
  return e ? e->code : 0;
}

}  // namespace kx
