/*
 * Implements HttpClient on libcurl, running each request through a multi handle that the code
 * polls itself, so it can stop when the context ends or when a response-header timeout passes. Do
 * sets up a fresh easy handle from the request and the options, and collects the body and headers
 * into a Transfer through OnBody and OnHeader. It then loops over perform and poll until the
 * transfer finishes or one of those stops fires. Headers are kept only from the last status line
 * onward. MetaClient and DefaultClient are process-wide instances built on first use.
 */
#include "utils/metadata/metaclient.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <mutex>

#include "base/errorf.h"

namespace kx::utils::metadata {

// The ordering ignores case, so "content-type" and "Content-Type" share one map key.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Only the listed codes have text; any other code gives an empty string.
std::string StatusText(int s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init runs once per process, when the first client is built and before any handle
  // is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  bool got_header = false;
  HttpResponse resp;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  // Returning the full size * n tells curl that every byte was taken; a smaller return would abort
  // the transfer.
  static_cast<Transfer*>(ud)->resp.body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  t->got_header = true;
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new response (after 100-continue or a redirect)
    // The reason is everything after the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
    // A status line with fewer than two spaces leaves the reason unchanged.
    size_t sp = line.find(' ');
    size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) t->resp.reason = std::string(line.substr(sp2 + 1));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // A repeated header name keeps only its last value. Lines without a colon, such as the blank
    // line that ends the headers, are skipped.
    t->resp.headers[std::string(line.substr(0, colon))] = std::string(v);
  }
  return size * n;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions o) : opts_(o) { GlobalInit(); }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    // A context that has already ended fails before any handle is made.
    KX_TRY(ctx.Check());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> m(curl_multi_init(), curl_multi_cleanup);
    if (!h || !m) return Error("curl: cannot create handle");
    CURL* c = h.get();
    Transfer t;
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Keeps curl from using signals for its timeouts, which matters when several threads use curl
    // at once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (!opts_.use_environment_proxy) {
      // An empty proxy and a "*" no-proxy list keep curl from taking proxies from the environment.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(opts_.connect_timeout).count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // curl does not copy POSTFIELDS, so req.body must stay alive and unchanged until the
      // transfer ends inside this call.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    // curl adds these on its own; the metadata services don't want them.
    hdrs = curl_slist_append(hdrs, "Expect:");
    if (req.method != "GET" && req.body.empty()) hdrs = curl_slist_append(hdrs, "Content-Type:");
    // curl keeps only the list pointer, so the guard must free the list after the transfer, at the
    // end of Do.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hguard(hdrs, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    // Our own loop over the multi interface: curl has no response-header
    // limit, and the context must end a transfer at once.
    curl_multi_add_handle(m.get(), c);
    auto start = std::chrono::steady_clock::now();
    CURLcode rc = CURLE_OK;
    bool header_timeout = false;
    for (;;) {
      int running = 0;
      curl_multi_perform(m.get(), &running);
      // running drops to zero once the transfer ends. Its result comes from the info queue, and is
      // taken as OK when no done message is there.
      if (running == 0) {
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(m.get(), &left);
        rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
        break;
      }
      if (ctx.Done()) break;
      if (opts_.response_header_timeout.count() > 0 && !t.got_header) {
        curl_off_t pre = 0;  // microseconds from start until the request went out
        // The header wait is counted from when the request went out, not from start, so connect
        // time is excluded; while pre is still 0 the check is skipped. Example: with pre at 150000
        // µs and a 2 s timeout, the loop gives up once 2.15 s have passed since start with no
        // header line.
        curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0 && std::chrono::steady_clock::now() - (start + std::chrono::microseconds(pre)) >=
                           opts_.response_header_timeout) {
          header_timeout = true;
          break;
        }
      }
      // Waits up to 20 ms for socket activity, so a cancel or timeout is noticed within about one
      // poll.
      curl_multi_poll(m.get(), nullptr, 0, 20, nullptr);
    }
    curl_multi_remove_handle(m.get(), c);
    // The context's error takes precedence over a header timeout and over curl's own result.
    if (ctx.Done()) return ctx.Err()->Wrap(fmt::format("{} \"{}\"", req.method, req.url));
    if (header_timeout) {
      return Errorf("{} \"{}\": timeout awaiting response headers", req.method, req.url);
    }
    if (rc != CURLE_OK) return Errorf("{} \"{}\": {}", req.method, req.url, curl_easy_strerror(rc));
    long status = 0;
    // The status is taken from the last response curl received.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }

 private:
  HttpClientOptions opts_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(HttpClientOptions opts) {
  return std::make_unique<CurlClient>(opts);
}

HttpClient& MetaClient() {
  // A function-local static: it is built on the first call and then kept for the life of the
  // process.
  static CurlClient c(HttpClientOptions{});
  return c;
}

HttpClient& DefaultClient() {
  // Uses the environment proxy and a 30 s connect timeout; a header timeout of 0 skips the header
  // check in Do.
  static CurlClient c(HttpClientOptions{true, std::chrono::seconds(30), Duration(0)});
  return c;
}

}  // namespace kx::utils::metadata
