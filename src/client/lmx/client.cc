#include "client/lmx/client.h"

#include <strings.h>

#include <charconv>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/urlmask.h"
#include "cachedhttp/cachedhttp.h"
#include "cachedhttp/curl_transport.h"
#include "cachedhttp/tracing.h"
#include "cachedhttp/url.h"
#include "client/lmx/tokencache.h"
#include "rootbundle/rootbundle.h"

namespace kx::client::lmx {

namespace {

// Sent when the configured User-Agent is empty.
constexpr std::string_view kFallbackUserAgent = "kestrix-lmx-http/1.0";
constexpr int kMaxRedirects = 10;
constexpr Duration kMinWait = std::chrono::milliseconds(100);

void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string Stamp(SystemTime t, bool micros) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  std::string out = fmt::format("{:%Y/%m/%d %H:%M:%S}", secs);
  if (micros) {
    out += fmt::format(".{:06d}", std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count());
  }
  return out;
}

bool NamesJSON(std::string_view content_type) {
  std::string lower;
  for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("json") != std::string::npos;
}

// The proxy of every API request: ProxyURL, or the environment's when it is
// empty or can't be read (reported once, on standard error).
cachedhttp::ProxyFunc ProxyFor(const Configuration& cfg, const ClientDeps& deps) {
  cachedhttp::Options opts;
  if (!cfg.ProxyURL.empty()) {
    if (auto u = cachedhttp::ParseURL(cfg.ProxyURL); u) {
      opts.ForwardProxy = cfg.ProxyURL;
    } else {
      deps.stderr_write(fmt::format("invalid proxy URL {}: {}; using the environment's proxy\n",
                                    Quote(MaskURLPassword(cfg.ProxyURL)), u.error().Message()));
    }
  }
  return cachedhttp::ProxyFromOptionsAndEnv(opts);
}

std::string JoinURL(const std::string& base, const std::string& path) {
  // Dot segments of the request path are resolved as a browser would.
  std::vector<std::string_view> out;
  std::string_view p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      if (out.size() > 1) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '/';
    joined += out[i];
  }
  return base + joined;
}

}  // namespace

std::string selectHeaderContentType(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  for (const auto& t : types) {
    if (strcasecmp(t.c_str(), "application/json") == 0) return "application/json";
  }
  return types[0];
}

std::string selectHeaderAccept(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  for (const auto& t : types) {
    if (strcasecmp(t.c_str(), "application/json") == 0) return "application/json";
  }
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) out += (i ? "," : "") + types[i];
  return out;
}

std::string StatusLine(int code) {
  static const std::map<int, std::string_view> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {423, "Locked"}, {425, "Too Early"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
  };
  auto it = kReasons.find(code);
  return it == kReasons.end() ? fmt::format("{} status code {}", code, code) : fmt::format("{} {}", code, it->second);
}

std::string EncodeQuery(const QueryParams& q) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += escape(key) + "=" + escape(v);
    }
  }
  return out;
}

std::string PathSegment(std::string_view s) { return cachedhttp::PathSegment(s); }

void parameterAddToQuery(QueryParams& q, const std::string& key, const std::string& v) { q[key].push_back(v); }
void parameterAddToQuery(QueryParams& q, const std::string& key, int32_t v) { q[key].push_back(std::to_string(v)); }
void parameterAddToQuery(QueryParams& q, const std::string& key, bool v) { q[key].push_back(v ? "true" : "false"); }

