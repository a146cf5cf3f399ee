// The agent's request decoder, answered from a keyring holding one key.
#include <cstddef>
#include <cstdint>

#include "lib/ssh/agent.h"
#include "lib/ssh/fuzz/mem_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::ssh;
  static PrivateKey key = *PrivateKey::Generate(KeyKind::kEd25519);
  Keyring ring;
  (void)ring.Add({key, "fuzz"});
  fuzz::MemStream s(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)ServeAgent(kx::Context::Background(), ring, s);
  return 0;
}
