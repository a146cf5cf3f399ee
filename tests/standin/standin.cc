/*
 * Runs an HTTPS test server that plays the platform API from a JSON scenario, so tests can drive a
 * client against it. New parses the scenario, Start binds a TLS listener and serves on its own
 * thread, and Stop ends it; the destructor also calls Stop. Handle routes each request past rate
 * limits, canned answers and faults to HandleAPI, which covers enrollment, bearer tokens signed
 * with a per-instance key, sync documents with patches, access checks and certificates. Tests
 * change behaviour at run time through the public setters or the token-guarded /_admin/ endpoints.
 * Scenario, grants, faults, answers, enrollments and the request log all live behind mu_.
 */
#include "standin.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>

#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"
#include "patchgen.h"

namespace kx::standin {
using json = nlohmann::json;

// Writes the JSON error shape used by every failure reply here; the code field repeats the HTTP
// status.
void ErrorBody(httplib::Response& res, int status, const std::string& type, const std::string& message) {
  res.status = status;
  res.set_content(json{{"type", type}, {"code", status}, {"message", message}}.dump(), "application/json");
}

namespace {

using ojson = nlohmann::ordered_json;

// Returns the raw MAC bytes, not hex or base64; with SHA-256, n comes back as 32.
std::string HmacSHA256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Only a JSON integer counts, so a float such as 1.5 or a string "60" yields def.
int64_t Int(const json& j, const char* key, int64_t def) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}

// The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// SHA3-512 gives 64 bytes, which raw URL base64 turns into 86 characters with no padding;
// DocumentHash reaches the same value for fault bodies by hashing them in pieces.
std::string SyncHash(std::string_view data) {
  unsigned char md[64];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha3_512(), nullptr);
  return Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

// The HMAC key and the admin token are fresh random values per instance, so tokens from one
// instance never verify on another, and the admin token is 32 hex characters.
StandIn::StandIn(TestPKI pki, Clock& clock) : pki_(std::move(pki)), clock_(clock) {
  token_key_ = CryptoRand().Bytes(32);
  admin_token_ = HexEncode(CryptoRand().Bytes(16));
}

StandIn::~StandIn() { Stop(); }

// The constructor is private to this factory; a scenario that fails to load returns the error and
// the half-built instance is destroyed.
Result<std::unique_ptr<StandIn>> StandIn::New(const std::string& scenario_json, TestPKI pki, Clock& clock) {
  std::unique_ptr<StandIn> s(new StandIn(std::move(pki), clock));
  KX_TRY(s->ReplaceScenario(scenario_json));
  return s;
}

// Parsing with exceptions off yields a discarded value on bad JSON, which is caught here together
// with a top-level array or scalar.
Result<void> StandIn::ReplaceScenario(const std::string& scenario_json) {
  json j = json::parse(scenario_json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Error("scenario: not a JSON object");
  return Load(j);
}

// Accepts one answer object or an array of them. Defaults: GET, status 200, times 0, which Answer
// reads as never expiring. A body that is not a string is stored as its JSON text, and non-string
// header values or paths throw, which callers turn into errors.
Result<std::vector<CannedAnswer>> ParseAnswers(const json& j) {
  std::vector<CannedAnswer> out;
  for (const auto& a : j.is_array() ? j : json::array({j})) {
    if (!a.is_object() || !a.contains("path")) return Error("canned answer needs a path");
    CannedAnswer c;
    c.method = a.value("method", "GET");
    c.path = a["path"].get<std::string>();
    if (a.contains("query")) c.query = a["query"].get<std::string>();
    c.status = a.value("status", 200);
    json headers = a.value("headers", json::object());
    for (auto& [k, v] : headers.items()) c.headers[k] = v.get<std::string>();
    if (auto b = a.find("body"); b != a.end()) c.body = b->is_string() ? b->get<std::string>() : b->dump();
    c.times = a.value("times", 0);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// body_bytes of -1 means the fault has no sized body; a wrongly typed field throws inside nlohmann
// and comes back as a "fault:" error.
Result<Fault> ParseFault(const json& j) {
  if (!j.is_object()) return Error("fault: not an object");
  Fault f;
  try {
    f.append = j.value("append", "");
    if (j.contains("token")) f.token = j.at("token").get<std::string>();
    f.body_bytes = j.value("body_bytes", int64_t(-1));
    f.status = j.value("status", 200);
    f.document = j.value("document", false);
    f.endless = j.value("endless", false);
    f.hang = j.value("hang", false);
    f.next_origin = j.value("next_origin", "");
    f.endless_pages = j.value("endless_pages", false);
    f.deep = j.value("deep", 0);
  } catch (const std::exception& e) {
    return Error(std::string("fault: ") + e.what());
  }
  return f;
}

// The filler of a fault body: a sync document `{"users":[], ...` padded with
// spaces to its size, or plain text.
constexpr std::string_view kDocHead = R"({"users":[],"groups":[],"trusts":[],"options":{},"entitlements":[])";

// Fills out with bytes [offset, offset+n) of a body of size body_bytes, position by position, so
// any chunking gives the same bytes. For a document of 100 bytes, bytes 0 to 65 are kDocHead, 66
// to 98 spaces and byte 99 the closing brace, which is valid JSON; otherwise every byte is 'x'.
void Filler(const Fault& f, size_t offset, size_t n, std::string& out) {
  out.assign(n, f.document ? ' ' : 'x');
  const size_t total = size_t(f.body_bytes);
  if (!f.document) return;
  for (size_t i = 0; i < n; ++i) {
    size_t at = offset + i;
    if (at < kDocHead.size()) out[i] = kDocHead[at];
    if (at + 1 == total) out[i] = '}';
  }
}

// Hashes the fault body in 1 MiB pieces instead of building it whole, so the hash equals SyncHash
// of the bytes PlayBody later streams.
std::string DocumentHash(const Fault& f) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha3_512(), nullptr);
  std::string chunk;
  for (size_t at = 0; at < size_t(f.body_bytes); at += chunk.size()) {
    Filler(f, at, std::min<size_t>(1 << 20, size_t(f.body_bytes) - at), chunk);
    EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
  }
  unsigned char md[64];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

}  // namespace

Result<void> StandIn::SetFault(const std::string& path, const json& fault) {
  KX_ASSIGN_OR_RETURN(Fault f, ParseFault(fault));
  // kDocHead is 66 bytes, so a document needs at least 67 to fit the closing brace.
  if (f.document && f.body_bytes < int64_t(kDocHead.size()) + 1) return Error("fault: a document needs body_bytes");
  // Hashing can be slow for large bodies, so it is done before mu_ is taken; a second fault for
  // the same path replaces the first.
  if (f.document) f.document_hash = DocumentHash(f);
  std::lock_guard<std::mutex> l(mu_);
  faults_[path] = std::move(f);
  return Ok();
}

void StandIn::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
}

// Returns a copy so the caller can use it after the lock is released.
std::optional<Fault> StandIn::FaultFor(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

// Returns false when the fault does not replace the body, which lets Handle apply append instead.
// A positive deep wins over endless, and endless over a sized body.
bool StandIn::PlayBody(const Fault& f, httplib::Response& res) {
  if (!f.endless && f.body_bytes < 0 && f.deep <= 0) return false;
  res.status = f.status;
  // The fault's body replaces the endpoint's own answer.
  res.body.clear();
  res.headers.erase("Content-Type");
  if (f.deep > 0) {
    // deep of 3 gives "[[[]]]", nesting arrays deep levels.
    res.set_content(std::string(size_t(f.deep), '[') + std::string(size_t(f.deep), ']'), "application/json");
    return true;
  }
  if (f.endless) {
    // Streams 64 KiB runs of 'x' until Stop sets stopping_ or the client goes away; returning
    // false ends the stream.
    res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
      std::string chunk(1 << 16, 'x');
      while (!stopping_ && sink.is_writable()) {
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      return false;
    });
    return true;
  }
  if (f.document) {
    // httplib keeps headers in a multimap and set_header adds, so the real header must be erased
    // or the reply would carry two hashes.
    res.headers.erase("Kestrix-Sync-Hash");  // the scenario's own document's hash
    res.set_header("Kestrix-Sync-Hash", f.document_hash);
  }
  // f is captured by value because the provider runs after Handle returns; each call yields at
  // most 64 KiB, and httplib asks again for the rest until body_bytes are sent.
  res.set_content_provider(size_t(f.body_bytes), f.document ? "application/json" : "text/html",
                           [this, f](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string chunk;
                             Filler(f, offset, std::min<size_t>(length, 1 << 16), chunk);
                             return !stopping_ && sink.write(chunk.data(), chunk.size());
                           });
  return true;
}

// Each fault is stored as soon as it parses, adding to faults already set. Answers and grants are
// built outside the lock and then replace the current ones, so a scenario without those keys
// clears them.
Result<void> StandIn::Load(const json& scenario) {
  if (auto it = scenario.find("faults"); it != scenario.end() && it->is_object()) {
    for (const auto& [path, fault] : it->items()) KX_TRY(SetFault(path, fault));
  }
  std::vector<CannedAnswer> answers;
  if (auto it = scenario.find("rest_answers"); it != scenario.end()) {
    try {
      KX_ASSIGN_OR_WRAP(answers, ParseAnswers(*it), "scenario");
    } catch (const std::exception& e) {
      return Error(std::string("scenario: rest_answers: ") + e.what());
    }
  }
  std::vector<Grant_> grants;
  if (auto it = scenario.find("grants"); it != scenario.end() && it->is_array()) {
    for (const auto& g : *it) {
      if (!g.is_object() || !g.contains("user") || !g.contains("server")) return Error("scenario: grant needs user and server");
      // A grant's admin flag defaults to false; a server of "*" matches every server in the grant
      // checks.
      grants.push_back({g["user"].get<std::string>(), g["server"].get<std::string>(), g.value("admin", false)});
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  // LoadSecrets runs with mu_ held, before the scenario is swapped in, and its error returns
  // before anything below is replaced.
  KX_TRY(LoadSecrets(scenario));
  scenario_ = scenario;
  grants_ = std::move(grants);
  answers_ = std::move(answers);
  return Ok();
}

std::string StandIn::BaseURL() const { return fmt::format("https://127.0.0.1:{}", port_); }

Result<int> StandIn::Start(const std::string& host, int port) {
  // httplib reads its certificate from files only.
  char tmpl[] = "/tmp/kx-standin-XXXXXX";
  // mkdtemp replaces the X characters in tmpl in place, giving a private directory for the PEM
  // files.
  if (!mkdtemp(tmpl)) return Error("stand-in: cannot make a temporary directory");
  std::string dir = tmpl;
  {
    std::ofstream(dir + "/cert.pem") << pki_.server_cert;
    std::ofstream(dir + "/key.pem") << pki_.server_key;
  }
  // The server reads both files in its constructor, so the directory can be removed right after.
  server_ = std::make_unique<httplib::SSLServer>((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  std::filesystem::remove_all(dir);
  if (!server_->is_valid()) return Error("stand-in: TLS setup failed");
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(1);  // so that Stop() does not wait on idle clients
  Route();
  // A port of 0 lets the system choose and returns it; a fixed port maps a failed bind to -1 so
  // the check below catches both cases.
  port_ = port == 0 ? server_->bind_to_any_port(host.c_str()) : (server_->bind_to_port(host.c_str(), port) ? port : -1);
  if (port_ <= 0) return Error(fmt::format("stand-in: cannot listen on {}:{}", host, port));
  // listen_after_bind blocks until stop, so it runs on its own thread, which Stop joins.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs would be lost; wait until it serves.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) return Error("stand-in: server loop did not start");
  return port_;
}

void StandIn::Stop() {
  // Set before stop() so the hang loop and the content providers see it and give back their
  // threads, which the server waits on.
  stopping_ = true;  // hanging handlers return, so the server can stop
  // Stop also works when Start never ran or failed, since it checks for a server and a joinable
  // thread.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void StandIn::Route() {
  // Uploads stream to disk instead of being held whole.
  server_->Post(R"(/v1/submit-(client|server|gateway)-diag)",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  // Adapts httplib's ContentReader to the sink-taking callback HandleDiagUpload
                  // expects, so the body arrives in pieces instead of in req.body.
                  HandleDiagUpload(req, res, [&](const std::function<bool(const char*, size_t)>& sink) {
                    return reader([&](const char* data, size_t len) { return sink(data, len); });
                  });
                });
  // Every other method and path goes to Handle, which does its own routing.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Delete(".*", h);
}

void StandIn::Handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest lr;
  lr.time = clock_.Now();
  lr.method = req.method;
  lr.path = req.path;
  lr.target = req.target;
  // The query is the raw text after the first '?', e.g. "a=1&b=2" for "/v1/x?a=1&b=2"; canned
  // answers match on this exact string.
  if (size_t q = req.target.find('?'); q != std::string::npos) lr.query = req.target.substr(q + 1);
  // Header names are lowercased so tests can look them up in one case.
  for (const auto& [k, v] : req.headers) lr.headers[Lower(k)] = v;
  lr.body = req.body;
  res.set_header("Date", FormatHTTPDate(clock_.Now()));
  res.set_header("Request-Id", fmt::format("req-{}", GlobalRand().Uint64() % 1000000));
  if (req.path.starts_with("/_admin/")) {
    // substr(7) keeps the leading slash, so "/_admin/grant" becomes "/grant"; admin calls also
    // skip rate limits and faults.
    HandleAdmin(req.path.substr(7), req, res);
    return;  // admin calls are not logged
  }
  {
    std::unique_lock<std::mutex> l(mu_);
    auto it = rate_limits_.find(req.path);
    // A limit answers the next count requests to its path with 429, then lets them through; with
    // count 2, the third request proceeds. The entry stays in the map with count 0.
    if (it != rate_limits_.end() && it->second.count > 0) {
      RateLimit& rl = it->second;
      --rl.count;
      // Retry-At is the clock's current second plus retry_after, e.g. 1000 + 2 gives 1002.
      int64_t at = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() + rl.retry_after;
      res.set_header("X-RateLimit-Retry-At", std::to_string(at));
      if (!rl.remaining.empty()) res.set_header("X-RateLimit-Remaining", rl.remaining);
      // mu_ is released before ErrorBody and before FaultFor, which takes mu_ itself.
      l.unlock();
      ErrorBody(res, 429, "too_many_requests", "rate limit exceeded, retry later");
    } else {
      l.unlock();
      std::optional<Fault> fault = FaultFor(req.path);
      // A canned answer wins over every fault and every built-in endpoint.
      if (Answer(req, lr.query, res)) {
        // a canned answer
      } else if (fault && fault->hang) {
        // Polls every 20 ms so Stop can end the wait early; otherwise it gives up after 10 minutes
        // and answers 503.
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ErrorBody(res, 503, "unavailable", "the stand-in stopped");
      } else if (HandleBrowserPage(req, res)) {
        // a page opened in the browser
      } else if (req.path.starts_with("/v1/")) {
        // Strips "/v1" so HandleAPI sees paths such as "/server_sync".
        HandleAPI(req.path.substr(3), req, res);
        // Faults are keyed by the full path with "/v1". A fault body replaces the endpoint's
        // reply; otherwise append text is added to the reply, keeping its content type.
        if (fault && !PlayBody(*fault, res) && !fault->append.empty()) {
          std::string type = res.get_header_value("Content-Type");
          res.set_content(res.body + fault->append, type.empty() ? "application/json" : type);
        }
      } else {
        ErrorBody(res, 404, "not_found", "no such endpoint");
      }
    }
  }
  lr.status = res.status == -1 ? 200 : res.status;  // -1: the default, 200
  Log(std::move(lr));
}

void StandIn::Log(LoggedRequest lr) {
  std::lock_guard<std::mutex> l(mu_);
  // The file is reopened in append mode for each entry, writing one JSON line; invalid UTF-8 in
  // bodies is replaced instead of throwing.
  if (!log_file_.empty()) std::ofstream(log_file_, std::ios::app) << ToJSON(lr).dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  log_.push_back(std::move(lr));
}

// Diagnostic uploads bypass Handle, so rate limits, canned answers and faults do not apply to
// them, and they log themselves.
void StandIn::HandleDiagUpload(const httplib::Request& req, httplib::Response& res,
                               const std::function<bool(const std::function<bool(const char*, size_t)>&)>& read) {
  LoggedRequest lr;
  lr.time = clock_.Now();
  lr.method = req.method;
  lr.path = req.path;
  lr.target = req.target;
  for (const auto& [k, v] : req.headers) lr.headers[Lower(k)] = v;
  std::string dir;
  json answer;
  int n;
  {
    std::lock_guard<std::mutex> l(mu_);
    dir = scenario_.value("diag_upload_dir", "");
    if (auto it = scenario_.find("diag_answer"); it != scenario_.end() && it->is_object()) answer = *it;
    // next_id_ is shared with enrollments, so support codes and enrollment ids draw from one
    // counter.
    n = next_id_++;
  }
  std::ofstream out;
  // kind keeps the rest of the path, e.g. "client-diag", giving files such as "7-client-diag.zip".
  std::string kind = req.path.substr(std::string("/v1/submit-").size());
  if (!dir.empty()) out.open(fmt::format("{}/{}-{}.zip", dir, n, kind), std::ios::binary);
  // Every piece is counted in upload_bytes even when no directory is set and nothing is written.
  read([&](const char* data, size_t len) {
    lr.upload_bytes += len;
    if (out.is_open()) out.write(data, static_cast<std::streamsize>(len));
    return true;
  });
  out.close();
  res.status = static_cast<int>(Int(answer, "status", 200));
  if (auto it = answer.find("body"); it != answer.end() && it->is_string()) {
    res.set_content(it->get<std::string>(), "text/plain");
  } else {
    // With no string body in diag_answer, the reply is a support code padded to six digits, e.g.
    // KX-000007 for id 7.
    res.set_content(json{{"support_code", fmt::format("KX-{:06d}", n)}}.dump(), "application/json");
  }
  lr.status = res.status;
  Log(std::move(lr));
}

// Builds an HS256 JWT signed with token_key_. The did claim ends in the server id, which
// Authenticate reads back. The lifetime defaults to 30 days (2592000 s) past the clock's now, and
// jti adds 8 random bytes so two tokens issued in the same second differ.
std::string StandIn::IssueToken(const std::string& server_id) {
  std::string team;
  int64_t lifetime;
  {
    std::lock_guard<std::mutex> l(mu_);
    team = scenario_.value("team", "team");
    lifetime = Int(scenario_, "token_lifetime_seconds", 30 * 86400);
  }
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() + lifetime;
  json claims{{"did", fmt::format("kx:{}:server:{}", team, server_id)}, {"exp", exp}, {"team", team},
              {"jti", HexEncode(CryptoRand().Bytes(8))}};
  std::string head = Base64RawURLEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = Base64RawURLEncode(claims.dump());
  std::string sig = Base64RawURLEncode(HmacSHA256(token_key_, head + "." + body));
  return head + "." + body + "." + sig;
}

// Returns the server id of a valid bearer token, or an empty string for any failure.
std::string StandIn::Authenticate(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ")) return "";
  std::string tok = auth.substr(7);
  auto d1 = tok.find('.'), d2 = tok.rfind('.');
  // A token needs at least two dots; the signature covers everything before the last one, and the
  // claims sit between the first and last dot.
  if (d1 == std::string::npos || d1 == d2) return "";
  std::string want = Base64RawURLEncode(HmacSHA256(token_key_, tok.substr(0, d2)));
  if (want != tok.substr(d2 + 1)) return "";
  auto claims_text = Base64RawURLDecode(tok.substr(d1 + 1, d2 - d1 - 1));
  if (!claims_text) return "";
  json claims = json::parse(*claims_text, nullptr, false);
  if (claims.is_discarded()) return "";
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // A missing exp reads as 0 and is rejected; a token whose exp equals the current second is still
  // accepted.
  if (Int(claims, "exp", 0) < now) return "";
  std::string did = claims.value("did", "");
  // Takes the text after the last ':' of did, so "kx:team:server:srv-1" gives "srv-1"; a did with
  // no colon is returned whole.
  return did.substr(did.rfind(':') + 1);
}

// Only users granted on this server, directly or through "*", are listed; groups, trusts and
// entitlements are listed in full. ordered_json keeps the top-level keys in a fixed order, so
// equal scenarios give equal text and equal sync hashes.
std::string StandIn::ServerObjectsDoc(const std::string& server_id) {
  std::lock_guard<std::mutex> l(mu_);
  std::set<std::string> granted;
  for (const auto& g : grants_) {
    if (g.server == server_id || g.server == "*") granted.insert(g.user);
  }
  auto list = [&](const char* key, bool only_granted) {
    ojson out = ojson::array();
    auto it = scenario_.find(key);
    if (it == scenario_.end() || !it->is_array()) return out;
    for (const auto& r : *it) {
      if (only_granted && !granted.count(r.value("id", ""))) continue;
      ojson rec = ojson::object();
      rec["id"] = r.value("id", "");
      // Each record keeps only id and attributes; attributes go through text to become
      // ordered_json.
      rec["attributes"] = ojson::parse(r.value("attributes", json::object()).dump());
      out.push_back(std::move(rec));
    }
    return out;
  };
  ojson doc = ojson::object();
  doc["users"] = list("users", true);
  doc["groups"] = list("groups", false);
  doc["trusts"] = list("trusts", false);
  doc["options"] = ojson::parse(scenario_.value("options", json::object()).dump());
  doc["entitlements"] = list("entitlements", false);
  return doc.dump();
}

void StandIn::HandleAPI(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  // An empty body becomes null and invalid JSON a discarded value, so endpoints that need an
  // object check both with is_object.
  json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);
  auto now_s = [&] { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); };

  // Service keys are exchanged for tokens without a bearer token.
  if (path.starts_with("/teams/") && path.ends_with("/service_token") && req.method == "POST") {
    // Cuts "/teams/" (7 characters) and "/service_token" (14), so "/teams/acme/service_token"
    // gives "acme".
    return ServiceToken(path.substr(7, path.size() - 7 - 14), req, res);
  }
  // Enrollment needs no bearer token.
  if (HandleClientEnrollment(path, body, req, res)) return;
  if (path == "/server_enrollment" && req.method == "POST") {
    if (body.is_discarded() || !body.is_object()) return ErrorBody(res, 400, "invalid_request", "body is not a JSON object");
    std::string secret = body.value("server_enrollment_token", "");
    std::lock_guard<std::mutex> l(mu_);
    // The first scenario enrollment whose secret matches a non-empty token wins.
    for (const auto& e : scenario_.value("enrollment", json::array())) {
      if (e.value("secret", "") != secret || secret.empty()) continue;
      Enrollment en;
      en.id = fmt::format("enr-{}", next_id_++);
      // The default argument is evaluated even when server_id is given, so each enrollment
      // advances next_id_ by two.
      en.server_id = e.value("server_id", fmt::format("srv-{}", next_id_++));
      // auto_complete defaults to true; otherwise the token endpoint answers 409 until
      // CompleteEnrollment marks it done.
      en.completed = e.value("auto_complete", true);
      enrollments_[en.id] = en;
      std::string base = BaseURL() + "/v1/server_enrollment/" + en.id;
      res.set_content(json{{"id", en.id}, {"url", base}, {"token_url", base + "/token"},
                           {"complete_enrollment_url", ""}, {"completed", en.completed}}.dump(),
                      "application/json");
      return;
    }
    return ErrorBody(res, 401, "invalid_enrollment_token",
                     secret.empty() ? "an enrollment token is required" : "the enrollment token is not valid");
  }
  if (path.starts_with("/server_enrollment/")) {
    // "/server_enrollment/" is 19 characters; the rest is an id, optionally followed by "/token".
    std::string rest = path.substr(19);
    bool token = rest.ends_with("/token");
    std::string id = token ? rest.substr(0, rest.size() - 6) : rest;
    std::unique_lock<std::mutex> l(mu_);
    auto it = enrollments_.find(id);
    if (it == enrollments_.end()) return ErrorBody(res, 404, "not_found", "no such enrollment");
    Enrollment en = it->second;
    // mu_ is released before IssueToken, which takes the same non-recursive mutex.
    l.unlock();
    if (token && req.method == "POST") {
      if (!en.completed) return ErrorBody(res, 409, "enrollment_pending", "the enrollment is not complete");
      res.set_content(json{{"bearer_token", IssueToken(en.server_id)}}.dump(), "application/json");
      return;
    }
    std::string base = BaseURL() + "/v1/server_enrollment/" + en.id;
    res.set_content(json{{"id", en.id}, {"url", base}, {"token_url", base + "/token"},
                         {"complete_enrollment_url", ""}, {"completed", en.completed}}.dump(),
                    "application/json");
    return;
  }

  std::string server = Authenticate(req);
  if (server.empty()) return ErrorBody(res, 401, "unauthorized", "a valid server token is required");
  json sc;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The scenario is copied once, so the handlers below read it without holding mu_ while they
    // call helpers that lock it.
    sc = scenario_;
  }

