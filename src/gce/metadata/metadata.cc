/*
 * Talks to the Compute Engine metadata server. OnGCE decides once per process whether the machine
 * is on GCE and stores that answer in g_on_gce for every later caller. Get fetches one metadata
 * path with retries, and the named accessors wrap it. InstanceID and ProjectID keep their trimmed
 * values in per-client slots until ClearCache. ResetForTest clears both the detection answer and
 * the shared client's caches.
 */
#include "gce/metadata/metadata.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <cstdlib>

#include "base/errorf.h"
#include "base/probes.h"
#include "base/text.h"

namespace kx::gce::metadata {
namespace {

Mutex g_mu;
ProbeTargets g_probe KX_GUARDED_BY(g_mu);
std::optional<bool> g_on_gce KX_GUARDED_BY(g_mu);

// An empty GCE_METADATA_HOST counts as unset, so the default address is used.
std::string Host() {
  const char* h = std::getenv("GCE_METADATA_HOST");
  return h && *h ? h : "169.254.169.254";
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Asks the host's root through the shared MetaClient, not through a Client's http_. A reply counts
// only if its Metadata-Flavor header is exactly "Google", and a failed request means false.
bool ProbeHTTP(const Context& ctx, const std::string& host) {
  utils::metadata::HttpRequest req;
  req.url = "http://" + host;
  auto r = utils::metadata::MetaClient().Do(ctx, req);
  if (!r) return false;
  auto it = r->headers.find("Metadata-Flavor");
  return it != r->headers.end() && it->second == "Google";
}

// Resolves IPv4 addresses only and reports true if any of them is the default metadata address; a
// failed lookup means false.
bool ProbeDNS(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    if (std::string_view(buf) == "169.254.169.254") found = true;
  }
  freeaddrinfo(res);
  return found;
}

}  // namespace

Client::Client(utils::metadata::HttpClient* http) : http_(http) {}

// Probe targets are copied under g_mu so the probes run unlocked. Two callers may both probe, but
// the first stored answer wins and both return it.
bool Client::OnGCE(const Context& ctx) {
  ProbeTargets probe;
  {
    MutexLock l(g_mu);
    if (g_on_gce) return *g_on_gce;
    probe = g_probe;
  }
  bool answer;
  if (std::getenv("GCE_METADATA_HOST") && *std::getenv("GCE_METADATA_HOST")) {
    answer = true;
  } else {
    // Two probes at once; the first to finish decides. The name lookup can't
    // be cancelled, so returning waits for it (it ends with the resolver's time-out).
    std::vector<Probe<bool>> probes = {
        [host = probe.http_host](const Context& c) { return ProbeHTTP(c, host); },
        [name = probe.dns_name](const Context&) { return ProbeDNS(name); },
    };
    answer = false;
    // answer starts false and stays false unless the callback runs; returning true takes the first
    // finished probe's value as final.
    RunProbes<bool>(ctx, probes, [&answer](bool& v) {
      answer = v;
      return true;
    });
  }
  MutexLock l(g_mu);
  if (!g_on_gce) g_on_gce = answer;
  return *g_on_gce;
}

// Retries while fewer than five attempts have run, the context is live, and the request failed or
// got a 5xx, sleeping 100, 200, 400, then 800 ms. Whatever the last attempt returns is final, and
// the body comes back untrimmed.
Result<std::string> Client::Get(const Context& ctx, std::string_view suffix) {
  utils::metadata::HttpRequest req;
  req.url = "http://" + Host() + "/computeMetadata/v1/" + std::string(suffix);
  req.headers = {{"Metadata-Flavor", "Google"}};
  Duration backoff = std::chrono::milliseconds(100);
  for (int attempt = 1;; ++attempt) {
    auto r = http_->Do(ctx, req);
    bool retry = attempt < 5 && !ctx.Done() && (!r || r->status >= 500);
    if (!retry) {
      if (!r) return r.error();
      if (r->status == 404) {
        // The query is dropped from the reported path, so "a/b?x=1" becomes "a/b".
        std::string path(suffix.substr(0, suffix.find('?')));
        return Errorf("metadata: GCE metadata {} not defined", Quote(path)).WithPayload(NotDefinedError{path});
      }
      if (r->status != 200) return Errorf("metadata: GCE metadata {} returned status {}: {}", Quote(suffix), r->status, r->body);
      return std::move(r->body);
    }
    KX_TRY(SleepFor(ctx, backoff));
    backoff *= 2;
  }
}

// The lock is released during the fetch, so concurrent first calls may each fetch, and the last to
// finish stores its value. Failures are not cached.
Result<std::string> Client::CachedGet(const Context& ctx, std::string_view path, std::optional<std::string>* slot) {
  {
    MutexLock l(mu_);
    if (*slot) return **slot;
  }
  KX_ASSIGN_OR_RETURN(std::string v, Get(ctx, path));
  v = std::string(TrimSpace(v));
  MutexLock l(mu_);
  *slot = v;
  return v;
}

Result<std::string> Client::InstanceID(const Context& ctx) { return CachedGet(ctx, "instance/id", &instance_id_); }
Result<std::string> Client::ProjectID(const Context& ctx) { return CachedGet(ctx, "project/project-id", &project_id_); }

Result<std::string> Client::Zone(const Context& ctx) {
  KX_ASSIGN_OR_RETURN(std::string z, Get(ctx, "instance/zone"));
  z = std::string(TrimSpace(z));
  // Keeps the text after the last slash, so "projects/1/zones/us-a" gives "us-a". With no slash,
  // rfind gives npos and npos + 1 is 0, so the whole text is kept.
  return z.substr(z.rfind('/') + 1);
}

Result<std::string> Client::InternalIP(const Context& ctx) {
  KX_ASSIGN_OR_RETURN(std::string v, Get(ctx, "instance/network-interfaces/0/ip"));
  return std::string(TrimSpace(v));
}

Result<std::string> Client::ExternalIP(const Context& ctx) {
  KX_ASSIGN_OR_RETURN(std::string v, Get(ctx, "instance/network-interfaces/0/access-configs/0/external-ip"));
  return std::string(TrimSpace(v));
}

Result<std::string> Client::InstanceAttributeValue(const Context& ctx, std::string_view key) {
  return Get(ctx, "instance/attributes/" + std::string(key));
}

Result<std::string> Client::ProjectAttributeValue(const Context& ctx, std::string_view key) {
  return Get(ctx, "project/attributes/" + std::string(key));
}

Client& NewClient() {
  // Made exactly once, even when first called from several threads.
  static Client* c = new Client(&utils::metadata::MetaClient());
  // The client is never deleted, so it stays usable until the process exits.
  return *c;
}

void Client::ClearCache() {
  MutexLock l(mu_);
  instance_id_.reset();
  project_id_.reset();
}

void SetProbeTargetsForTest(ProbeTargets t) {
  MutexLock l(g_mu);
  g_probe = std::move(t);
}

// Probe targets set by SetProbeTargetsForTest are kept.
void ResetForTest() {
  MutexLock l(g_mu);
  g_on_gce.reset();
  NewClient().ClearCache();
}

}  // namespace kx::gce::metadata
