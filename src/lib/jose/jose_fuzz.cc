// Outside JOSE input: the first byte picks the reader (compact or flattened
// token then decryption with every fixed key, or a key set); the rest is the
// input. Nothing may crash, and what decrypts must have parsed cleanly.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"

namespace {
#include "lib/jose/fuzz_keys.inc"

const std::vector<kx::jose::Jwk>& Keys() {
  static const std::vector<kx::jose::Jwk> keys = [] {
    std::vector<kx::jose::Jwk> out;
    for (const char* k : kFuzzKeys) out.push_back(*kx::jose::Jwk::Parse(k));
    return out;
  }();
  return keys;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      auto jwe = data[0] % 3 == 0 ? kx::jose::ParseCompact(in) : kx::jose::ParseFlattened(in);
      if (!jwe) return 0;
      // A parsed token writes out again and reads back the same.
      auto again = kx::jose::ParseFlattened(jwe->Flattened());
      if (!again || again->header_json() != jwe->header_json()) std::abort();
      for (const auto& k : Keys()) (void)kx::jose::Decrypt(*jwe, k);
      return 0;
    }
    default: {
      auto set = kx::jose::JwkSet::Parse(in);
      if (!set) return 0;
      auto again = kx::jose::JwkSet::Parse(set->ToJSON(true));
      if (!again || again->ToJSON(true) != set->ToJSON(true)) std::abort();
      return 0;
    }
  }
}