  if (path == "/refresh_server_token" && req.method == "POST") {
    // refresh_by is the current second plus refresh_by_seconds, 7 days by default.
    int64_t by = now_s() + Int(sc, "refresh_by_seconds", 7 * 86400);
    auto fault = FaultFor("/v1/refresh_server_token");
    // A fault on this path with a token sends that fixed string instead of a freshly signed one.
    std::string token = fault && fault->token ? *fault->token : IssueToken(server);
    res.set_content(json{{"bearer_token", token},
                         {"refresh_by", FormatRFC3339(SystemTime(std::chrono::seconds(by)))}}.dump(),
                    "application/json");
    return;
  }
  if (path == "/server_capabilities" && req.method == "POST") {
    auto it = sc.find("capabilities");
    if (it == sc.end() || it->is_null()) return ErrorBody(res, 404, "not_found", "capabilities are not enabled");
    res.set_content(json{{"capabilities", *it}}.dump(), "application/json");
    return;
  }
  if (path == "/server_sync" && req.method == "POST") {
    if (body.is_discarded() || !body.is_object()) return ErrorBody(res, 400, "invalid_request", "body is not a JSON object");
    // have is the hash of the document the client already holds.
    std::string have = body.value("have", "");
    std::string doc = ServerObjectsDoc(server);
    std::string hash = SyncHash(doc);
    // The sync headers are set before the 204 check, so an unchanged reply still carries them.
    res.set_header("Kestrix-Sync-Next", std::to_string(Int(sc, "sync_next", 60)));
    res.set_header("Kestrix-Sync-Hash", hash);
    if (sc.contains("account_event_loop_interval")) {
      res.set_header("X-Account-Event-Loop-Interval", std::to_string(Int(sc, "account_event_loop_interval", 0)));
    }
    if (auto it = sc.find("account_management"); it != sc.end() && it->is_string()) {
      res.set_header("X-Ruvo-Account-Management", it->get<std::string>());
    }
    std::optional<std::string> old;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Every served document is kept by hash so a later request can be answered with a patch
      // against it.
      docs_[hash] = doc;
      if (auto it = docs_.find(have); it != docs_.end()) old = it->second;
    }
    if (have == hash) {
      res.status = 204;
      return;
    }
    // A patch is sent only when the client's document is known, patches are not turned off and
    // MakePatch succeeds; otherwise the full document goes out.
    if (old && sc.value("patches", true)) {
      auto patch = MakePatch(*old, doc);
      if (patch) {
        res.set_content(*patch, "application/kxt-patch-v1");
        return;
      }
    }
    res.set_content(doc, "application/json; charset=utf-8");
    return;
  }
  if (path == "/server_events" && req.method == "POST") {
    if (body.is_discarded() || !body.is_object()) return ErrorBody(res, 400, "invalid_request", "body is not a JSON object");
    res.set_content("{}", "application/json");
    return;
  }
  if (path == "/server_access_check" && req.method == "POST") {
    if (body.is_discarded() || !body.is_object()) return ErrorBody(res, 400, "invalid_request", "body is not a JSON object");
    json out = json::array();
    std::lock_guard<std::mutex> l(mu_);
    const json answers = scenario_.value("access_check_answers", json::object());
    // Entries that are not strings are skipped, so the reply can hold fewer items than were asked
    // about.
    for (const auto& uid : body.value("team_user_ids", json::array())) {
      if (!uid.is_string()) continue;
      // The scenario users whose team_user_id is asked about; an id that no
      // user carries is taken as a platform user id.
      std::set<std::string> ids;
      for (const auto& u : scenario_.value("users", json::array())) {
        const json attrs = u.value("attributes", json::object());
        if (attrs.value("team_user_id", json()) == uid) ids.insert(u.value("id", ""));
      }
      if (ids.empty()) ids.insert(uid.get<std::string>());
      bool access = false, admin = false;
      for (const auto& g : grants_) {
        // Access is granted by any grant on this server or "*" for one of the ids; admin holds if
        // any such grant has admin.
        if (ids.count(g.user) && (g.server == server || g.server == "*")) access = true, admin = admin || g.admin;
      }
      // A per-user answer overrides the grants.
      if (auto a = answers.find(uid.get<std::string>()); a != answers.end() && a->is_object()) {
        // An override keeps the grant result for any field it does not name.
        access = a->value("has_access", access);
        admin = a->value("has_admin_access", admin);
      }
      out.push_back({{"team_user_id", uid}, {"has_access", access}, {"has_admin_access", admin},
                     {"entitlement_ids", json::array()}});
    }
    res.set_header("X-Server-Access-Check-Interval", std::to_string(Int(sc, "access_check_interval", 60)));
    res.set_content(out.dump(), "application/json");
    return;
  }
  if (path == "/server_account_state" && req.method == "POST") {
    auto it = sc.find("account_state");
    // A missing or null account_state gives 204 with no body.
    if (it == sc.end() || it->is_null()) {
      res.status = 204;
      return;
    }
    res.set_content(it->dump(), "application/json");
    return;
  }
  if (path == "/device_info" && req.method == "POST") {
    res.set_header("DeviceInfo-Sync-Next", std::to_string(Int(sc, "device_info_sync_next", 3600)));
    res.set_content("{}", "application/json");
    return;
  }
  if (path == "/server_certs" && req.method == "GET") {
    json x509 = json::array();
    // The test CA certificate is the default; a scenario server_certs array replaces it, and
    // non-string entries are sent as their JSON text.
    std::vector<std::string> pems{pki_.ca_cert};
    if (auto it = sc.find("server_certs"); it != sc.end() && it->is_array()) {
      pems.clear();
      for (const auto& p : *it) pems.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    }
    for (const std::string& pem : pems) {
      // Each certificate is reported valid from one hour before the clock's now until a year after
      // it.
      x509.push_back({{"certificate", pem},
                      {"not_valid_before", FormatRFC3339(clock_.Now() - std::chrono::hours(1))},
                      {"not_valid_after", FormatRFC3339(clock_.Now() + std::chrono::hours(24 * 365))}});
    }
    res.set_content(json{{"ssh", json::array()}, {"x509", x509}}.dump(), "application/json");
    return;
  }
  // Anything not matched above is tried as a client endpoint before the 404.
  if (HandleClientAPI(path, server, body, req, res)) return;
  ErrorBody(res, 404, "not_found", "no such endpoint");
}

