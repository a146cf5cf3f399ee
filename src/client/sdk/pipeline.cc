// Every JSON operation goes through here: build, send once, interpret, and
// retry rate-limited requests when the caller asked for it.
#include <zlib.h>

#include <cstdlib>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/urlmask.h"
#include "cachedhttp/cachedhttp.h"
#include "cachedhttp/tracing.h"
#include "cachedhttp/url.h"
#include "client/sdk/backoff.h"
#include "client/sdk/errors.h"
#include "client/sdk/log.h"
#include "client/sdk/remote_client.h"

namespace kx::client::sdk {
namespace {

// Compresses the whole body in one deflate call with Z_FINISH; windowBits 16 + MAX_WBITS asks zlib
// for a gzip wrapper, matching the Content-Encoding: gzip header set later.
Result<std::string> Gzip(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: init failed");
  }
  std::string out;
  // deflateBound gives the worst-case size for this input, and the 32 spare bytes add headroom so
  // a single Z_FINISH call can finish; any result other than Z_STREAM_END is reported as an error.
  out.resize(deflateBound(&zs, uLong(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // deflateEnd runs before the result is checked so the stream's memory is released on both paths.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  // total_out trims the buffer to the bytes actually written.
  out.resize(zs.total_out);
  return out;
}

// What logs and error texts may show of an answer's body.
std::string Excerpt(const remoteRequest& req, const cachedhttp::Response& resp) {
  // Credential-bearing answers show only their size, e.g. "<57 bytes not shown: the answer carries
  // a credential>", so tokens never reach logs or error texts.
  if (req.secret_answer) return fmt::format("<{} bytes not shown: the answer carries a credential>", resp.body.size());
  std::string out = cachedhttp::BodyExcerpt(resp.body);
  if (resp.truncated) out += " (cut short)";
  return out;
}

}  // namespace

// Read once per process; any non-empty value of KXT_DEBUG_HTTP_REQUESTS turns on cURL printing and
// timing output, and later changes to the environment are not seen.
bool RequestDebugEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("KXT_DEBUG_HTTP_REQUESTS");
    return v && *v;
  }();
  return on;
}

const Error ErrRateLimitRetriesExceeded = Error::Sentinel(
    "your team has exceeded its API rate limit, and several retry attempts were also rate limited. Please try "
    "again later");

// The RemoteError rides along as the payload so callers can recover it with As<RemoteError>; the
// error text is only its server message.
Error MakeRemoteError(RemoteError e) {
  std::string msg = e.Message;
  return Error(msg).WithPayload(std::move(e));
}

// An empty Message picks the generic "Received malformed" wording; otherwise the decode failure
// leads the text, followed by status, method, URL and body excerpt.
Error MakeMalformedResponseError(MalformedResponseError e) {
  const std::string& body = e.Body;
  std::string text = e.Message.empty()
                         ? fmt::format("Received malformed {} error from {} to {}:\n{}\n", e.StatusCode, e.Method,
                                       e.URL, body)
                         : fmt::format("{}: on HTTP StatusCode {} from {} to {}:\n{}\n", e.Message, e.StatusCode,
                                       e.Method, e.URL, body);
  return Error(text).WithPayload(std::move(e));
}

// Only remote errors that know their URL gain the "METHOD URL: status N" prefix; every other error
// is returned unchanged.
Error WithRequestContext(const Error& err) {
  const RemoteError* re = err.As<RemoteError>();
  if (re == nullptr || re->URL.empty()) return err;
  return err.Wrap(fmt::format("{} {}: status {}", re->Method, re->URL, re->HTTPStatus));
}

// Yields the RemoteError only when err is that error itself, with no cause and nothing joined, so
// a rate-limit error that was wrapped with context is not treated as retryable.
const RemoteError* AsUnwrappedRemoteError(const Error& err) {
  if (err.Cause() != nullptr || !err.Joined().empty()) return nullptr;
  return err.As<RemoteError>();
}

// Parses an integer literal with an optional sign and a 0x, 0o or 0b prefix, or a leading 0 for
// octal, returning none on a bad digit, no digits, or a value outside int64.
std::optional<int64_t> parseIntLiteral(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string s = text;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string digits = s.substr(i);
  int base = 10;
  // Example: "0x1F" gives base 16 and digits "1F"; "017" gives base 8 and "17"; a lone "0" stays
  // decimal because the prefix check needs two characters.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = char(tolower(digits[1]));
    if (p == 'x') base = 16, digits = digits.substr(2);
    else if (p == 'o') base = 8, digits = digits.substr(2);
    else if (p == 'b') base = 2, digits = digits.substr(2);
    else base = 8, digits = digits.substr(1);
  }
  // Underscores are allowed between digits only with a base prefix.
  std::string clean;
  for (size_t k = 0; k < digits.size(); ++k) {
    // Example: "0x1_F" cleans to "1F" (31); a leading, trailing or doubled underscore is kept and
    // then fails the digit check below, and decimal text keeps every underscore.
    if (digits[k] == '_' && base != 10 && k > 0 && k + 1 < digits.size() && digits[k + 1] != '_') continue;
    clean += digits[k];
  }
  // A bare prefix such as "0x" leaves nothing to parse.
  if (clean.empty()) return std::nullopt;
  for (char c : clean) {
    // Letters map to 10 and up and anything else to 99, so every character must be a digit of the
    // chosen base; this also stops strtoull from accepting its own sign or leading whitespace.
    int v = isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : isalpha(static_cast<unsigned char>(c)) ? tolower(c) - 'a' + 10
                                                      : 99;
    if (v >= base) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long u = strtoull(clean.c_str(), &end, base);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  // The magnitude may reach INT64_MAX + 1 only when negative, so "-9223372036854775808" gives
  // INT64_MIN; negation is done in unsigned arithmetic before the cast.
  if (!neg && u > uint64_t(INT64_MAX)) return std::nullopt;
  if (neg && u > uint64_t(INT64_MAX) + 1) return std::nullopt;
  return neg ? int64_t(0 - u) : int64_t(u);
}

// Reads a whole number of seconds with an optional sign and decimal digits only; empty text means
// zero, and text such as "1.5" or "5s" is an invalid-syntax error.
Result<Duration> convertToDuration(const std::string& text) {
  if (text.empty()) return Duration(0);
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool ok = i < text.size();
  for (size_t k = i; k < text.size(); ++k) ok = ok && isdigit(static_cast<unsigned char>(text[k]));
  errno = 0;
  char* end = nullptr;
  long long v = ok ? strtoll(text.c_str(), &end, 10) : 0;
  if (!ok || errno == ERANGE) {
    return Error(fmt::format("parsing \"{}\" as a whole number: {}", text,
                             errno == ERANGE ? "value out of range" : "invalid syntax"));
  }
  // Far-off values saturate rather than overflow.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  // kMaxSeconds is INT64_MAX divided by one billion, the largest count whose billion-fold scaling
  // fits in int64; larger values clamp to Duration(INT64_MAX) or Duration(INT64_MIN).
  if (v > kMaxSeconds) return Duration(INT64_MAX);
  if (v < -kMaxSeconds) return Duration(INT64_MIN);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(v));
}

