// Session-log files come from gateways and users: read every block with and
// without signature checks (against one fixed platform key).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "blockseal/blockseal.h"
#include "kxt/sessionlog.h"

namespace {

// The public half of the corpus's signing key (seed SHA-256("gateway one")).
constexpr char kJwk[] =
    R"({"kty":"OKP","crv":"Ed25519","x":"x8nh5TqysaHEOgidR1m4X0RLEWl7CvsHqnlFgVlsHf8","alg":"ED25519","kid":"gw-key-1"})";

void ReadAll(std::string_view in, bool insecure) {
  int fd = ::memfd_create("sessionlog", MFD_CLOEXEC);
  if (fd < 0) return;
  kx::UniqueFd owned(fd);
  if (::write(fd, in.data(), in.size()) != ssize_t(in.size()) || ::lseek(fd, 0, SEEK_SET) != 0) return;
  kx::kxt::LogReader r(std::move(owned), fd);
  auto version = kx::kxt::checkHeader(r);
  if (!version) return;
  kx::gateway::gwd::signing::KeyFetcher keys = [](const kx::Context&, const std::string&)
      -> kx::Result<std::vector<kx::jose::Jwk>> {
    auto k = kx::jose::Jwk::Parse(kJwk);
    if (!k) return k.error();
    return std::vector<kx::jose::Jwk>{*k};
  };
  (void)kx::kxt::processHeaderlessSession(kx::Context::Background(), r, nullptr, insecure, *version, keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = kx::blockseal::Parse(in)) (void)p->Verify(std::string(32, '\x01'));
  ReadAll(in, true);
  ReadAll(in, false);
  return 0;
}