void StandIn::HandleAdmin(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  // Compares the whole header against "Bearer " plus the instance's admin token.
  if (req.get_header_value("Authorization") != "Bearer " + admin_token_) {
    return ErrorBody(res, 401, "unauthorized", "admin token required");
  }
  // An empty body counts as an empty object, so body.value defaults work on requests without a
  // body.
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return ErrorBody(res, 400, "invalid_request", "body is not JSON");
  // body.at and get throw on missing or wrongly typed fields; the catch below turns that into a
  // 400.
  try {
    if (path == "/requests" && req.method == "GET") {
      json out = json::array();
      for (const auto& r : Requests()) out.push_back(ToJSON(r));
      res.set_content(out.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    } else if (path == "/requests" && req.method == "DELETE") {
      ClearRequests();
      res.status = 204;
    } else if (path == "/grant" && req.method == "POST") {
      Grant(body.at("user").get<std::string>(), body.at("server").get<std::string>(), body.value("admin", false));
      res.status = 204;
    } else if (path == "/revoke" && req.method == "POST") {
      Revoke(body.at("user").get<std::string>(), body.at("server").get<std::string>());
      res.status = 204;
    } else if (path == "/ratelimit" && req.method == "POST") {
      SetRateLimit(body.at("path").get<std::string>(),
                   {int(body.value("count", 1)), body.value("retry_after", int64_t(2)), body.value("remaining", "")});
      res.status = 204;
    } else if (path == "/answers" && req.method == "POST") {
      auto answers = ParseAnswers(body);
      if (!answers) return ErrorBody(res, 400, "invalid_request", answers.error().Message());
      AddAnswers(std::move(*answers));
      res.status = 204;
    } else if (path == "/answers" && req.method == "DELETE") {
      ClearAnswers();
      res.status = 204;
    } else if (path == "/fault" && req.method == "POST") {
      // The whole body is handed to SetFault; ParseFault reads only its own keys, so the path key
      // does no harm.
      if (auto st = SetFault(body.at("path").get<std::string>(), body); !st) {
        return ErrorBody(res, 400, "invalid_request", st.error().Message());
      }
      res.status = 204;
    } else if (path == "/faults" && req.method == "DELETE") {
      ClearFaults();
      res.status = 204;
    } else if (path == "/complete_enrollment" && req.method == "POST") {
      if (auto st = CompleteEnrollment(body.at("id").get<std::string>()); !st) {
        return ErrorBody(res, 404, "not_found", st.error().Message());
      }
      res.status = 204;
    } else if (path == "/scenario" && req.method == "PUT") {
      // Takes the raw body text, since ReplaceScenario parses it again.
      if (auto st = ReplaceScenario(req.body); !st) return ErrorBody(res, 400, "invalid_request", st.error().Message());
      res.status = 204;
    } else {
      ErrorBody(res, 404, "not_found", "no such admin endpoint");
    }
  } catch (const std::exception& e) {
    ErrorBody(res, 400, "invalid_request", e.what());
  }
}

// Removes any earlier grant for the same user and server first, so each pair has one entry and the
// admin flag is updated.
void StandIn::Grant(const std::string& user, const std::string& server, bool admin) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(grants_, [&](const Grant_& g) { return g.user == user && g.server == server; });
  grants_.push_back({user, server, admin});
}