// Builds a request bound to this client: the body is gzipped when larger than
// GzipBodiesLargerThan, method and URL are validated, JSON headers are set, and the token source,
// if any, supplies the Authorization header; a failing token source fails the whole request.
Result<remoteRequest> remoteClient::newRemoteJSONRequest(const std::string& method, const std::string& url,
                                                         const std::optional<std::string>& body) {
  remoteRequest r;
  r.rc = this;
  r.req.method = method;
  r.req.url = url;
  bool gz = false;
  if (body) {
    if (body->size() > GzipBodiesLargerThan) {
      // Compression runs before validation, so a gzip failure is returned even when the URL is
      // also bad.
      KX_ASSIGN_OR_RETURN(r.req.body, Gzip(*body));
      gz = true;
    } else {
      r.req.body = *body;
    }
  }
  auto parsed = cachedhttp::ParseURL(url);
  // An empty method or one containing whitespace is rejected.
  bool bad_method = method.empty() || method.find_first_of(" \t\r\n") != std::string::npos;
  if (!parsed || bad_method) {
    // A bad method is reported in preference to a URL parse error when both occur.
    Error err = bad_method ? Error(fmt::format("invalid HTTP method \"{}\"", method)) : parsed.error();
    Log(LogLevel::kError, "failed to create request",
        {{"error", err.Message()}, {"method", method}, {"url", MaskURLPassword(url)}});
    return err;
  }
  if (gz) r.req.header.Set("Content-Encoding", "gzip");
  r.req.header.Set("Accept", "application/json");
  if (body) r.req.header.Set("Content-Type", "application/json; charset=utf-8");
  // The token is fetched for every request built, so a source that renews its token is asked each
  // time.
  if (auto ts = tokenSource()) {
    auto tok = ts->Token();
    if (!tok) {
      Log(LogLevel::kError, "failed to get token for request",
          {{"error", tok.error().Message()}, {"method", method}, {"url", MaskURLPassword(url)}});
      return tok.error();
    }
    // Example: a static source for "abc" yields "Authorization: Bearer abc".
    r.req.header.Set("Authorization", tok->TokenType + " " + tok->AccessToken);
  }
  return r;
}

