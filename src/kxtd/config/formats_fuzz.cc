// Fuzz target of the configuration file readers and the enrollment token:
// the first byte picks the format, the rest is the file's text. What parses
// is written back as JSON, YAML and TOML, and each must parse again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kxtd/config/reader.h"
#include "kxtd/kxtd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& exts = kx::kxtd::config::SupportedExts;
  size_t pick = data[0] % (exts.size() + 1);
  if (pick == exts.size()) {
    (void)kx::kxtd::parseEnrollmentToken(text);
  } else if (auto parsed = kx::kxtd::config::ParseConfigText(exts[pick], text)) {
    for (const char* ext : {"json", "yaml", "toml"}) {
      auto written = kx::kxtd::config::EncodeConfigText(ext, *parsed);
      if (written && !kx::kxtd::config::ParseConfigText(ext, *written)) __builtin_trap();
    }
  }
  return 0;
}
