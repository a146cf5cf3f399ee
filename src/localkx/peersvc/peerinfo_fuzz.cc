// KXT_PEER_INFO is all the broker child knows at start: whatever it holds,
// it decodes or fails cleanly, what decodes writes back the same fields, and
// the listener's TLS material in it is parsed or refused, never trusted blind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "localkx/broker/tls.h"
#include "localkx/peersvc/peersvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kx::localkx::peersvc::BrokerInfo;
  auto info = BrokerInfo::FromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  std::string text = info->ToJSON();
  auto back = BrokerInfo::FromJSON(text);
  if (!back || back->ToJSON() != text || back->ListenClientCA != info->ListenClientCA) std::abort();
  if (!info->Valid()) return 0;
  (void)info->Info::Valid();
  (void)kx::localkx::broker::listenTLSConfig(*info);
  return 0;
}