Result<remoteRequest> remoteClient::relativeRequest(const std::string& method, const std::string& path,
                                                    const std::optional<std::string>& body) {
  // path is appended directly to url_, so it must bring its own leading separator.
  return newRemoteJSONRequest(method, url_ + path, body);
}

Result<remoteRequest> remoteClient::relativeTeamRequest(const std::string& method, const std::string& path,
                                                        const std::optional<std::string>& body) {
  if (team_name_.empty()) return Error("remoteClient: API misuse, teamName is required");
  return newRemoteJSONRequest(method, fmt::format("{}/teams/{}{}", url_, team_name_, path), body);
}

// Writes the equivalent cURL command to stderr; a failure to render it is returned for the caller
// to log.
Result<void> printcURL(const cachedhttp::Request& req) {
  KX_ASSIGN_OR_RETURN(std::string cmd, cachedhttp::CurlCommand(req));
  fmt::print(stderr, "cURL Command: {}\n", cmd);
  return Ok();
}

// Sends the request exactly once inside a client.request tracing span and returns the response
// whatever its status; only transport failures are errors here.
Result<cachedhttp::Response> remoteClient::doRaw(const Context& ctx, remoteRequest& request) {
  // Works on a copy so the timing and span context attached below stay out of the caller's
  // request, which retries send again.
  cachedhttp::Request req = request.req;
  const bool debug = RequestDebugEnabled();
  if (debug) req.timing = std::make_shared<cachedhttp::Timing>();
  cachedhttp::ScopedSpan span(ctx, "client.request");
  span.SetTag("span.kind", std::string("client"));
  span.SetTag("http.url", MaskURLPassword(req.url));
  span.SetTag("http.method", req.method);
  req.ctx = span.ctx();
  if (debug) {
    if (auto st = printcURL(req); !st) Log(LogLevel::kError, "Failed to print cURL." + st.error().Message());
  }
  // client_factory_ is called on every send.
  std::shared_ptr<const cachedhttp::Client> client = client_factory_();
  auto resp = client->Do(req);
  if (debug) {
    fmt::print(stderr, "==== http metrics ====\n{}\nRequest-Id: {}\n======================\n", req.timing->String(),
               resp ? resp->header.Get("Request-Id") : "");
  }
  if (!resp) {
    // When the context is done, its own error replaces the transport's, so callers such as
    // executeRequest can match kErrDeadlineExceeded.
    Error err = ctx.Done() ? *ctx.Err() : resp.error();
    Log(LogLevel::kError, "remote request failed",
        {{"err", err.Message()}, {"url", MaskURLPassword(req.url)}, {"method", req.method}});
    span.SetError(true);
    return err;
  }
  span.SetTag("http.status_code", static_cast<int64_t>(resp->StatusCode));
  if (std::string rid = resp->header.Get("Request-Id"); !rid.empty()) span.SetTag("http.request_id", rid);
  return resp;
}

