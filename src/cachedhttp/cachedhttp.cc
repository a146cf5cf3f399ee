/*
 * Builds the HTTP clients and masks secrets in text printed for debugging. New returns a factory
 * that hands out one shared client and builds a new one once the old is older than
 * clientReplacementPeriod. Each client stacks tracing over a transport that adds the user agent
 * and debug output, which sits over libcurl with the proxy, CA and TLS options.
 * ProxyFromOptionsAndEnv picks a proxy per request from the options, or from the environment and
 * NO_PROXY. MaskSecrets, BodyExcerpt and CurlCommand hide tokens, passwords and Authorization
 * values.
 */
#include "cachedhttp/cachedhttp.h"

#include <strings.h>
#include <zlib.h>

#include <cstring>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/urlmask.h"
#include "cachedhttp/curl_transport.h"
#include "cachedhttp/tracing.h"
#include "cachedhttp/url.h"
#include "rootbundle/rootbundle.h"

namespace kx::cachedhttp {
namespace {

std::string Env(const char* upper, const char* lower) {
  // The upper-case name wins, and an empty value counts as unset, so HTTPS_PROXY="" falls through
  // to https_proxy.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// An address of either family, for CIDR and IP entries of NO_PROXY.
struct Addr {
  int family = 0;
  // Zeroed so that IPv4 addresses, which fill only 4 bytes, compare equal over all 16.
  unsigned char bytes[16] = {0};
};

bool ParseIP(const std::string& s, Addr* out) {
  if (inet_pton(AF_INET, s.c_str(), out->bytes) == 1) {
    out->family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out->bytes) == 1) {
    out->family = AF_INET6;
    return true;
  }
  return false;
}

bool InCIDR(const Addr& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  Addr net;
  if (slash == std::string::npos || !ParseIP(cidr.substr(0, slash), &net) || net.family != ip.family) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  int len = ip.family == AF_INET ? 4 : 16;
  for (int i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// The conventional NO_PROXY rules: "*", host or domain names (a leading "."
// or "*." matches subdomains only, a bare name matches itself and its
// subdomains), IP addresses and CIDR ranges, each with an optional port.
bool NoProxyMatches(const std::string& no_proxy, const URLParts& u) {
  std::string host = u.host;
  std::string port = u.EffectivePort();
  Addr ip;
  bool host_is_ip = ParseIP(host, &ip);
  size_t start = 0;
  // `start <= size` also visits the empty entry after a trailing comma; at the end, start is set
  // past the size, which stops the loop.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = Lower(Trim(std::string_view(no_proxy).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR entries can only match a host that is an IP address.
    if (entry.find('/') != std::string::npos) {
      if (host_is_ip && InCIDR(ip, entry)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    // Tried first so that a bare IPv6 entry such as "::1" isn't split at its last colon as if that
    // were a port.
    if (Addr a; ParseIP(entry, &a)) {
      ehost = entry;
    } else if (entry.front() == '[') {
      auto close = entry.find(']');
      ehost = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      // "[::1]:8080" gives host "::1" and port "8080".
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos) {
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    // A port in the entry must equal the request's effective port; an entry without one matches
    // any port.
    if (!eport.empty() && eport != port) continue;
    if (Addr a; ParseIP(ehost, &a)) {
      if (host_is_ip && a.family == ip.family && memcmp(a.bytes, ip.bytes, 16) == 0) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches subdomains only.
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    if (ehost.starts_with(".")) {
      if (host.ends_with(ehost)) return true;
      continue;
    }
    // The dot keeps "example.com" from matching "badexample.com".
    if (host == ehost || host.ends_with("." + ehost)) return true;
  }
  return false;
}

constexpr const char* kSecretWords[] = {"token", "secret", "password", "passwd", "private_key", "privatekey"};

// A substring match on the lower-cased key, so "access_token", "ApiSecret" and "db_password" all
// count.
bool IsSecretKey(std::string key) {
  key = Lower(std::move(key));
  for (const char* word : kSecretWords) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool IsB64URL(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// The end of a value starting at `i`: a quoted text to its closing quote (or
// the end of the text), else up to a delimiter.
size_t ValueEnd(std::string_view s, size_t i) {
  // A backslash skips the next character, so an escaped quote doesn't end the value; an unclosed
  // quote runs to the end of the text.
  if (i < s.size() && s[i] == '"') {
    for (size_t k = i + 1; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return s.size();
  }
  size_t k = i;
  while (k < s.size() && std::string_view(",}]&; \t\r\n").find(s[k]) == std::string_view::npos) ++k;
  return k;
}

// Name-value pairs whose name holds a secret word, in text of any shape.
std::string MaskNamedValues(std::string_view s) {
  // Lower keeps every byte where it was, so positions found in `lower` index `s` directly.
  const std::string lower = Lower(std::string(s));
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  // The next place of each word, found again only once passed.
  constexpr size_t kWords = std::size(kSecretWords);
  std::array<size_t, kWords> next;
  next.fill(0);
  std::array<bool, kWords> stale;
  stale.fill(true);
  while (i < s.size()) {
    size_t hit = std::string::npos, hit_len = 0;
    for (size_t w = 0; w < kWords; ++w) {
      // A word is searched for again only on first use or once i has passed its last hit; a word
      // not found is never searched for again.
      if (stale[w] || (next[w] != std::string::npos && next[w] < i)) next[w] = lower.find(kSecretWords[w], i);
      stale[w] = false;
      if (next[w] < hit) hit = next[w], hit_len = strlen(kSecretWords[w]);
    }
    if (hit == std::string::npos) break;
    size_t k = hit + hit_len;
    while (k < s.size() && IsNameChar(s[k])) ++k;
    // The name may go on past the word, as in "token_id", and end in a quote, as JSON keys do,
    // before spaces and ':' or '='.
    if (k < s.size() && (s[k] == '"' || s[k] == '\'')) ++k;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    // Without a separator this is no name-value pair, and the search goes on just after the word.
    if (k >= s.size() || (s[k] != ':' && s[k] != '=')) {
      i = hit + hit_len;
      continue;
    }
    ++k;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    size_t end = ValueEnd(s, k);
    // An empty value, bare or "", is left as it is. So `password = "hunter2"` becomes `password =
    // "<masked>"` and `?token=abc&x=1` becomes `?token=<masked>&x=1`.
    if (end > k && !(end == k + 2 && s[k] == '"')) {
      out.append(s.substr(copied, k - copied));
      out += s[k] == '"' ? "\"<masked>\"" : "<masked>";
      copied = end;
    }
    // Goes on after the value, so words inside it are not matched again.
    i = std::max(end, k);
  }
  out.append(s.substr(copied));
  return out;
}

// Signed tokens and "Bearer" credentials, wherever they stand.
std::string MaskTokenShapes(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A signed-token shape: it starts a word and has exactly two dots and at least 16 characters;
    // any other run is copied as it is.
    if (s.substr(i).starts_with("eyJ") && (i == 0 || !IsB64URL(s[i - 1]))) {
      size_t k = i, dots = 0;
      while (k < s.size() && (IsB64URL(s[k]) || s[k] == '.')) dots += s[k++] == '.';
      if (dots == 2 && k - i >= 16) {
        out += "<masked>";
        i = k;
        continue;
      }
    }
    // Matches "bearer " in any case with something after it. The word and its spaces are kept and
    // only the credential is masked, so "Bearer abc.def" becomes "Bearer <masked>".
    if ((s[i] == 'B' || s[i] == 'b') && strncasecmp(s.data() + i, "bearer ", std::min<size_t>(7, s.size() - i)) == 0 &&
        s.size() - i > 7) {
      size_t k = i + 7;
      while (k < s.size() && s[k] == ' ') ++k;
      size_t end = k;
      while (end < s.size() && (IsB64URL(s[end]) || std::string_view(".~+/=").find(s[end]) != std::string_view::npos)) {
        ++end;
      }
      if (end > k) {
        out.append(s.substr(i, k - i));
        out += "<masked>";
        i = end;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Iterative: the document may nest as deep as the parser allows.
bool MaskWalk(nlohmann::ordered_json& root) {
  bool changed = false;
  // A stack of pointers; values are only replaced, never added or removed, so the pointers stay
  // valid.
  std::vector<nlohmann::ordered_json*> todo{&root};
  while (!todo.empty()) {
    nlohmann::ordered_json& j = *todo.back();
    todo.pop_back();
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto& v = it.value();
        // Only string, object and array values under a secret key are replaced whole; numbers,
        // booleans and null stay, and a replaced subtree is not walked.
        if (IsSecretKey(it.key()) && (v.is_string() || v.is_object() || v.is_array())) {
          // An empty string is left alone and doesn't count as a change.
          if (!(v.is_string() && v.get_ref<const std::string&>().empty())) {
            v = "<masked>";
            changed = true;
          }
          continue;
        }
        todo.push_back(&v);
      }
    } else if (j.is_array()) {
      for (auto& v : j) todo.push_back(&v);
    }
  }
  return changed;
}

std::optional<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  // 16 + MAX_WBITS asks zlib to expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Corrupt data, or input that ends before the stream does, gives nullopt.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Shared by every copy of the factory; the mutex makes building and swapping the client one step.
struct factoryState {
  Options opts;
  Clock* clock;
  std::mutex mu;
  std::shared_ptr<const Client> client;  // guarded by mu
  SystemTime created_at{};               // guarded by mu
};

std::shared_ptr<const Client> BuildClient(const Options& opts) {
  std::string ua = opts.UserAgent.empty() ? kDefaultUserAgent : opts.UserAgent;
  TransportConfig cfg;
  cfg.proxy = ProxyFromOptionsAndEnv(opts);
  cfg.tunnel_user_agent = ua;
  cfg.insecure_skip_verify = opts.TLSInsecureSkipVerify;
  if (opts.TLSUseBundledCAs) {
    auto pool = rootbundle::SystemCertPool(true);
    // If the bundled pool can't be loaded, ca_pem stays empty.
    if (pool && *pool) cfg.ca_pem = (*pool)->PEM();
  }
  std::shared_ptr<RoundTripper> t = NewCurlTransport(std::move(cfg));
  // Tracing wraps localTransport, which wraps curl: a request is traced first, and the user agent
  // is set before curl sends it.
  t = std::make_shared<localTransport>(ua, t, DebugEnabled());
  t = std::make_shared<tracingTransport>(t);
  return std::make_shared<Client>(t, kClientTimeout);
}

}  // namespace

ProxyFunc ProxyFromOptionsAndEnv(const Options& opts) {
  std::string forward = opts.ForwardProxy;
  // The forward proxy is copied into the closure, so the closure can outlive opts.
  return [forward](const Request& req) -> Result<std::optional<std::string>> {
    if (!forward.empty()) {
      std::string p = forward.find("://") == std::string::npos ? "http://" + forward : forward;
      auto u = ParseURL(p);
      if (!u) return u.error().Wrap("forward proxy");
      return std::optional<std::string>(p);
    }
    auto u = ParseURL(req.url);
    // A request URL that doesn't parse goes direct.
    if (!u) return std::optional<std::string>();
    std::string proxy;
    if (u->scheme == "https") {
      proxy = Env("HTTPS_PROXY", "https_proxy");
    } else if (u->scheme == "http") {
      proxy = Env("HTTP_PROXY", "http_proxy");
    }
    if (proxy.empty()) return std::optional<std::string>();
    // With NO_PROXY=".internal", a request to api.internal goes direct.
    if (NoProxyMatches(Env("NO_PROXY", "no_proxy"), *u)) return std::optional<std::string>();
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    auto p = ParseURL(proxy);
    if (!p) return p.error().Wrap("invalid proxy address");
    return std::optional<std::string>(proxy);
  };
}

ClientFactory New(const Options& opts, Clock& clock) {
  auto st = std::make_shared<factoryState>();
  st->opts = opts;
  // Only a pointer is kept, so the clock must outlive the factory.
  st->clock = &clock;
  return [st]() -> std::shared_ptr<const Client> {
    std::lock_guard<std::mutex> l(st->mu);
    SystemTime now = st->clock->Now();
    // A client built at time t keeps being returned until Now is more than clientReplacementPeriod
    // later; callers still holding the old shared_ptr keep using it.
    if (!st->client || now - st->created_at > clientReplacementPeriod) {
      st->client = BuildClient(st->opts);
      st->created_at = now;
    }
    return st->client;
  };
}

std::string MaskSecrets(std::string_view body) {
  auto j = ParseOrderedJSONOrDiscarded(body);
  // Text that is not JSON (a document with bytes appended, say) is masked as
  // text: never returned as it came.
  if (j.is_discarded()) return MaskTokenShapes(MaskNamedValues(body));
  // When the walk masked nothing, the original text keeps its layout and only token shapes are
  // masked; otherwise the document is written out again.
  if (!MaskWalk(j)) return MaskTokenShapes(body);
  return MaskTokenShapes(DumpJSON(j));
}

std::string BodyExcerpt(std::string_view body, size_t max) {
  std::string masked = MaskSecrets(body);
  if (masked.size() <= max) return masked;
  // Cut on a character boundary.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", std::string_view(masked).substr(0, cut), body.size());
}

std::string MaskAuthorization(std::string_view value) {
  auto sp = value.find(' ');
  // "Bearer abc" keeps "Bearer"; a value with no space, or one starting with a space, is masked
  // whole.
  std::string type(sp == std::string_view::npos ? std::string_view() : value.substr(0, sp));
  return type.empty() ? "<masked>" : type + " <masked>";
}

Result<std::string> CurlCommand(const Request& req) {
  std::string s = "curl";
  // The password part of the URL is masked.
  if (!req.url.empty()) s += fmt::format(" -X {} '{}'", req.method, MaskURLPassword(req.url));
  for (const auto& [name, value] : req.header.All()) {
    std::vector<std::string> values = req.header.Values(name);
    // Each name once, all its values joined.
    bool first = true;
    for (const auto& [n2, v2] : req.header.All()) {
      // Compares addresses to stop at this very entry; an earlier entry with the same name,
      // ignoring case, means the name has been printed already.
      if (&n2 == &name) break;
      if (strcasecmp(n2.c_str(), name.c_str()) == 0) first = false;
    }
    if (!first) continue;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      // Authorization keeps only its type.
      std::string v = strcasecmp(name.c_str(), "Authorization") == 0 ? MaskAuthorization(values[i]) : values[i];
      joined += (i ? ", " : "") + v;
    }
    s += fmt::format(" -H '{}: {}'", name, joined);
  }
  if (req.body) {
    std::string body = *req.body;
    if (strcasecmp(req.header.Get("Content-Encoding").c_str(), "gzip") == 0) {
      // Printed decompressed, so that its secrets can be masked.
      auto plain = Gunzip(body);
      // If decompression fails, the raw bytes are printed instead, still passed through
      // MaskSecrets.
      if (plain) body = *plain;
    }
    s += " -d " + kx::Quote(MaskSecrets(body));
  }
  return s;
}

bool DebugEnabled() {
  // Read once per process, so later changes to RUVO_DEBUG have no effect.
  static const bool on = [] {
    const char* v = std::getenv("RUVO_DEBUG");
    return v && std::string_view(v).find("http.request") != std::string_view::npos;
  }();
  return on;
}

Result<Response> localTransport::RoundTrip(Request& req) {
  // Set on the caller's request before any copy, so both paths send it.
  if (!UserAgent.empty() && !req.header.Has("User-Agent")) req.header.Set("User-Agent", UserAgent);
  if (!debug_) return Base->RoundTrip(req);
  // Debug output works on a copy, so the Timing added here never lands on the caller's request.
  Request copy = req;
  if (!copy.timing) copy.timing = std::make_shared<Timing>();
  KX_ASSIGN_OR_RETURN(std::string cmd, CurlCommand(copy));
  fmt::print(stderr, "{}\n", cmd);
  auto r = Base->RoundTrip(copy);
  // Printed after the round trip even when it failed, with an empty Request-Id in that case.
  fmt::print(stderr, "==== http metrics ====\n{}\nRequest-Id: {}\n======================\n", copy.timing->String(),
             r ? r->header.Get("Request-Id") : "");
  return r;
}

}  // namespace kx::cachedhttp
