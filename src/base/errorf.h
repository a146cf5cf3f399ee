// Formatted errors (fmt syntax). Kept apart from error.h so that header stays
// on the standard library alone.
#pragma once

#include <fmt/format.h>

#include "base/error.h"

namespace kx {

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "formatted what: cause"
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.Wrap(fmt::format(f, std::forward<Args>(args)...));
}

// A formatted text that holds `cause`'s text anywhere in it, not only at the
// end: `Errorw(err, "retry later - {}", err.Message())`. Is()/As() see `cause`.
template <typename... Args>
Error Errorw(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.Embed(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kx