// Turns a non-2xx answer into an error: a JSON object with a non-empty type becomes a RemoteError;
// non-JSON, a non-object, mistyped fields or a missing type become a MalformedResponseError
// carrying the excerpt.
Error remoteClient::errorResponse(const remoteRequest& request, const cachedhttp::Response& resp) {
  const cachedhttp::Request& req = request.req;
  const std::string data = Excerpt(request, resp);
  const std::string rid = resp.header.Get("Request-Id");
  auto j = ParseJSONOrDiscarded(resp.body);
  RemoteError re;
  std::string decode_err;
  if (j.is_discarded()) {
    // Not JSON at all: reported as a malformed answer without a message.
    Log(LogLevel::kDebug, "JSON Unmarshal error of error object",
        {{"data", data}, {"err", "invalid JSON"}, {"statusCode", std::to_string(resp.StatusCode)},
         {"url", MaskURLPassword(req.url)}, {"resp.RequestId", rid}});
    return MakeMalformedResponseError({"", resp.StatusCode, req.method, MaskURLPassword(req.url), data});
  } else if (!j.is_object()) {
    decode_err = "json: cannot decode a non-object into the error answer";
  } else {
    try {
      // Absent or null fields keep their defaults; a field of the wrong kind throws and is
      // reported as a decode error.
      if (auto it = j.find("type"); it != j.end() && !it->is_null()) re.Type = it->get<std::string>();
      if (auto it = j.find("code"); it != j.end() && !it->is_null()) re.Code = it->get<int64_t>();
      if (auto it = j.find("message"); it != j.end() && !it->is_null()) re.Message = it->get<std::string>();
    } catch (const std::exception& e) {
      decode_err = e.what();
    }
  }
  const std::string url = MaskURLPassword(req.url);
  if (!decode_err.empty()) {
    Log(LogLevel::kDebug, "JSON Unmarshal error of error object",
        {{"data", data}, {"err", decode_err}, {"statusCode", std::to_string(resp.StatusCode)},
         {"url", url}, {"resp.RequestId", rid}});
    return MakeMalformedResponseError({decode_err, resp.StatusCode, req.method, url, data});
  }
  // Example: status 429 with {"type":"too_many_requests","message":"slow down"} gives a
  // RemoteError with HTTPStatus 429, which executeRequest may retry.
  if (!re.Type.empty()) {
    re.HTTPStatus = resp.StatusCode;
    re.Method = req.method;
    re.URL = url;
    Log(LogLevel::kDebug, "remote error returned",
        {{"statusCode", std::to_string(resp.StatusCode)}, {"err", re.Message}, {"err.Type", re.Type},
         {"err.Code", std::to_string(re.Code)}, {"err.Message", re.Message}, {"url", url}, {"resp.RequestId", rid}});
    return MakeRemoteError(std::move(re));
  }
  // An object without a type, such as {"message":"x"}, is malformed even though it has a message.
  Log(LogLevel::kDebug, "error object malformed from api",
      {{"data", data}, {"err", ""}, {"statusCode", std::to_string(resp.StatusCode)}, {"url", url},
       {"resp.RequestId", rid}});
  return MakeMalformedResponseError({"", resp.StatusCode, req.method, url, data});
}

