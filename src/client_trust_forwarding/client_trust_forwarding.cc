/*
 * Names the forwarding socket, reads the socket path back from KXT_AUTH_SOCK, and decides when a
 * forwarded token is too close to expiry to use.
 */
#include "client_trust_forwarding/client_trust_forwarding.h"

#include <cstdlib>
#include <filesystem>

#include "client_trust_forwarding/client_trust_forwarding.pb.h"
#include "utils/utils.h"

namespace kx::client_trust_forwarding {

std::string SetSocketFile(const std::string& user) {
  std::string p = "/var/run/kxtd/client_trust_forwarding/" + user + "/" + utils::RandString(36) + ".sock";
  // Normalising collapses "//", so an empty user still gives one slash before the file name.
  return std::filesystem::path(p).lexically_normal().generic_string();
}

std::string GetSocketFile() {
  const char* v = std::getenv("KXT_AUTH_SOCK");
  return v ? v : "";
}

bool IsTrustForwardResponseExpired(const ::client_trust_forwarding::TrustForwardResponse& r, const Clock& clock) {
  if (!r.has_expires_at()) return false;
  SystemTime at{std::chrono::seconds(r.expires_at().seconds()) + std::chrono::nanoseconds(r.expires_at().nanos())};
  // Example: with the clock at 1,800,000,000 s and expiry at 1,800,000,015 s, exactly 15 s remain,
  // so the token is not expired; 1 ms later it is.
  return at - clock.Now() < std::chrono::seconds(15);
}

}  // namespace kx::client_trust_forwarding
