/*
 * Keeps one service token for API-key mode and renews it by trading the configured key id and
 * secret with the platform. GetToken holds the lock and, when no token is held or the clock has
 * entered a randomly drawn window before its expiry, calls createServiceToken, which POSTs the key
 * pair to the team's service_token endpoint on a separate HTTP client. The answer must have status
 * 200 and name the configured team, compared after Unicode case folding. GetToken and SetToken
 * both turn the answer's expiry into a SystemTime the same way before storing the token.
 */
#include "client/lmx/tokencache.h"

#include <utf8proc.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "cachedhttp/cachedhttp.h"
#include "cachedhttp/curl_transport.h"
#include "cachedhttp/url.h"
#include "client/lmx/systime.h"

namespace kx::client::lmx {

namespace {

// The renewal window is two minutes, held in nanoseconds because the jitter is drawn as a
// nanosecond count.
constexpr int64_t kJitterNanos = int64_t{120} * 1000 * 1000 * 1000;

// Full Unicode case folding; text that isn't UTF-8 compares as it is.
std::string CaseFold(const std::string& s) {
  // utf8proc_map allocates the folded text into out; it is copied and freed below, and a negative
  // n means the input could not be mapped, so the input is compared unchanged.
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  if (n < 0) return s;
  std::string folded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

}  // namespace

Result<std::string> authTokenCache::GetToken(const Context& ctx) {
  MutexLock lock(mu_);
  // A new jitter is drawn on every call, even when the token is still good. For example, with an
  // expiry of 12:00:00 and a 90 s draw, renewal happens once the clock passes 11:58:30.
  const Duration jitter(static_cast<int64_t>(deps_.random->Uniform(kJitterNanos)));
  // A missing token always renews; a renewal failure returns the error and leaves the previous
  // token and expiry in place.
  if (!token_ || deps_.clock->Now() > expires_at_ - jitter) {
    KX_ASSIGN_OR_RETURN(AuthTokenResponse fresh, createServiceToken(ctx));
    auto exp = ToSystemTime(fresh.ExpiresAt);
    // An expiry beyond what the clock holds never comes; one before it is past.
    expires_at_ = exp ? *exp : SystemTime::max();
    token_ = std::move(fresh);
  }
  // The bearer string of the cached answer, whether it is new or kept from before.
  return token_->BearerToken;
}

void authTokenCache::SetToken(const AuthTokenResponse& token) {
  MutexLock lock(mu_);
  auto exp = ToSystemTime(token.ExpiresAt);
  // Uses the same expiry rule as GetToken, so an out-of-range expiry makes this token never due
  // for renewal.
  expires_at_ = exp ? *exp : SystemTime::max();
  token_ = token;
}

Result<AuthTokenResponse> authTokenCache::createServiceToken(const Context& ctx) {
  // The team name is escaped as one path segment, so a slash in it cannot add path levels.
  std::string url = cfg_.Host + "/v1/teams/" + cachedhttp::PathSegment(cfg_.TeamName) + "/service_token";
  IssueServiceTokenRequestBody body;
  body.KeyId = cfg_.APIKey;
  body.KeySecret = cfg_.APISecret;
  KX_ASSIGN_OR_RETURN(std::string body_json, body.MarshalJSON());

  // Its own client: the system's roots and the environment's proxy, none of
  // the API client's transport settings, no retries.
  cachedhttp::TransportConfig tc;
  tc.proxy = cachedhttp::ProxyFromOptionsAndEnv({});
  tc.tunnel_user_agent = cfg_.UserAgent;
  cachedhttp::Client client(cachedhttp::NewCurlTransport(std::move(tc)), cfg_.RequestTimeout);
  cachedhttp::Request req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", cfg_.UserAgent);
  req.body = std::move(body_json);
  req.ctx = ctx;
  KX_ASSIGN_OR_RETURN(cachedhttp::Response resp, client.Do(req));

  // A 401 gets its own credentials message; any other non-200 status reports the status and the
  // whole body.
  if (resp.StatusCode == 401) {
    return Error(fmt::format(
        "received a 401 from URL {} when requesting service token.  check credentials and try again", url));
  }
  if (resp.StatusCode != 200) {
    return Error(fmt::format("call to {} resulted in status of {}, expected a {}.\nResponse Body: {}", url,
                             resp.StatusCode, 200, resp.body));
  }
  AuthTokenResponse token;
  // The body is parsed only when the Content-Type contains "json"; otherwise the token keeps its
  // default fields and goes unparsed to the team check.
  if (resp.header.Get("Content-Type").find("json") != std::string::npos) {
    KX_TRY(token.UnmarshalJSON(resp.body));
  }
  // Case folding lets "Team" and "team" match; a mismatch returns an error and nothing is cached.
  if (CaseFold(token.TeamName) != CaseFold(cfg_.TeamName)) {
    return Error(fmt::format("service token team name does not match supplied team name, expected: {}, got: {}",
                             cfg_.TeamName, token.TeamName));
  }
  return token;
}

}  // namespace kx::client::lmx
