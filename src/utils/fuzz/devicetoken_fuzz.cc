// Device-token files come from disk and enrollment: decode and parse them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = kx::utils::DecodeMessy(in);
  (void)kx::utils::parseDeviceToken(text);
  (void)kx::utils::parseDeviceToken(in);
  (void)kx::utils::UnixShellJoin({std::string(in)});
  return 0;
}
