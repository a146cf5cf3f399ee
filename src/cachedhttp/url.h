// URL parsing for proxy choice and host checks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::cachedhttp {

struct URLParts {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool has_password = false;
  std::string host;    // without brackets for IPv6
  std::string port;    // empty when not written
  std::string path;
  std::string query;
  // The port written, or the scheme's default ("443" for https, "80" for http).
  std::string EffectivePort() const;
};

// Absolute URLs only (a scheme and a host).
Result<URLParts> ParseURL(const std::string& url);

// One URL path segment: letters, digits and -._~$&+=:@ stay, every other
// byte becomes %XX.
std::string PathSegment(std::string_view s);

}  // namespace kx::cachedhttp
