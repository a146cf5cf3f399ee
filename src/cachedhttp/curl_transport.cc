#include "cachedhttp/curl_transport.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <array>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/urlmask.h"
#include "cachedhttp/url.h"

namespace kx::cachedhttp {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  Response resp;
  CURL* handle = nullptr;
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  bool status_known = false;
  bool too_large = false;
  std::optional<Error> sink_error;
  bool handshake_timed_out = false;
  bool request_started = false;  // set once the connection (and TLS) is ready
  Duration handshake_timeout{0};  // the TLS handshake's own bound after the TCP connect
  std::chrono::steady_clock::time_point tls_started_at{};
  uint64_t upload_offset = 0;  // of a file body
  std::optional<Error> upload_error;
};

size_t OnUpload(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const FileBody& f = *ex->req->body_file;
  if (ex->ctx->Done()) return CURL_READFUNC_ABORT;
  const size_t want = std::min<uint64_t>(size * n, f.size - std::min(f.size, ex->upload_offset));
  if (want == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(f.fd, buf, want, static_cast<off_t>(ex->upload_offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ex->upload_error = ErrnoError("read request body", errno);
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    ex->upload_error = Error("read request body: the file ended early");
    return CURL_READFUNC_ABORT;
  }
  ex->upload_offset += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// Rewinds for a resend (a redirect or an authentication round).
int OnUploadSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  ex->upload_offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}


// Returning less than `len` ends the transfer with CURLE_WRITE_ERROR; the
// exchange records why.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->ctx->Done()) return 0;
  if (!ex->status_known) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    ex->resp.StatusCode = int(status);
    ex->status_known = true;
  }
  const bool success = ex->resp.StatusCode >= 200 && ex->resp.StatusCode <= 299;
  std::string_view chunk(data, len);
  if (success && ex->req->body_sink) {
    if (auto st = ex->req->body_sink(ex->resp, chunk); !st) {
      ex->sink_error = st.error();
      return 0;
    }
    return len;
  }
  std::string& body = ex->resp.body;
  if (!success) {
    // Only the head of an error page is of use; the rest is not read.
    if (body.size() + len > kMaxErrorBody) {
      body.append(chunk.substr(0, kMaxErrorBody - body.size()));
      ex->resp.truncated = true;
      return 0;
    }
  } else if (body.size() + len > ex->req->max_body) {
    ex->too_large = true;
    return 0;
  }
  body.append(chunk);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->resp.header = Header();  // a new answer (after 100 Continue, say) starts afresh
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->resp.header.Add(name, std::string(value));
  return size * n;
}

int OnPrereq(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->request_started = true;
  return CURL_PREREQFUNC_OK;
}

// Called as the TLS handshake of a new connection begins.
CURLcode OnSSLContext(CURL*, void*, void* user) {
  static_cast<Exchange*>(user)->tls_started_at = std::chrono::steady_clock::now();
  return CURLE_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->ctx->Done()) return 1;
  if (!ex->request_started && ex->tls_started_at != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - ex->tls_started_at > ex->handshake_timeout) {
    ex->handshake_timed_out = true;
    return 1;
  }
  return 0;
}