APIClient::APIClient(Configuration cfg, ClientDeps deps) : cfg_(std::move(cfg)), deps_(std::move(deps)) {
  if (!deps_.stderr_write) deps_.stderr_write = &WriteStderr;
  if (cfg_.RoundTripper) {
    transport_ = cfg_.RoundTripper;
  } else {
    cachedhttp::TransportConfig tc;
    tc.proxy = ProxyFor(cfg_, deps_);
    tc.tunnel_user_agent = cfg_.UserAgent;
    tc.insecure_skip_verify = cfg_.TLSInsecureSkipVerify;
    if (cfg_.TLSRootCAs) tc.ca_pem = cfg_.TLSRootCAs->PEM();
    tc.cookies = true;
    tc.max_redirects = kMaxRedirects;
    tc.http2 = true;
    transport_ = cachedhttp::NewCurlTransport(std::move(tc));
  }
  http_ = std::make_unique<cachedhttp::Client>(transport_, cfg_.RequestTimeout);
  base_url_ = cfg_.Host;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  tokens_ = std::make_unique<authTokenCache>(cfg_, deps_);
  services_ = std::make_unique<ServiceHandles>(this);
  AttributesAPI = &services_->attributes;
  ClientsAPI = &services_->clients;
  GatewaysAPI = &services_->gateways;
  GroupsAPI = &services_->groups;
  ProjectsAPI = &services_->projects;
  ResourceGroupsAPI = &services_->resourceGroups;
  SecurityPolicyAPI = &services_->securityPolicy;
  ServersAPI = &services_->servers;
  ServiceUsersAPI = &services_->serviceUsers;
  TeamsAPI = &services_->teams;
  UsersAPI = &services_->users;
  SecretsAPI = &services_->secrets;
}

APIClient::~APIClient() = default;

Result<std::unique_ptr<APIClient>> NewAPIClient(const std::vector<ConfigOption>& options, ClientDeps deps) {
  KX_ASSIGN_OR_RETURN(Configuration cfg, newConfiguration(options, deps.env));
  return std::unique_ptr<APIClient>(new APIClient(std::move(cfg), std::move(deps)));
}

std::shared_ptr<cachedhttp::RoundTripper> APIClient::GetHTTPDefaultTransport() const { return http_->Transport(); }

void APIClient::SetRoundTripper(std::shared_ptr<cachedhttp::RoundTripper> rt) { cfg_.RoundTripper = std::move(rt); }

