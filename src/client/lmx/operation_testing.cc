/*
 * Parsers and error builders that the generated Invoke code uses to turn textual arguments and
 * setter values into typed calls, or into errors that stop the call.
 */
#include "client/lmx/operation_testing.h"

#include <charconv>

#include <fmt/format.h>

namespace kx::client::lmx::testing {

Result<int32_t> ParseInt32(std::string_view v) {
  int32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must parse and fit in 32 bits, so "12x", "" and "3000000000" all fail.
  if (ec != std::errc() || p != v.data() + v.size()) return Error(fmt::format("not a 32-bit integer: \"{}\"", v));
  return n;
}

Result<bool> ParseBool(std::string_view v) {
  // Only the exact lowercase words are accepted.
  if (v == "true") return true;
  if (v == "false") return false;
  return Error(fmt::format("not a boolean: \"{}\"", v));
}

Error WrongArgs(std::string_view name, size_t want) {
  return Error(fmt::format("{} takes {} path arguments", name, want));
}

Error UnknownSetter(std::string_view name, std::string_view setter) {
  return Error(fmt::format("{} has no setter {}", name, setter));
}

}  // namespace kx::client::lmx::testing
