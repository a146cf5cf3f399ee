// Decodes arbitrary input; re-encoding what decodes must round-trip.
#include <cstdlib>

#include "lib/snappyframe/snappyframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = kx::snappyframe::Decode(in);
  if (!r) {
    // Any failure other than the two sentinels aborts, so the fuzzer reports it.
    if (!r.error().Is(kx::snappyframe::kErrCorrupt) && !r.error().Is(kx::snappyframe::kErrUnsupported)) {
      std::abort();
    }
    return 0;
  }
  // Whatever decodes must come back unchanged after Encode and Decode.
  auto back = kx::snappyframe::Decode(kx::snappyframe::Encode(*r));
  if (!back || *back != *r) std::abort();
  return 0;
}