// Only the exact pair is removed; a "*" grant for the user still applies.
void StandIn::Revoke(const std::string& user, const std::string& server) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(grants_, [&](const Grant_& g) { return g.user == user && g.server == server; });
}

// New answers go after existing ones, and Answer uses the first match, so earlier answers win.
void StandIn::AddAnswers(std::vector<CannedAnswer> answers) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& a : answers) answers_.push_back(std::move(a));
}

void StandIn::ClearAnswers() {
  std::lock_guard<std::mutex> l(mu_);
  answers_.clear();
}

// An answer matches on method, exact path and, when it has one, exact query text.
bool StandIn::Answer(const httplib::Request& req, const std::string& query, httplib::Response& res) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (it->method != req.method || it->path != req.path || (it->query && *it->query != query)) continue;
    res.status = it->status;
    std::string type = "application/json";
    for (const auto& [k, v] : it->headers) {
      // Content-Type is matched in any case and passed to set_content instead of being set as a
      // header.
      if (Lower(k) == "content-type") {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    // With an empty body, the reply keeps whatever body httplib already has, and set_content is
    // skipped.
    if (!it->body.empty()) res.set_content(it->body, type);
    // times 0 never expires; times 2 serves twice and then the answer is erased. The return right
    // after means the erased iterator is never used again.
    if (it->times > 0 && --it->times == 0) answers_.erase(it);
    return true;
  }
  return false;
}

