// Normalises arbitrary text as a platform URL: no crash, and a normalised
// URL normalises to itself.
#include <cstdlib>

#include "localkx/enroll/enroll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto once = kx::localkx::enroll::MungePlatformURL(in);
  if (!once) return 0;
  auto twice = kx::localkx::enroll::MungePlatformURL(*once);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
