// What the broker takes from outside about certificates: the CA list of the
// platform's server_certs answer, as the agent caches it and the child loads
// it, and the client certificate chains the child admits and relays to the
// parent. Input: a server_certs answer, or a leaf PEM, a NUL byte and the
// rest of the chain. Nothing may crash; what is admitted must chain to the
// anchor below and name its server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "certcodec/certcodec.h"
#include "client/sdk/json_types.h"
#include "localkx/broker/tls.h"
#include "localkx/brokerparent/tmrpc.h"
#include "support/fuzz_ca.h"

namespace {

// The corpus's chains are issued under the fuzz CA and name server "srv-1".
constexpr const char* kAnchor = testsupport::kFuzzCACert;

const std::vector<kx::ossl::Cert>& Anchors() {
  static const auto* pool = new std::vector<kx::ossl::Cert>(*kx::certcodec::UnmarshalX509Certificates(kAnchor));
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::localkx;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const kx::SystemTime now = kx::SystemTime(std::chrono::seconds(1798761600));  // 2027-01-01

  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) {
    kx::client::sdk::ServerCerts certs;
    try {
      kx::client::sdk::wire::Decode(j, certs);
    } catch (const nlohmann::json::exception&) {
      return 0;  // the pipeline reports a malformed answer
    }
    std::string joined;
    std::vector<std::string> pems;
    for (const auto& ca : certs.x509) joined += ca.certificate, pems.push_back(ca.certificate);
    if (!joined.empty()) (void)kx::certcodec::UnmarshalX509Certificates(joined);
    (void)broker::getClientCAs(pems);
    return 0;
  }

  size_t nul = in.find('\0');
  std::string_view leaf = in.substr(0, nul);
  std::string_view chain = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  (void)broker::getClientCAs({std::string(in)});
  bool admitted = broker::verifyClientCerts(leaf, chain, Anchors(), "srv-1", now).has_value();
  std::string relayed(leaf);
  if (!chain.empty()) relayed += "\n" + std::string(chain);
  (void)brokerparent::verifyClientCertificate(relayed, Anchors(), "srv-1", now);
  (void)brokerparent::certInfo(leaf);
  if (admitted) {
    auto cert = kx::certcodec::UnmarshalX509Certificate(leaf);
    if (!cert || !broker::validateServerIdAuthorized(*cert, "srv-1")) std::abort();
    if (broker::verifyClientCerts(leaf, chain, Anchors(), "srv-2", now)) std::abort();
  }
  return 0;
}
