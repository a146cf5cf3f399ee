// Settings and token sources of the platform API client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace kx::client::useragent {
class Builder;
}

namespace kx::client::sdk {

inline constexpr Duration DefaultClientTimeout = std::chrono::seconds(300);

struct Options {
  useragent::Builder* UserAgentBuilder = nullptr;  // may be null; not owned
  bool TLSInsecureSkipVerify = false;  // REST SDK clients only; our HTTP clients always verify
  bool TLSUseBundledCAs = false;       // trust only the embedded root bundle
  std::string ForwardProxy;            // proxy URL; empty = from the environment
  bool DisconnectedMode = false;
  Duration ClientTimeout{0};           // 0 = DefaultClientTimeout
};

// The token put on each request.
struct TokenRecord {
  std::string AccessToken;
  std::string TokenType;
  SystemTime Expiry{};  // zero = never
};

// Safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<TokenRecord> Token() const = 0;
};

// Always yields `access_token` as a "Bearer" token; never fails.
std::shared_ptr<const TokenSource> NewStaticTokenSource(std::string access_token);

}  // namespace kx::client::sdk