// Decodes a 2xx body; every failure, whether an empty body, invalid or too-deep JSON, a wrong
// shape, a decoder's error result or its exception, becomes one MalformedResponseError with the
// excerpt.
Result<void> remoteClient::parseJsonResponse(const remoteRequest& request, const cachedhttp::Response& resp,
                                       const std::function<Result<void>(const nlohmann::json&)>& decode,
                                       bool list_target) {
  const cachedhttp::Request& req = request.req;
  std::string err;
  auto parsed = ParseJSON(resp.body);
  nlohmann::json j;
  if (!parsed) {
    if (resp.body.empty()) {
      err = "unexpected end of JSON input";
    } else {
      // Depth errors keep their own text so the limit shows; other parse errors become "invalid
      // JSON".
      err = parsed.error().Is(kErrJSONTooDeep) ? parsed.error().Message() : "invalid JSON";
    }
  } else {
    j = std::move(*parsed);
    // Only bodies not starting with '[' are unwrapped. Example: {"list":[1,2]} decodes as [1,2],
    // and an object without "list" decodes as null.
    if (list_target && !resp.body.empty() && resp.body[0] != '[') {
      // {"list": [...]} fills a list like the bare array.
      if (j.is_null()) {
        // null decodes as an empty container
      } else if (!j.is_object()) {
        err = "json: cannot decode a non-list into the list answer";
      } else {
        auto it = j.find("list");
        j = it == j.end() ? nlohmann::json() : *it;
      }
    }
    if (err.empty()) {
      try {
        // When the call supplied raw_decode, it reads the raw body and decode is not run;
        // exceptions from either are caught.
        auto st = request.raw_decode ? request.raw_decode(resp.body) : decode(j);
        if (!st) err = st.error().Message();
      } catch (const std::exception& e) {
        err = e.what();
      }
    }
  }
  if (err.empty()) return Ok();
  const std::string url = MaskURLPassword(req.url);
  const std::string data = Excerpt(request, resp);
  Log(LogLevel::kDebug, "JSON Unmarshal error",
      {{"data", data}, {"err", err}, {"url", url}, {"resp.RequestId", resp.header.Get("Request-Id")}});
  return MakeMalformedResponseError({err, resp.StatusCode, req.method, url, data});
}

// One attempt: transport failures return no response; non-2xx answers return the response with the
// error from errorResponse; 2xx answers are decoded only when decode is non-null.
doResult remoteClient::do_(const Context& ctx, remoteRequest& request,
                           const std::function<Result<void>(const nlohmann::json&)>* decode, bool list_target) {
  auto resp = doRaw(ctx, request);
  if (!resp) return {std::nullopt, resp.error()};
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    Error e = errorResponse(request, *resp);
    // The response is kept alongside the error so the retry logic can read its rate-limit headers.
    return {std::move(*resp), e};
  }
  if (decode) {
    auto st = parseJsonResponse(request, *resp, *decode, list_target);
    return {std::move(*resp), st};
  }
  return {std::move(*resp), Ok()};
}

// Retryable only for a bare too_many_requests RemoteError; a missing X-RateLimit-Remaining allows
// the retry, while a value that does not parse or is negative refuses it. Example: "0" retries,
// "-1" and "abc" do not.
bool remoteClient::isRetryableRateLimitError(const cachedhttp::Response* resp, const Error& err) {
  const RemoteError* re = AsUnwrappedRemoteError(err);
  if (!re || re->Type != "too_many_requests") return false;
  std::string remaining = resp ? resp->header.Get("X-RateLimit-Remaining") : "";
  if (remaining.empty()) return true;
  auto v = parseIntLiteral(remaining);
  return v && *v >= 0;
}

// Waits until the epoch second in X-RateLimit-Retry-At plus random jitter bounded by
// retryJitterMillis; a missing or unparsable header gives -1. Example: header 1000 with the clock
// at 998 s gives 2 s plus jitter.
Duration remoteClient::calculateWaitFromResponse(const cachedhttp::Response* resp) {
  std::string at = resp ? resp->header.Get("X-RateLimit-Retry-At") : "";
  auto v = at.empty() ? std::nullopt : parseIntLiteral(at);
  if (!v) return Duration(-1);
  SystemTime when{std::chrono::seconds(*v)};
  auto jitter = std::chrono::milliseconds(GlobalRand().Uniform(uint64_t(retryJitterMillis)));
  return std::chrono::duration_cast<Duration>(when - clock_.Now()) + jitter;
}