ApiResponse APIClient::callAPI(ApiCall call) {
  auto fail = [](const Error& cause) {
    return ApiResponse{std::nullopt, cause.Embed("error executing the API request: " + cause.Message())};
  };
  Context ctx = call.ctx;
  std::optional<cachedhttp::ScopedSpan> span;
  if (cfg_.EnableTelemetry && !call.trace_key.empty()) {
    span.emplace(ctx, std::string(call.trace_key));
    ctx = span->ctx();
  }
  const bool with_body = call.method == "POST" || call.method == "PUT" || call.method == "PATCH";
  std::string url = JoinURL(base_url_, call.path);
  const std::string print_url = MaskURLPassword(url);
  if (!call.query.empty()) url += "?" + EncodeQuery(call.query);
  cachedhttp::Header header;
  for (const auto& [k, v] : call.headers) header.Set(k, v);
  const int64_t max_retries = std::max<int64_t>(cfg_.RateLimit.MaxRetries, 0);

  std::optional<cachedhttp::Response> got;
  for (int64_t attempt = 1;; ++attempt) {
    // The per-attempt hook: authorization, the curl line, the User-Agent hook.
    if (cfg_.AuthorizationMode == kModeAPIKey) {
      auto token = tokens_->GetToken(ctx);
      if (!token) return fail(token.error());
      header.Set("Authorization", "Bearer " + *token);
    } else if (cfg_.AuthorizationMode == kModeBearerToken) {
      header.Set("Authorization", "Bearer " + cfg_.BearerToken);
    } else if (cfg_.AuthorizationMode == kModeOAuth2TokenSource) {
      auto token = cfg_.OAuth2TokenSource->Token();
      if (!token) return fail(token.error());
      header.Set("Authorization", token->TokenType + " " + token->AccessToken);
    } else {
      return fail(ErrAuthzModeInvalid);
    }
    if (cfg_.EnablePrintCurl) {
      std::string line = fmt::format("curl -X {} '{}'", call.method, print_url);
      for (const auto& [name, value] : header.All()) {
        bool auth = strcasecmp(name.c_str(), "Authorization") == 0;
        line += fmt::format(" -H '{}: {}'", name, auth ? cachedhttp::MaskAuthorization(value) : value);
      }
      line += " -d " + Quote(with_body && call.body_json ? cachedhttp::MaskSecrets(*call.body_json) : "null");
      deps_.stderr_write("cURL Command: " + line + "\n");
    }
    if (cfg_.UserAgentHook) header.Set("User-Agent", cfg_.UserAgentHook());

    cachedhttp::Request req;
    req.method = std::string(call.method);
    req.url = url;
    req.header = header;
    if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", cfg_.UserAgent);
    if (req.header.Get("User-Agent").empty()) req.header.Set("User-Agent", std::string(kFallbackUserAgent));
    if (req.header.Get("Accept").empty() && NamesJSON(req.header.Get("Content-Type"))) {
      req.header.Set("Accept", req.header.Get("Content-Type"));
    }
    if (with_body && call.body_json) req.body = *call.body_json;
    req.ctx = ctx;
    req.max_body = kMaxAnswerBody;
    // Collected for callers that look; nothing here reads them.
    if (cfg_.EnableHTTPTrace) req.timing = std::make_shared<cachedhttp::Timing>();
    header = req.header;  // a retry prints and sends what this attempt sent

    auto resp = http_->Do(req);
    if (!resp) {
      if (max_retries > 0) {
        deps_.stderr_write(fmt::format("{} [ERROR] {} {} request failed: {}, attempt {}\n",
                                       Stamp(deps_.clock->Now(), true), call.method, print_url,
                                       resp.error().Message(), attempt));
      }
      return fail(resp.error());
    }
    if (resp->StatusCode != 429 || attempt > max_retries) {
      got = std::move(*resp);
      break;
    }
    Duration wait;
    std::string retry_at = resp->header.Get("X-RateLimit-Retry-At");
    if (!retry_at.empty()) {
      int64_t at = 0;
      auto [p, ec] = std::from_chars(retry_at.data(), retry_at.data() + retry_at.size(), at);
      if (ec != std::errc() || p != retry_at.data() + retry_at.size()) {
        return fail(Error(fmt::format("parsing X-RateLimit-Retry-At {}: invalid syntax", Quote(retry_at))));
      }
      wait = std::chrono::seconds(at) - deps_.clock->Now().time_since_epoch() +
             std::chrono::milliseconds(100 + deps_.random->Uniform(2900));
    } else {
      wait = std::chrono::milliseconds(5000 + deps_.random->Uniform(5000));
    }
    deps_.stderr_write(fmt::format("{} Request was rate limited, waiting {} to retry again\n",
                                   Stamp(deps_.clock->Now(), false), FormatDuration(wait)));
    const Duration max_backoff = std::chrono::seconds(std::max<int64_t>(cfg_.RateLimit.MaxBackoff, 0));
    if (wait < Duration(0) || wait > max_backoff) wait = max_backoff;
    if (wait < kMinWait) wait = kMinWait;
    if (auto st = deps_.clock->Sleep(ctx, wait); !st) return fail(st.error());
  }

  HTTPResponse out;
  out.StatusCode = got->StatusCode;
  out.Status = StatusLine(got->StatusCode);
  out.RequestURL = url;
  out.Header = std::move(got->header);
  out.Body = std::move(got->body);
  if (out.StatusCode == 204) return ApiResponse{std::move(out), std::nullopt};

  if (out.StatusCode >= 400) {
    // An error page need not be JSON; the status decides, and whatever the
    // body held for the result is kept when it decodes.
    if (call.decode && !out.Body.empty()) (void)call.decode(out.Body);
    std::string line = out.Status;
    HTTPResponse reduced;
    reduced.StatusCode = out.StatusCode;
    reduced.Header = std::move(out.Header);
    reduced.Body = std::move(out.Body);
    return ApiResponse{std::move(reduced), Error(line).WithPayload(APIError{line})};
  }
  // A success without a result model may come with no body at all.
  if (!call.decode && out.Body.empty()) return ApiResponse{std::move(out), std::nullopt};
  Result<void> decoded = call.decode ? call.decode(out.Body)
                   : nlohmann::json::accept(out.Body)
                       ? Ok()
                       : Result<void>(Error("invalid character at the start of a JSON value"));
  if (!decoded) {
    return ApiResponse{std::nullopt, decoded.error().Embed("error unmarshalling the raw HTTP response body: " +
                                                           decoded.error().Message())};
  }
  return ApiResponse{std::move(out), std::nullopt};
}

}  // namespace kx::client::lmx
