// A child's output is whatever it prints: the pieces must stay within the
// limit, hold no line feed or NUL, and lose no byte however reads cut it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "localkx/winservice/lines.h"

using kx::localkx::winservice::LineSplitter;

namespace {

std::string Run(std::string_view in, size_t chunk, size_t* pieces) {
  LineSplitter s;
  std::string joined;
  auto sink = [&](std::string_view l) {
    if (l.size() > LineSplitter::kMaxLine * 3) std::abort();  // NULs grow to three bytes
    if (l.find('\n') != std::string_view::npos || l.find('\0') != std::string_view::npos) std::abort();
    joined.append(l);
    joined.push_back('|');
    ++*pieces;
  };
  for (size_t i = 0; i < in.size(); i += chunk) s.Feed(in.substr(i, chunk), sink);
  s.Finish(sink);
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t a = 0, b = 0;
  if (Run(in, chunk, &a) != Run(in, in.size() + 1, &b) || a != b) std::abort();
  return 0;
}
