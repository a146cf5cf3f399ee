#include "version/version.h"

#include <string_view>

namespace kx::version {
namespace {

// Kept as a release script writes it, with a trailing line break.
constexpr std::string_view kVersionText = "1.76.0\n";

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

const std::string& Version() {
  static const std::string v = Trim(kVersionText);
  return v;
}

}  // namespace kx::version
