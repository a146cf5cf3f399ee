// A factory of HTTP clients that keeps one client (and so one connection
// pool) and replaces it every 300 s, with fixed time-outs, proxy choice from
// the options or the environment, trace-context propagation and an optional
// debug print of every request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "cachedhttp/http.h"

namespace kx::cachedhttp {

inline constexpr const char* kDefaultUserAgent = "ruvo-cachedhttp.go/0.1.0; no-user-agent-set";
inline constexpr Duration clientReplacementPeriod = std::chrono::seconds(300);
inline constexpr Duration kClientTimeout = std::chrono::seconds(60);

struct Options {
  std::string UserAgent;  // empty = kDefaultUserAgent
  bool TLSInsecureSkipVerify = false;
  bool TLSUseBundledCAs = false;
  std::string ForwardProxy;  // proxy URL; empty = from the environment
};

// Returns the proxy URL for a request, none to go direct, or an error that
// fails the request (an unparsable ForwardProxy).
using ProxyFunc = std::function<Result<std::optional<std::string>>(const Request&)>;

// ForwardProxy when set; else HTTPS_PROXY / HTTP_PROXY by the request's
// scheme, unless NO_PROXY lists its host.
ProxyFunc ProxyFromOptionsAndEnv(const Options& opts);

// The factory's clients stay valid after replacement; `clock` decides when a
// held client is due (tests pass a FakeClock).
ClientFactory New(const Options& opts, Clock& clock = SystemClock());

// The request as a curl command line. The Authorization value shows its type
// word and a mask; secret members of a JSON body are masked.
Result<std::string> CurlCommand(const Request& req);

// Masks the values of members that carry secrets (tokens, secrets,
// passwords, private keys), in a JSON document or, when the text is not one,
// wherever such a name is followed by ":" or "=" and a value; and, in any
// text, signed tokens (three dot-separated base64url parts, the first a JSON
// header) and the credential after "Bearer ".
std::string MaskSecrets(std::string_view body);
// At most `max` bytes of the masked body, with the full size when cut: what
// a log line or an error text may show of an answer.
std::string BodyExcerpt(std::string_view body, size_t max = 512);
// The Authorization value with the credential masked: "Bearer <masked>".
std::string MaskAuthorization(std::string_view value);

// RUVO_DEBUG contains "http.request"; read once.
bool DebugEnabled();

// Sets User-Agent when the request has none, prints in debug mode, and passes on.
class localTransport final : public RoundTripper {
 public:
  localTransport(std::string user_agent, std::shared_ptr<RoundTripper> base, bool debug)
      : UserAgent(std::move(user_agent)), Base(std::move(base)), debug_(debug) {}
  Result<Response> RoundTrip(Request& req) override;

  std::string UserAgent;
  std::shared_ptr<RoundTripper> Base;

 private:
  bool debug_;
};

}  // namespace kx::cachedhttp
