// Hook file names come from administrators: the run order must stay a strict
// weak order whatever the names hold (a sort with a broken order is undefined).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "osedit/hooks/hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a_end = in.find('\n');
  std::string_view a = in.substr(0, a_end);
  std::string_view rest = a_end == std::string_view::npos ? std::string_view() : in.substr(a_end + 1);
  size_t b_end = rest.find('\n');
  std::string_view b = rest.substr(0, b_end);
  std::string_view c = b_end == std::string_view::npos ? std::string_view() : rest.substr(b_end + 1);
  using kx::osedit::hooks::NumericFileLess;
  if (NumericFileLess(a, a)) std::abort();
  if (NumericFileLess(a, b) && NumericFileLess(b, a)) std::abort();
  if (NumericFileLess(a, b) && NumericFileLess(b, c) && !NumericFileLess(a, c)) std::abort();
  return 0;
}