// Without a back-off only the server hint is used; with one, the longer of the two wins, so a -1
// hint never shortens the back-off's delay.
Duration remoteClient::calculateRetryWaitTime(const cachedhttp::Response* resp, RetryBackOff* backoff) {
  Duration from_resp = calculateWaitFromResponse(resp);
  if (!backoff) return from_resp;
  Duration next = backoff->NextBackOff();
  return std::max(next, from_resp);
}

// Runs with retries and non-list decoding and hands back only the response headers.
Result<cachedhttp::Header> remoteClient::executeRequestWithContextReturningHeaders(
    const Context& ctx, remoteRequest& request, const std::function<Result<void>(const nlohmann::json&)>* decode) {
  doResult r = executeRequest(ctx, request, decode, false);
  if (!r.status) return r.status.error();
  return r.resp->header;
}

// Repeats do_ while the failure is a retryable rate limit, the context carries a back-off and the
// computed wait is positive, sleeping on clock_ between attempts; every other outcome is returned
// at once.
doResult remoteClient::executeRequest(const Context& ctx, remoteRequest& request, const Decoder* decode,
                                      bool list_target) {
  RetryBackOff* backoff = BackOffFromContext(ctx);
  for (;;) {
    doResult r = do_(ctx, request, decode, list_target);
    if (r.status) return r;
    const Error err = r.status.error();
    const cachedhttp::Response* resp = r.resp ? &*r.resp : nullptr;
    if (isRetryableRateLimitError(resp, err)) {
      if (!backoff) return r;
      Duration wait = calculateRetryWaitTime(resp, backoff);
      // A wait of zero or less ends retrying and returns the last rate-limit error as it stands.
      if (wait <= Duration(0)) return r;
      Log(LogLevel::kWarning, "Received ratelimit response, waiting on retry",
          {{"url", MaskURLPassword(request.req.url)}, {"waitDuration", cachedhttp::DurationText(wait)}});
      auto slept = clock_.Sleep(ctx, wait);
      if (slept) continue;
      // A deadline hit while sleeping is reported as ErrRateLimitRetriesExceeded rather than a
      // bare deadline error; other sleep failures pass through unchanged.
      if (slept.error().Is(kErrDeadlineExceeded)) {
        Log(LogLevel::kWarning, "Exceeded maximum retry period", {{"url", MaskURLPassword(request.req.url)}});
        return {std::move(r.resp), ErrRateLimitRetriesExceeded};
      }
      return {std::move(r.resp), slept.error()};
    }
    // With a back-off in force, an attempt that ends on the deadline is also reported as exhausted
    // retries, even when no retry happened.
    if (backoff && err.SameAs(kErrDeadlineExceeded)) return {std::move(r.resp), ErrRateLimitRetriesExceeded};
    return r;
  }
}

// Builds the request from a Call (absolute URL, team-scoped or client-relative path), applies its
// per-call settings, sends it once or with rate-limit retries, and copies status code and headers
// out whenever a response arrived, even on error.
CallResult remoteClient::send(const Context& ctx, const Call& call, const Decoder* decode) {
  CallResult out;
  auto built = call.absolute ? newRemoteJSONRequest(call.method, call.path, call.body)
               : call.team   ? relativeTeamRequest(call.method, call.path, call.body)
                             : relativeRequest(call.method, call.path, call.body);
  if (!built) {
    out.status = built.error();
    return out;
  }
  remoteRequest& req = *built;
  // The URL is recorded before sending so a caller can report it even when the send fails.
  out.url = req.req.url;
  req.secret_answer = call.secret_answer;
  if (!call.accept.empty()) req.req.header.Set("Accept", call.accept);
  req.req.body_sink = call.sink;
  req.raw_decode = call.raw_decode;
  // A non-null decoder is what leads do_ into parseJsonResponse, where raw_decode takes its place;
  // this no-op one fills that role when the caller passed none.
  static const Decoder kNoDecoder = [](const nlohmann::json&) { return Ok(); };
  if (call.raw_decode && !decode) decode = &kNoDecoder;
  doResult r = call.retry ? executeRequest(ctx, req, decode, call.list_target)
                          : do_(ctx, req, decode, call.list_target);
  if (r.resp) {
    out.code = r.resp->StatusCode;
    out.header = std::move(r.resp->header);
  }
  if (!r.status) out.status = r.status.error();
  return out;
}



