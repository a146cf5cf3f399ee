// The Compute Engine metadata protocol as this system uses it: plain HTTP to
// GCE_METADATA_HOST (else 169.254.169.254), "computeMetadata/v1/" paths, the
// header "Metadata-Flavor: Google". One process-wide client.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "utils/metadata/metaclient.h"

namespace kx::gce::metadata {

// Payload of the error a 404 answer gives: the path that is not defined.
struct NotDefinedError {
  std::string path;
};

class Client {
 public:
  explicit Client(utils::metadata::HttpClient* http);

  // Decided once per process (see ResetForTest).
  bool OnGCE(const Context& ctx);
  Result<std::string> InstanceID(const Context& ctx);  // cached after the first success
  Result<std::string> ProjectID(const Context& ctx);   // cached after the first success
  Result<std::string> Zone(const Context& ctx);
  Result<std::string> InternalIP(const Context& ctx);
  Result<std::string> ExternalIP(const Context& ctx);
  Result<std::string> InstanceAttributeValue(const Context& ctx, std::string_view key);
  Result<std::string> ProjectAttributeValue(const Context& ctx, std::string_view key);
  // `suffix` may carry a query ("a/b?x=1").
  Result<std::string> Get(const Context& ctx, std::string_view suffix);
  void ClearCache();

 private:
  Result<std::string> CachedGet(const Context& ctx, std::string_view path, std::optional<std::string>* slot);
  utils::metadata::HttpClient* http_;
  Mutex mu_;
  std::optional<std::string> instance_id_ KX_GUARDED_BY(mu_);
  std::optional<std::string> project_id_ KX_GUARDED_BY(mu_);
};

// The process-wide client; made once, over MetaClient().
Client& NewClient();

// Where on-GCE detection probes when GCE_METADATA_HOST is unset. Tests point
// these at loopback so no probe leaves the machine.
struct ProbeTargets {
  std::string http_host = "169.254.169.254";
  std::string dns_name = "metadata.google.internal.";
};
void SetProbeTargetsForTest(ProbeTargets t);
// Forgets the once-per-process answers and caches.
void ResetForTest();

}  // namespace kx::gce::metadata
