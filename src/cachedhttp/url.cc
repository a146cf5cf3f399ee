/*
 * Parses absolute URLs with libcurl's URL API into URLParts, and percent-encodes single path
 * segments. Each component is read through Part, which frees curl's copy and returns an empty
 * string for an absent part. Scheme and host are lower-cased, and IPv6 brackets are removed from
 * the host.
 */
#include "cachedhttp/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "base/urlmask.h"

namespace kx::cachedhttp {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart what, bool* present = nullptr) {
  char* v = nullptr;
  // Only the host is read without URL-decoding; user, password, path and query come back decoded.
  CURLUcode rc = curl_url_get(u, what, &v, what == CURLUPART_HOST ? 0 : CURLU_URLDECODE);
  if (present) *present = rc == CURLUE_OK;
  if (rc != CURLUE_OK || !v) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

}  // namespace

std::string URLParts::EffectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

Result<URLParts> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("parse url: out of memory");
  // No guessing of a scheme, and any scheme is accepted so callers see it.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error(fmt::format("parse \"{}\": {}", MaskURLPassword(url), curl_url_strerror(rc)));
  }
  URLParts p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME);
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), ::tolower);
  p.user = Part(u.get(), CURLUPART_USER);
  p.password = Part(u.get(), CURLUPART_PASSWORD, &p.has_password);
  p.host = Part(u.get(), CURLUPART_HOST);
  // "[::1]" becomes "::1", matching URLParts' bracket-free host.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  std::transform(p.host.begin(), p.host.end(), p.host.begin(), ::tolower);
  p.port = Part(u.get(), CURLUPART_PORT);
  p.path = Part(u.get(), CURLUPART_PATH);
  p.query = Part(u.get(), CURLUPART_QUERY);
  // A URL whose host is absent or empty fails here even if curl accepted it.
  if (p.host.empty()) return Error(fmt::format("parse \"{}\": missing host", MaskURLPassword(url)));
  return p;
}

std::string PathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits and the listed marks pass through unchanged; for example "a b/c" becomes
    // "a%20b%2Fc", with the slash encoded.
    if (std::isalnum(c) || std::string_view("-._~$&+=:@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace kx::cachedhttp