// Parses only the first Link header value as comma-separated entries of the form <url>;
// rel="name", keeping next, prev, first and last. Entries without a parameter, without angle
// brackets or with an unparsable URL are skipped, and a later entry with the same rel overwrites
// an earlier one.
pages pageValues(const cachedhttp::Response& resp) {
  pages p;
  std::vector<std::string> links = resp.header.Values("Link");
  if (links.empty()) return p;
  std::string_view link = links[0];
  auto trim = [](std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  size_t start = 0;
  while (start <= link.size()) {
    size_t comma = link.find(',', start);
    std::string_view part = trim(link.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Moving start past the end after the last piece ends the loop, yet still processes a trailing
    // empty piece, such as one after a final comma.
    start = comma == std::string_view::npos ? link.size() + 1 : comma + 1;
    std::vector<std::string_view> segs;
    size_t s = 0;
    while (s <= part.size()) {
      size_t semi = part.find(';', s);
      segs.push_back(part.substr(s, semi == std::string_view::npos ? std::string_view::npos : semi - s));
      s = semi == std::string_view::npos ? part.size() + 1 : semi + 1;
    }
    if (segs.size() < 2) continue;
    std::string_view u = segs[0];
    if (u.size() < 2 || u.front() != '<' || u.back() != '>') continue;
    std::string url(u.substr(1, u.size() - 2));
    if (!cachedhttp::ParseURL(url)) continue;
    for (size_t i = 1; i < segs.size(); ++i) {
      std::string_view rel = trim(segs[i]);
      // rel must match exactly, quotes included, so rel=next or rel="next prev" are ignored.
      if (rel == "rel=\"next\"") p.NextPage = url;
      else if (rel == "rel=\"prev\"") p.PrevPage = url;
      else if (rel == "rel=\"first\"") p.FirstPage = url;
      else if (rel == "rel=\"last\"") p.LastPage = url;
    }
  }
  return p;
}

// Returns whether the answer may be cached and for how many seconds: no header means cacheable for
// 300, and a header without max-age gives cacheable with 0. Example: "public, max-age=60" gives
// {true, 60}; "max-age=abc" gives {false, 0}.
std::pair<bool, int64_t> parseCacheControl(const cachedhttp::Header& header) {
  if (!header.Has("Cache-Control")) return {true, 300};
  std::string cc = header.Get("Cache-Control");
  int64_t max_age = 0;
  size_t start = 0;
  while (start <= cc.size()) {
    size_t comma = cc.find(',', start);
    std::string d = cc.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? cc.size() + 1 : comma + 1;
    while (!d.empty() && isspace(static_cast<unsigned char>(d.front()))) d.erase(0, 1);
    while (!d.empty() && isspace(static_cast<unsigned char>(d.back()))) d.pop_back();
    // no-store returns at once with any max-age read before it, e.g. "max-age=60, no-store" gives
    // {false, 60}.
    if (d == "no-store") return {false, max_age};
    // A max-age without '=' is skipped, signs are allowed so max-age=-5 yields -5, and a later
    // max-age overrides an earlier one.
    if (d.starts_with("max-age")) {
      auto eq = d.find('=');
      if (eq == std::string::npos) continue;
      std::string v = d.substr(eq + 1);
      bool ok = !v.empty();
      size_t i = (ok && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
      ok = ok && i < v.size();
      for (size_t k = i; ok && k < v.size(); ++k) ok = isdigit(static_cast<unsigned char>(v[k]));
      if (!ok) return {false, 0};
      errno = 0;
      long long n = strtoll(v.c_str(), nullptr, 10);
      if (errno == ERANGE) return {false, 0};
      max_age = n;
    }
  }
  return {true, max_age};
}

}  // namespace kx::client::sdk
