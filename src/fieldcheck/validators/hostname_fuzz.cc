// Host-name and IP validation of arbitrary bytes: no crash, and an accepted
// name has an ASCII form under 256 bytes.
#include <any>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fieldcheck/validators/validators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::fieldcheck::validators;
  std::string s(reinterpret_cast<const char*>(data), size);
  auto r = HostnameOrIpValidator().Validate(std::any(s));
  if (r && std::any_cast<std::string>(r->value) != s) abort();
  if (HostNameValidator().Validate(std::any(s))) {
    auto a = ToASCII(s);
    if (!a || a->size() >= 256) abort();
  }
  return 0;
}
