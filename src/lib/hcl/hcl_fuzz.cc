// Parses arbitrary input; what parses must print, parse again to the same
// values, and decode into the client configuration without crashing.
#include <cstdlib>

#include "kxt/config/config.h"
#include "lib/hcl/hcl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = kx::hcl::Parse(in);
  (void)kx::kxt::config::Parse("fuzz.conf", in);
  if (!f) {
    if (f.error().As<kx::hcl::PosError>() == nullptr) std::abort();
    return 0;
  }
  auto printed = kx::hcl::Print(*f);
  if (!printed) std::abort();
  auto again = kx::hcl::Parse(*printed);
  if (!again || !kx::hcl::SameValues(f->root, again->root)) std::abort();
  auto twice = kx::hcl::Print(*again);
  if (!twice || *twice != *printed) std::abort();
  return 0;
}
