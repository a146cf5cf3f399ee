// The stored state is read back at every start: whatever the file holds, it
// decodes or fails cleanly, and what decodes survives a round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tasks/account_event_loop/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::tasks::account_event_loop;
  auto s = DecodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  auto text = EncodeState(*s);
  if (!text) std::abort();
  auto again = DecodeState(*text);
  if (!again) std::abort();
  auto text2 = EncodeState(*again);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
