// The one implementation of every client view, and its request pipeline.
// Internal to the package.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "cachedhttp/http.h"
#include "cachedhttp/url.h"
#include "client/lmx/configuration.h"
#include "client/sdk/backoff.h"
#include "client/sdk/client.h"

namespace kx::client::lmx {
class APIClient;
}

namespace kx::client::sdk {

inline constexpr size_t GzipBodiesLargerThan = 10000;
inline constexpr int64_t retryJitterMillis = 3000;

// KXT_DEBUG_HTTP_REQUESTS is set; read once.
bool RequestDebugEnabled();

// Calls Build() of the options' builder on every request.
cachedhttp::ClientFactory NewHTTPClientFactory(const Options& opts);
void setOperatingSystem(useragent::Builder* builder);

// Builds a new REST SDK client on every call: host and trusted domain from
// `current_url`, the user-agent hook, request debugging from
// KXT_DEBUG_HTTP_REQUESTS, then `additional` in order, then (with
// TLSUseBundledCAs) a copy of the bundle's pool.
using LMXClientFactory = std::function<Result<std::unique_ptr<lmx::APIClient>>()>;
LMXClientFactory NewLMXClientFactory(std::string current_url, Options opts,
                                     std::vector<lmx::ConfigOption> additional = {});

class userAgentRoundTripper final : public cachedhttp::RoundTripper {
 public:
  userAgentRoundTripper(std::shared_ptr<cachedhttp::RoundTripper> rt, Options opts)
      : rt_(std::move(rt)), opts_(std::move(opts)) {}
  Result<cachedhttp::Response> RoundTrip(cachedhttp::Request& req) override;

