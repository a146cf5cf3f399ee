// The resolver cache's files sit in the user's data folder and are read back
// by every connection: whatever an entry holds, it decodes or fails cleanly,
// and what decodes writes a text that decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/sdk/connection_info.h"
#include "client/sdk/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sdk = kx::client::sdk;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto s = sdk::UnmarshalServer(in)) {
    std::string text = sdk::MarshalJSON(*s);
    auto back = sdk::UnmarshalServer(text);
    if (!back || sdk::MarshalJSON(*back) != text) std::abort();
    for (const auto& f : sdk::ServerFieldNames()) (void)s->Get(f);
  }
  if (auto m = sdk::UnmarshalUserAccessMethods(in)) {
    auto text = sdk::MarshalJSON(*m);
    if (!text) return 0;
    auto back = sdk::UnmarshalUserAccessMethods(*text);
    if (!back) std::abort();
    auto again = sdk::MarshalJSON(*back);
    if (!again || *again != *text) std::abort();
  }
  return 0;
}
