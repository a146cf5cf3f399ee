// An internal proxy command comes from an ssh_config, which a user may write:
// any text must parse or fail cleanly, and what parses must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "localkx/sshclient/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = kx::localkx::sshclient::ParseInternalProxyCommand(text);
  if (c) {
    auto again = kx::localkx::sshclient::ParseInternalProxyCommand(
        kx::localkx::sshclient::MarshalInternalProxyCommand(*c));
    if (!again) std::abort();
  }
  return 0;
}