 private:
  std::shared_ptr<cachedhttp::RoundTripper> rt_;
  Options opts_;
};

struct pages {
  std::string NextPage, PrevPage, FirstPage, LastPage;
};

// One attempt's outcome: the answer, when one came back, and the error.
struct doResult {
  std::optional<cachedhttp::Response> resp;
  Result<void> status;
};

class remoteClient;

// A built request; copies are independent and may be sent again.
struct remoteRequest {
  remoteClient* rc = nullptr;
  cachedhttp::Request req;
  // The answer carries a credential: no part of its body is logged or put
  // into an error text.
  bool secret_answer = false;
  // When set, decodes a success answer's text in place of the JSON decoder.
  std::function<Result<void>(std::string_view)> raw_decode;
};

using Decoder = std::function<Result<void>(const nlohmann::json&)>;

// One endpoint call, described once (see remoteClient::send).
struct Call {
  std::string method;
  // Relative to the client's base URL, or absolute when `absolute`.
  std::string path;
  std::optional<std::string> body;
  bool absolute = false;
  bool team = false;  // `path` is under "/teams/<team name>"
  std::string accept;  // replaces "application/json" when set
  bool secret_answer = false;
  // Rate-limited answers are waited for and repeated when the context holds
  // a back-off; false: one attempt.
  bool retry = true;
  bool list_target = false;  // {"list": [...]} is read like the bare list
  // Receives a success answer's text as sent (after a check that it is JSON),
  // for records that keep parts of it byte for byte.
  std::function<Result<void>(std::string_view)> raw_decode;
  // Where a success body goes instead of memory (none: kept in memory under
  // the size limit, and decoded).
  cachedhttp::BodySink sink;
};

// The outcome of a call: the answer's status and header fields when one came
// back, and the error.
struct CallResult {
  std::string url;  // where the request went
  int code = 0;     // HTTP status
  cachedhttp::Header header;
  Result<void> status;
};

class remoteClient final : public CompositeClient, public TeamClient, public ProxyCommandClient,
                           public std::enable_shared_from_this<remoteClient> {
 public:
  remoteClient(cachedhttp::ClientFactory factory, std::shared_ptr<const TokenSource> ts, std::string url,
               std::string team, Options opts, Clock& clock = SystemClock());

  // ClientInfo
  Duration ClientTimeout() const override;
  // ConnectionClient
  Result<sdk::ConnectionInfo> ConnectionInfo(const Context& ctx, const ConnectionInfoOptions& opts) override;
  Result<ResolveResult> Resolve(const Context& ctx, const std::vector<std::string>& names,
                                bool include_user_access_methods) override;
  // Built, not sent.
  Result<cachedhttp::Request> ResolveRequest(const std::vector<std::string>& names,
                                             bool include_user_access_methods);
  Result<ResolveDBResult> ResolveDB(const Context& ctx, const std::vector<std::string>& names) override;

  // Secrets
  Result<lmx::ResolveSecretOrFolderResponse> ResolveSecretOrSecretFolder(const Context& ctx,
                                                                         const ResolvableSecretOrFolder& id) override;
  Result<std::vector<lmx::SecretOrFolderListResponse>> ListTopLevelSecretFoldersForUser(const Context& ctx) override;
  Result<SecretResult<std::vector<lmx::SecretOrFolderListResponse>>> ListSecretFolderItems(
      const Context& ctx, const SecretFolderResolvable& folder) override;
  Result<SecretResult<lmx::Secret>> DescribeSecret(const Context& ctx, const SecretResolvable& secret) override;
  Result<SecretResult<lmx::SecretFolderResponse>> DescribeSecretFolder(const Context& ctx,
                                                                       const SecretFolderResolvable& folder) override;
  Result<RevealResult> RevealSecret(const Context& ctx, const SecretResolvable& secret,
                                    std::shared_ptr<const jose::Jwk> public_key) override;
  Result<SecretResult<lmx::Secret>> CreateSecret(const Context& ctx, const SecretFolderResolvable& parent,
                                                 const std::string& name, const std::string& description,
                                                 const std::optional<SecretValues>& values) override;
  Result<SecretResult<lmx::SecretFolderResponse>> CreateSecretFolder(const Context& ctx,
                                                                     const SecretFolderResolvable& parent,
                                                                     const std::string& name,
                                                                     const std::string& description) override;
  Result<SecretResult<lmx::Secret>> UpdateSecret(const Context& ctx, const SecretResolvable& secret,
                                                 const std::string& new_name,
                                                 const std::optional<std::string>& description,
                                                 const std::optional<SecretValues>& values) override;
  Result<SecretResult<lmx::SecretFolderResponse>> UpdateSecretFolder(
      const Context& ctx, const SecretFolderResolvable& folder, const std::string& new_name,
      const std::optional<std::string>& description) override;
  Result<SecretAccess> DeleteSecret(const Context& ctx, const SecretResolvable& secret) override;
  Result<SecretAccess> DeleteSecretFolder(const Context& ctx, const SecretFolderResolvable& folder) override;
  // A new REST SDK client for one operation.
  Result<std::unique_ptr<lmx::APIClient>> lmxClient() const;
  const std::string& teamName() const { return team_name_; }
  std::string ID() const override;

  // ServerEnrollmentClient
  Result<sdk::EnrollServer> EnrollServer(const Context& ctx, const EnrollServerOptions& opts) override;
  // DeviceEnrollmentClient
  Result<sdk::EnrollDevice> EnrollDevice(const Context& ctx, const EnrollDeviceOptions& opts) override;
  Result<BearerTokenResp> EnrollDeviceWithToken(const Context& ctx, const EnrollDeviceTokenOptions& opts) override;
  // ServerRefreshClient
  Result<std::pair<std::string, RefreshTime>> RefreshServerToken(const Context& ctx,
                                                                 const RefreshServerTokenOptions& opts) override;
  void UpdateActiveTokenSource(std::shared_ptr<const TokenSource> source) override;
  // Others
  ServerSyncResult ServerSync(const Context& ctx, const ServerSyncOptions& opts) override;
  Result<void> ServerEvents(const Context& ctx, const sdk::ServerEvents& events) override;
  Result<Duration> SubmitDeviceInfo(const Context& ctx, const DeviceInfoOptions& opts) override;
  Result<AccessCheckResult> ServerAccessCheck(const Context& ctx, const ServerAccessCheckRequest& request) override;
  Result<ServerAccountStateResponse> ServerAccountState(const Context& ctx,
                                                        const ServerAccountStateRequest& request) override;
  Result<sdk::ServerCerts> ServerCerts(const Context& ctx) override;
  Result<PlatformDefinedCapabilitiesResponse> PlatformDefinedCapabilities(const Context& ctx) override;
  Result<std::string> RefreshClientToken(const Context& ctx, const RefreshClientTokenOptions& opts) override;
  Result<ServiceAuthToken> ServiceAuth(const Context& ctx, const ServiceAuthBody& body) override;
  Result<TokenRecord> Token() const override;
  std::string URL() const override { return url_; }

  // AccessClient
  Result<std::string> AccessRequest(const Context& ctx, const std::string& resource_id,
                                    const std::string& resource_type, const std::string& access_request_type_id,
                                    const std::string& identity, const std::vector<std::string>& rule_ids) override;
  Result<std::string> AccessRequestForSecret(const Context& ctx, const std::string& secret_id,
                                             const std::string& access_request_type_id,
                                             const std::string& resource_group_id, const std::string& project_id,
                                             const std::vector<std::string>& rule_ids) override;
  Result<CreateMFAApprovalResponse> CreateMFAApproval(const Context& ctx, const std::string& resource_type,
                                                      const std::string& identity, const ServerID& server_id,
                                                      const std::vector<std::string>& rule_ids) override;
  Result<void> WaitForMFAApproval(const Context& ctx, const std::string& polling_url) override;

  // ForwardTrustClient, sessions
  Result<sdk::ForwardTrustToken> ForwardTrustToken(const Context& ctx, const ForwardTrustTokenBody& body) override;
  Result<sdk::ClientLogin> ClientLogin(const Context& ctx, const RawJSON& device_info) override;
  Result<TokenResponse> WaitForClientLogin(const Context& ctx, const sdk::ClientLogin& login) override;
  Result<sdk::TokenInfo> TokenInfo(const Context& ctx) override;
  Result<void> UnenrollClient(const Context& ctx) override;
  Result<std::vector<KubernetesCluster>> ListKubernetesClusters(const Context& ctx) override;
  Result<KubernetesCredentialResponse> CreateKubernetesCredentials(const Context& ctx,
                                                                   const std::string& cluster_id) override;
  Result<std::vector<jose::Jwk>> GatewaySigningKeys(const Context& ctx, const std::string& key_id) override;
  Result<TokenResponse> issueClientLoginToken(const Context& ctx, const sdk::ClientLogin& login);

  // Search
  Result<std::vector<Project>> SearchProjects(const Context& ctx, ProjectsFilter* filter) override;
  Result<std::vector<Server>> RecentServers(const Context& ctx, ServerFilter* filter) override;
  Result<std::vector<Server>> searchServers(const Context& ctx, ServerFilter* filter);
  // `filter` null: no query at all.
  Result<void> SearchProjectsPages(const Context& ctx, const ProjectsFilter* filter, const SearchProjectsPagerFunc& pager);
  Result<void> SearchServersPages(const Context& ctx, const ServerFilter* filter, const SearchServersPagerFunc& pager);

  // Built, not sent.
  Result<cachedhttp::Request> ForwardTrustTokenRequest(const ForwardTrustTokenBody& body);
  Result<cachedhttp::Request> UnenrollClientRequest();

  // ---- the pipeline ----
  // `body` is JSON text, or none.
  Result<remoteRequest> newRemoteJSONRequest(const std::string& method, const std::string& url,
                                             const std::optional<std::string>& body);
  Result<remoteRequest> relativeRequest(const std::string& method, const std::string& path,
                                        const std::optional<std::string>& body);
  Result<remoteRequest> relativeTeamRequest(const std::string& method, const std::string& path,
                                            const std::optional<std::string>& body);
  Result<cachedhttp::Response> doRaw(const Context& ctx, remoteRequest& request);
  // `decode`, when given, receives a success answer's body.
  doResult do_(const Context& ctx, remoteRequest& request,
               const std::function<Result<void>(const nlohmann::json&)>* decode = nullptr, bool list_target = false);
  Result<cachedhttp::Header> executeRequestWithContextReturningHeaders(
      const Context& ctx, remoteRequest& request, const std::function<Result<void>(const nlohmann::json&)>* decode);
  // The retrying send; the last attempt's outcome.
  doResult executeRequest(const Context& ctx, remoteRequest& request, const Decoder* decode, bool list_target);
  Error errorResponse(const remoteRequest& req, const cachedhttp::Response& resp);
  Result<void> parseJsonResponse(const remoteRequest& req, const cachedhttp::Response& resp,
                           const std::function<Result<void>(const nlohmann::json&)>& decode, bool list_target = false);
  // Builds, sends and decodes one call; a success answer goes to `decode`
  // when given.
  CallResult send(const Context& ctx, const Call& call, const Decoder* decode = nullptr);
  bool isRetryableRateLimitError(const cachedhttp::Response* resp, const Error& err);
  Duration calculateWaitFromResponse(const cachedhttp::Response* resp);
  Duration calculateRetryWaitTime(const cachedhttp::Response* resp, RetryBackOff* backoff);

  Clock& clock() { return clock_; }

 private:
  friend struct sdk::EnrollServer;
  friend struct sdk::EnrollDevice;
  Result<void> enrollServerRefresh(const Context& ctx, sdk::EnrollServer& es) override;
  Result<std::string> enrollServerToken(const Context& ctx, const sdk::EnrollServer& es) override;
  Result<void> enrollDeviceRefresh(const Context& ctx, sdk::EnrollDevice& ed) override;
  Result<BearerTokenResp> enrollDeviceToken(const Context& ctx, const sdk::EnrollDevice& ed) override;

  std::shared_ptr<const TokenSource> tokenSource() const;

  cachedhttp::ClientFactory client_factory_;
  LMXClientFactory lmx_client_factory_;
  mutable Mutex token_mu_;
  std::shared_ptr<const TokenSource> token_source_ KX_GUARDED_BY(token_mu_);
  const std::string url_;
  const std::string team_name_;
  const Options opts_;
  Clock& clock_;
};

pages pageValues(const cachedhttp::Response& resp);
std::pair<bool, int64_t> parseCacheControl(const cachedhttp::Header& header);
// Writes "cURL Command: ..." to standard error.
Result<void> printcURL(const cachedhttp::Request& req);
// Identifiers placed into request paths, one segment each.
using cachedhttp::PathSegment;
// Whole seconds; empty = 0.
Result<Duration> convertToDuration(const std::string& text);
// The lower-cased "type/subtype" of a Content-Type; parameters are ignored.
Result<std::string> ParseMediaType(const std::string& header);

// Integer literals: an optional sign, then decimal, 0x, 0o, 0b or a leading 0
// for octal; with a base prefix, single underscores may separate digits.
std::optional<int64_t> parseIntLiteral(const std::string& text);

// Internal constructor for tests: a fixed client factory and clock.
std::shared_ptr<remoteClient> NewRemoteClientForTest(cachedhttp::ClientFactory factory,
                                                     std::shared_ptr<const TokenSource> ts, std::string url,
                                                     std::string team, Options opts, Clock& clock);

}  // namespace kx::client::sdk