void StandIn::ServiceToken(const std::string& team, const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return ErrorBody(res, 400, "invalid_request", "body is not a JSON object");
  json key;
  std::string default_team;
  {
    std::lock_guard<std::mutex> l(mu_);
    default_team = scenario_.value("team", "team");
    for (const auto& k : scenario_.value("service_keys", json::array())) {
      // A missing body field reads as "-" while a missing scenario field reads as "", so neither
      // side's absence alone makes a match; the last matching key wins.
      if (k.value("key_id", "") == body.value("key_id", "-") && k.value("key_secret", "") == body.value("key_secret", "-")) {
        key = k;
      }
    }
  }
  if (key.is_null()) return ErrorBody(res, 401, "unauthorized", "unknown service key");
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() +
                Int(key, "lifetime_seconds", 3600);
  std::string token = key.value("token", "");
  // Without a fixed token, one is signed for the server id "svc-" plus the key id.
  if (token.empty()) token = IssueToken("svc-" + key.value("key_id", ""));
  res.set_content(json{{"bearer_token", token},
                       {"expires_at", FormatRFC3339(SystemTime(std::chrono::seconds(exp)))},
                       {"team_name", key.value("team_name", team.empty() ? default_team : team)}}
                      .dump(),
                  "application/json");
}

void StandIn::SetRateLimit(const std::string& path, RateLimit rl) {
  std::lock_guard<std::mutex> l(mu_);
  rate_limits_[path] = rl;
}

Result<void> StandIn::CompleteEnrollment(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  // Client enrollments are searched first, so an id in both maps completes only the client one.
  if (auto c = client_enrollments_.find(id); c != client_enrollments_.end()) {
    c->second.completed = true;
    return Ok();
  }
  auto it = enrollments_.find(id);
  if (it == enrollments_.end()) return Error("no such enrollment: " + id);
  it->second.completed = true;
  return Ok();
}

std::vector<LoggedRequest> StandIn::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy so callers can read it while new requests are logged.
  return log_;
}

std::vector<LoggedRequest> StandIn::RequestsTo(const std::string& path) const {
  std::vector<LoggedRequest> out;
  for (auto& r : Requests()) {
    // Moves entries out of the temporary copy, not out of the log itself.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void StandIn::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
}

void StandIn::SetRequestLogFile(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty path turns file logging off.
  log_file_ = path;
}

json StandIn::ToJSON(const LoggedRequest& r) {
  return json{{"time", FormatRFC3339Nano(r.time)}, {"method", r.method}, {"path", r.path}, {"query", r.query}, {"target", r.target},
              {"headers", r.headers}, {"body", r.body}, {"status", r.status}, {"upload_bytes", r.upload_bytes}};
}

}  // namespace kx::standin
