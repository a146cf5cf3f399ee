// Session event lines come from the session helper over a local socket:
// whatever a line holds, it decodes or fails cleanly, and what decodes writes
// a line that decodes to the same line again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shconn/shconn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::shconn;
  auto m = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto line = (*m)->Bytes();
  if (!line) return 0;  // an instant outside the years 0 to 9999
  auto back = Decode(*line);
  if (!back || (*back)->Type() != (*m)->Type()) std::abort();
  auto again = (*back)->Bytes();
  if (!again || *again != *line) std::abort();
  return 0;
}