Duration Micros(CURL* h, CURLINFO what) {
  curl_off_t v = 0;
  curl_easy_getinfo(h, what, &v);
  return std::chrono::microseconds(v);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

class curlTransport final : public RoundTripper {
 public:
  explicit curlTransport(TransportConfig config) : config_(std::move(config)) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlTransport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (config_.cookies) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~curlTransport() override { curl_share_cleanup(share_); }

  Result<Response> RoundTrip(Request& req) override;

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<curlTransport*>(user)->locks_[size_t(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<curlTransport*>(user)->locks_[size_t(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 16;
  TransportConfig config_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// Connection reuse, time-outs and redirects: the same for every request.
void SetConnectionOptions(CURL* h, CURLSH* share, char* errbuf, const std::string& url,
                          const TransportConfig& config) {
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(config.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, config.max_redirects > 0 ? 1L : 0L);
  if (config.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(config.max_redirects));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (config.cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
}

// The proxy is ours to choose: an empty text keeps libcurl off the
// environment. The returned list must outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> SetProxy(CURL* h, const std::optional<std::string>& proxy,
                                                   const TransportConfig& config) {
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  std::unique_ptr<curl_slist, SlistDeleter> proxy_headers;
  if (proxy) {
    std::string ua = "User-Agent: " + config.tunnel_user_agent;
    proxy_headers.reset(curl_slist_append(nullptr, ua.c_str()));
    curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxy_headers.get());
    curl_easy_setopt(h, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  return proxy_headers;
}

// `blob` must outlive the transfer.
void SetTrust(CURL* h, const TransportConfig& config, curl_blob& blob) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, config.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, config.insecure_skip_verify ? 0L : 2L);
  if (config.ca_pem) {
    blob.data = const_cast<char*>(config.ca_pem->data());
    blob.len = config.ca_pem->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    // The platform's store, with the conventional overrides.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  }
}

void SetMethodAndBody(CURL* h, const Request& req, Exchange& ex) {
  const bool has_body = req.body.has_value() || req.body_file.has_value();
  if (req.body_file) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnUploadSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body_file->size));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(has_body ? req.body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, has_body ? req.body->data() : "");
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// Sends only the fields the request carries: no defaults of libcurl's own.
// The returned list must outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> SetHeaders(CURL* h, const Request& req) {
  curl_slist* hl = nullptr;
  for (const auto& [name, value] : req.header.All()) {
    hl = curl_slist_append(hl, (name + ": " + value).c_str());
  }
  for (const char* name : {"Accept", "Content-Type", "Expect", "User-Agent"}) {
    if (!req.header.Has(name)) hl = curl_slist_append(hl, (std::string(name) + ":").c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(hl);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

void SetCallbacks(CURL* h, Exchange& ex) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
}

void RecordTiming(CURL* h, Timing& t) {
  t.NameLookup = Micros(h, CURLINFO_NAMELOOKUP_TIME_T);
  t.Connect = Micros(h, CURLINFO_CONNECT_TIME_T);
  Duration app = Micros(h, CURLINFO_APPCONNECT_TIME_T);
  t.Pretransfer = Micros(h, CURLINFO_PRETRANSFER_TIME_T);
  t.StartTransfer = Micros(h, CURLINFO_STARTTRANSFER_TIME_T);
  t.Total = Micros(h, CURLINFO_TOTAL_TIME_T);
  t.DNSLookup = t.NameLookup;
  t.TCPConnection = t.Connect > t.NameLookup ? t.Connect - t.NameLookup : Duration(0);
  t.TLSHandshake = app > t.Connect ? app - t.Connect : Duration(0);
  t.ServerProcessing = t.StartTransfer > t.Pretransfer ? t.StartTransfer - t.Pretransfer : Duration(0);
  t.ContentTransfer = t.Total > t.StartTransfer ? t.Total - t.StartTransfer : Duration(0);
}

// The error of a failed transfer, most specific cause first.
Error TransferError(CURLcode rc, const Request& req, const Exchange& ex, const char* errbuf) {
  if (auto err = req.ctx.Err()) return *err;
  if (ex.sink_error) return ex.sink_error->Wrap(fmt::format("{} {}", req.method, MaskURLPassword(req.url)));
  if (ex.upload_error) return ex.upload_error->Wrap(fmt::format("{} {}", req.method, MaskURLPassword(req.url)));
  if (ex.too_large) {
    return kErrBodyTooLarge.Wrap(fmt::format("{} {}: status {}: limit {}", req.method, MaskURLPassword(req.url),
                                             ex.resp.StatusCode, SizeText(req.max_body)));
  }
  // libcurl's own timer for the context's deadline may fire a moment early.
  if (rc == CURLE_OPERATION_TIMEDOUT && req.ctx.Deadline() &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= *req.ctx.Deadline()) {
    return kErrDeadlineExceeded;
  }
  if (ex.handshake_timed_out) {
    return Error(fmt::format("{} {}: TLS handshake timeout", req.method, MaskURLPassword(req.url)));
  }
  // libcurl's text may name the proxy it was given.
  std::string what = MaskURLPasswords(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  return Error(fmt::format("{} {}: {}", req.method, MaskURLPassword(req.url), what));
}

Result<Response> curlTransport::RoundTrip(Request& req) {
  if (auto err = req.ctx.Err()) return *err;
  std::optional<std::string> proxy;
  if (config_.proxy) {
    KX_ASSIGN_OR_RETURN(proxy, config_.proxy(req));
  }

  std::unique_ptr<CURL, EasyDeleter> hp(curl_easy_init());
  if (!hp) return Error("curl: cannot make a handle");
  CURL* h = hp.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  KX_TRY(CheckHeader(req.header));
  Exchange ex;
  ex.handle = h;
  ex.ctx = &req.ctx;
  ex.req = &req;
  ex.handshake_timeout = config_.tls_handshake_timeout;

  SetConnectionOptions(h, share_, errbuf, req.url, config_);
  std::unique_ptr<curl_slist, SlistDeleter> proxy_headers = SetProxy(h, proxy, config_);
  curl_blob blob{};
  SetTrust(h, config_, blob);
  SetMethodAndBody(h, req, ex);
  std::unique_ptr<curl_slist, SlistDeleter> headers = SetHeaders(h, req);
  SetCallbacks(h, ex);
  if (auto dl = req.ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kErrDeadlineExceeded;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left.count()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (req.timing) RecordTiming(h, *req.timing);
  if (rc == CURLE_WRITE_ERROR && ex.resp.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) return TransferError(rc, req, ex, errbuf);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.StatusCode = int(status);
  return std::move(ex.resp);
}

}  // namespace

std::shared_ptr<RoundTripper> NewCurlTransport(TransportConfig config) {
  return std::make_shared<curlTransport>(std::move(config));
}

}  // namespace kx::cachedhttp
