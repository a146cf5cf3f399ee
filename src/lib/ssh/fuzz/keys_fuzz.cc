// Public-key blobs, certificates, authorized-keys and known_hosts lines, and
// private-key files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/ssh/cert.h"
#include "lib/ssh/keys.h"
#include "lib/ssh/knownhosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace kx::ssh;
  if (auto k = PublicKey::FromBlob(in)) {
    (void)k->FingerprintSHA256();
    (void)k->Bits();
    if (const Certificate* c = k->Cert()) (void)c->VerifySignature();
    (void)k->Verify("data", in);
  }
  if (auto l = ParseAuthorizedKey(in)) (void)l->key.AuthorizedKey();
  (void)ParseKnownHostsLine(in);
  // No passphrase: the key derivation is deliberately slow and would only time out.
  if (auto p = ParsePrivateKey(in)) (void)p->key.MarshalPrivateFields();
  return 0;
}
