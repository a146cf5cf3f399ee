// Client-trust forwarding: a program in a remote SSH session asks the
// forwarding service behind the socket named by KXT_AUTH_SOCK for team
// information and short-lived platform tokens. The messages and the service
// are in client_trust_forwarding.proto; this header holds what both ends
// share without the generated code.
#pragma once

#include <string>

#include "base/clock.h"

namespace client_trust_forwarding {
class TrustForwardResponse;
}

namespace kx::client_trust_forwarding {

// "/var/run/kxtd/client_trust_forwarding/<user>/<36 letters>.sock", cleaned,
// with forward slashes everywhere: a path on the remote server.
std::string SetSocketFile(const std::string& user);
// KXT_AUTH_SOCK, empty when unset.
std::string GetSocketFile();
// True when expires_at is set and less than 15 s away (or past).
bool IsTrustForwardResponseExpired(const ::client_trust_forwarding::TrustForwardResponse& r,
                                   const Clock& clock = SystemClock());

}  // namespace kx::client_trust_forwarding
