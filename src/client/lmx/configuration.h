// The REST SDK's configuration: defaults, RUVOLMX_ environment variables
// (or the bare tag when the prefixed one is absent), the caller's options in
// order, then validation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kx::cachedhttp {
class RoundTripper;
}
namespace kx::rootbundle {
class CertPool;
}

namespace kx::client::lmx {

inline const Error ErrAuthzModeAPIKeyOrSecretMissing = Error::Sentinel(
    "when authorization Mode is set to 'APIKey', both 'APIKey' and 'APISecret' must be provided");
inline const Error ErrAuthzModeBearerToken =
    Error::Sentinel("when authorization Mode is set to 'BearerToken', 'BearerToken' must be provided");
inline const Error ErrAuthzModeInvalid =
    Error::Sentinel("authorization mode config option must be set to one of [APIKey, BearerToken]");
inline const Error ErrTLSRootCAsConflict =
    Error::Sentinel("TLSRootCAs and TLSInsecureSkipVerify cannot be set at the same time");
inline const Error ErrOauth2TokenSourceMissing = Error::Sentinel("oauth2 token source missing");

// "APIKey", "BearerToken" or "OAuth2TokenSource" (case matters).
using AuthorizationMode = std::string;
inline constexpr std::string_view kModeAPIKey = "APIKey";
inline constexpr std::string_view kModeBearerToken = "BearerToken";
inline constexpr std::string_view kModeOAuth2TokenSource = "OAuth2TokenSource";
Result<AuthorizationMode> DecodeAuthorizationMode(std::string_view text);

// A duration text: "60s", "1m30s", "250ms"; a bare "0" too.
Result<Duration> DecodeRequestTimeoutDuration(std::string_view text);

// The access token of one request and its type ("Bearer").
struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType;
};

// Asked for a token before every request in mode "OAuth2TokenSource".
// Safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<OAuth2Token> Token() const = 0;
};

struct RateLimitConfig {
  int64_t MaxRetries = 0;
  int64_t MaxBackoff = 0;  // seconds
};

struct Configuration {
  std::string Host;
  std::string TeamName;
  std::optional<std::map<std::string, std::string>> DefaultHeader;  // never sent
  std::string UserAgent;
  std::string TrustedDomainOverride;
  Duration RequestTimeout{0};
  RateLimitConfig RateLimit;
  std::string AuthorizationMode;  // an lmx::AuthorizationMode
  std::string BearerToken;
  std::string APIKey;
  std::string APISecret;
  std::shared_ptr<const TokenSource> OAuth2TokenSource;
  bool TLSUseBundledCAs = false;  // carried for callers
  bool TLSInsecureSkipVerify = false;
  std::shared_ptr<const rootbundle::CertPool> TLSRootCAs;
  std::string ProxyURL;
  std::shared_ptr<cachedhttp::RoundTripper> RoundTripper;
  bool EnableHTTPDebug = false;
  bool EnableHTTPTrace = false;
  bool EnablePrintCurl = false;
  bool EnableTelemetry = false;
  std::function<std::string()> UserAgentHook;

  void AddDefaultHeader(std::string key, std::string value);
};

using ConfigOption = std::function<void(Configuration&)>;

ConfigOption WithHost(std::string host);
ConfigOption WithTeam(std::string team);
ConfigOption WithUserAgent(std::string ua);
ConfigOption WithUserAgentHook(std::function<std::string()> hook);
ConfigOption WithTrustedDomainOverride(std::string host);
ConfigOption WithRequestTimeout(Duration d);
ConfigOption WithRateLimitMaxRetries(int64_t n);
ConfigOption WithRateLimitMaxBackOff(int64_t seconds);
ConfigOption WithOAuth2TokenSource(std::shared_ptr<const TokenSource> ts);
ConfigOption WithTLSInsecureSkipVerify(bool on);
ConfigOption WithTLSRootCAs(std::shared_ptr<const rootbundle::CertPool> pool);
ConfigOption WithTLSUseBundledCAs(bool on);
ConfigOption WithEnableHTTPDebug(bool on);
ConfigOption WithEnableHTTPTrace(bool on);
ConfigOption WithEnablePrintCurl(bool on);
ConfigOption WithTelemetry(bool on);

// "<product> <tool chain>/<version> windows/amd64".
std::string DefaultUserAgent();

// The built-in trusted domains; a host name equal to one or under one passes.
const std::vector<std::string>& TrustedDomains();

// Where the environment step reads from; tests pass their own.
struct Environment {
  // The variable's value, or none when it doesn't exist.
  std::function<std::optional<std::string>(const std::string&)> lookup;
  // A debug line (an unparsable bare-tag variable that is skipped).
  std::function<void(const std::string&)> debug;

  static Environment Process();
};

Result<Configuration> newConfiguration(const std::vector<ConfigOption>& options,
                                       const Environment& env = Environment::Process());

}  // namespace kx::client::lmx
