// What parses must print and parse again to the same requirements, and
// printing must be stable.
#include <cstdlib>

#include "lib/labels/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sel = kx::labels::Parse(in);
  if (!sel) return 0;
  std::string text = sel->String();
  auto again = kx::labels::Parse(text);
  if (!again || !(*again == *sel) || again->String() != text) std::abort();
  (void)sel->Matches(kx::labels::Set({{"a", "1"}, {"env", "prod"}}));
  return 0;
}
