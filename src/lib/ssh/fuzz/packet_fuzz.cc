// The transport's decoder: identification lines, binary packet framing,
// KEXINIT and key-exchange messages, in both roles. The first byte picks the role.
#include <cstddef>
#include <cstdint>

#include "lib/ssh/fuzz/mem_stream.h"
#include "lib/ssh/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::ssh;
  if (size < 1) return 0;
  static std::shared_ptr<Signer> host = std::make_shared<PrivateKey>(*PrivateKey::Generate(KeyKind::kEd25519));
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  TransportConfig cfg;
  cfg.server = data[0] & 1;
  cfg.host_keys = {host};
  cfg.host_key_callback = [](const PublicKey&) { return kx::Ok(); };
  Transport t(std::make_unique<fuzz::MemStream>(in), cfg);
  if (!t.Handshake(kx::Context::Background())) return 0;
  for (int i = 0; i < 64; ++i)
    if (!t.ReadPacket()) break;
  return 0;
}
