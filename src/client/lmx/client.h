// The REST SDK's API client: one validated configuration, one HTTP client,
// the service-token cache and the service handles. Every operation ends in
// callAPI, which authorizes, traces, waits out rate limits and maps answers
// to results and errors the same way for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "cachedhttp/http.h"
#include "client/lmx/configuration.h"
#include "client/lmx/core.h"
#include "client/lmx/response.h"
#include "client/lmx/services.h"
#include "lib/jose/jwk.h"

namespace kx::client::lmx {

// Header and query tables of one call; a query key's values keep their order
// and keys go out in byte order.
using HeaderParams = std::map<std::string, std::string>;
using QueryParams = std::map<std::string, std::vector<std::string>>;

// What the client takes from its surroundings; tests replace all of it.
struct ClientDeps {
  Clock* clock = &SystemClock();
  Random* random = &GlobalRand();
  Environment env = Environment::Process();
  // Standard error, one call per line (the line includes its "\n").
  std::function<void(std::string_view)> stderr_write;
};

class authTokenCache;

// Answers are held whole; a longer success body fails the call with
// cachedhttp::kErrBodyTooLarge. Listings of whole teams run to megabytes.
inline constexpr size_t kMaxAnswerBody = size_t(256) << 20;

// One call handed to callAPI by an operation.
struct ApiCall {
  Context ctx = Context::Background();
  std::string_view trace_key;
  std::string path;  // placeholders replaced, starts with "/"
  std::string_view method;
  std::optional<std::string> body_json;
  HeaderParams headers;
  QueryParams query;
  // Decodes the body into the operation's result; null when it has none.
  std::function<Result<void>(std::string_view)> decode;
};

class APIClient {
 public:
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const Configuration& GetConfig() const { return cfg_; }
  const cachedhttp::Client& GetHTTPClient() const { return *http_; }
  std::shared_ptr<cachedhttp::RoundTripper> GetHTTPDefaultTransport() const;
  // Stored in the configuration only: the HTTP client is not rebuilt.
  void SetRoundTripper(std::shared_ptr<cachedhttp::RoundTripper> rt);

  // The team vault's key set, then a JWE (A256GCM) to its preferred key.
  Result<EncryptedString> Encrypt(std::string_view text);

  // Not for callers outside the SDK's operations.
  ApiResponse callAPI(ApiCall call);
  const ClientDeps& deps() const { return deps_; }

  // The service handles; all of them reach this client.
  AttributesAPIService* AttributesAPI;
  ClientsAPIService* ClientsAPI;
  GatewaysAPIService* GatewaysAPI;
  GroupsAPIService* GroupsAPI;
  ProjectsAPIService* ProjectsAPI;
  ResourceGroupsAPIService* ResourceGroupsAPI;
  SecurityPolicyAPIService* SecurityPolicyAPI;
  ServersAPIService* ServersAPI;
  ServiceUsersAPIService* ServiceUsersAPI;
  TeamsAPIService* TeamsAPI;
  UsersAPIService* UsersAPI;
  SecretsAPIService* SecretsAPI;

 private:
  friend Result<std::unique_ptr<APIClient>> NewAPIClient(const std::vector<ConfigOption>&, ClientDeps);
  APIClient(Configuration cfg, ClientDeps deps);
  Result<jose::JwkSet> getTeamVaultJWKS();

  Configuration cfg_;
  ClientDeps deps_;
  std::shared_ptr<cachedhttp::RoundTripper> transport_;
  std::unique_ptr<cachedhttp::Client> http_;
  std::string base_url_;
  std::unique_ptr<authTokenCache> tokens_;
  std::unique_ptr<ServiceHandles> services_;
};

Result<std::unique_ptr<APIClient>> NewAPIClient(const std::vector<ConfigOption>& options, ClientDeps deps = {});

// Header choice from an operation's media types.
std::string selectHeaderContentType(const std::vector<std::string>& types);
std::string selectHeaderAccept(const std::vector<std::string>& types);

// "404 Not Found".
std::string StatusLine(int code);

// The query string: keys in byte order, values form-encoded.
std::string EncodeQuery(const QueryParams& q);
// One path segment, escaped.
std::string PathSegment(std::string_view s);

// Query values of the three kinds operations send.
void parameterAddToQuery(QueryParams& q, const std::string& key, const std::string& v);
void parameterAddToQuery(QueryParams& q, const std::string& key, int32_t v);
void parameterAddToQuery(QueryParams& q, const std::string& key, bool v);

}  // namespace kx::client::lmx
