// Reads the expiry header of arbitrary file content: no crash, and an expiry
// read back is one the header writer can write again.
#include <cstdlib>

#include "base/text.h"
#include "pkistore/pkistore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = kx::pkistore::UnmarshalExpires(in);
  if (!t) return 0;
  std::string again = "# kxt-expires: " + kx::FormatRFC3339Nano(t->time, t->offset) + "\n";
  auto back = kx::pkistore::UnmarshalExpires(again);
  if (!back || back->time != t->time) std::abort();
  return 0;
}
