// The platform API client and the narrow views its holders use. One client
// serves all tasks of an agent pass; every operation is safe to call from any
// thread, and the token source may be swapped while requests run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/connection_info.h"
#include "client/sdk/options.h"
#include "client/sdk/resolve.h"
#include "client/sdk/search.h"
#include "client/sdk/types.h"
#include "client/sdk/user_types.h"

namespace kx::jose {
class Jwk;
}

namespace kx::client::sdk {

// Shared by the composite, team and proxy-command views.
class ClientInfo {
 public:
  virtual ~ClientInfo() = default;
  // Budget for a caller's connection attempt: Options.ClientTimeout, or 300 s.
  virtual Duration ClientTimeout() const = 0;
  // URL + "/t/" + team name: the client's cache identity.
  virtual std::string ID() const = 0;
};

// Meeting the conditions of a user access method: access requests and MFA
// approvals. Team operations.
class AccessClient {
 public:
  virtual ~AccessClient() = default;
  // The new access request's id. An empty identity, and no rule ids, are sent
  // as no "identity" and "rule_ids": null.
  virtual Result<std::string> AccessRequest(const Context& ctx, const std::string& resource_id,
                                            const std::string& resource_type,
                                            const std::string& access_request_type_id,
                                            const std::string& identity,
                                            const std::vector<std::string>& rule_ids) = 0;
  virtual Result<std::string> AccessRequestForSecret(const Context& ctx, const std::string& secret_id,
                                                     const std::string& access_request_type_id,
                                                     const std::string& resource_group_id,
                                                     const std::string& project_id,
                                                     const std::vector<std::string>& rule_ids) = 0;
  virtual Result<CreateMFAApprovalResponse> CreateMFAApproval(const Context& ctx, const std::string& resource_type,
                                                              const std::string& identity, const ServerID& server_id,
                                                              const std::vector<std::string>& rule_ids) = 0;
  // Polls the absolute URL every 2 s until the approval is "VALID" (success),
  // "INVALID" or unknown (errors), or the context ends.
  virtual Result<void> WaitForMFAApproval(const Context& ctx, const std::string& polling_url) = 0;
};

// What every connection path asks before it connects.
class ConnectionClient {
 public:
  virtual ~ConnectionClient() = default;
  // POST /teams/<team>/connection_info. A fresh RSA key goes out (and its
  // private half comes back in ClientPrivateKey) only when the features
  // hold "lmx-password-accounts" and a method needs an encrypted password;
  // the options' own Key is never sent.
  virtual Result<sdk::ConnectionInfo> ConnectionInfo(const Context& ctx, const ConnectionInfoOptions& opts) = 0;
  // POST /resolve with every released client feature; 404 gives
  // ErrResolveNotImplemented.
  virtual Result<ResolveResult> Resolve(const Context& ctx, const std::vector<std::string>& names,
                                        bool include_user_access_methods) = 0;
};

// Short-lived tokens for client-trust forwarding.
class ForwardTrustClient {
 public:
  virtual ~ForwardTrustClient() = default;
  // POST /client_trust_forward_token; an answer without expires_at expires
  // 165 s after it arrived.
  virtual Result<sdk::ForwardTrustToken> ForwardTrustToken(const Context& ctx, const ForwardTrustTokenBody& body) = 0;
};

class ServerEnrollmentClient {
 public:
  virtual ~ServerEnrollmentClient() = default;
  // POST /server_enrollment. The result is bound to this client.
  virtual Result<sdk::EnrollServer> EnrollServer(const Context& ctx, const EnrollServerOptions& opts) = 0;

 private:
  friend struct sdk::EnrollServer;
  virtual Result<void> enrollServerRefresh(const Context& ctx, sdk::EnrollServer& es) = 0;
  virtual Result<std::string> enrollServerToken(const Context& ctx, const sdk::EnrollServer& es) = 0;
};

class DeviceEnrollmentClient {
 public:
  virtual ~DeviceEnrollmentClient() = default;
  virtual Result<sdk::EnrollDevice> EnrollDevice(const Context& ctx, const EnrollDeviceOptions& opts) = 0;
  virtual Result<BearerTokenResp> EnrollDeviceWithToken(const Context& ctx,
                                                        const EnrollDeviceTokenOptions& opts) = 0;

 private:
  friend struct sdk::EnrollDevice;
  virtual Result<void> enrollDeviceRefresh(const Context& ctx, sdk::EnrollDevice& ed) = 0;
  virtual Result<BearerTokenResp> enrollDeviceToken(const Context& ctx, const sdk::EnrollDevice& ed) = 0;
};

class ServerRefreshClient {
 public:
  virtual ~ServerRefreshClient() = default;
  // POST /refresh_server_token, never retried.
  virtual Result<std::pair<std::string, RefreshTime>> RefreshServerToken(
      const Context& ctx, const RefreshServerTokenOptions& opts) = 0;
  // Requests built afterwards carry the new source's token.
  virtual void UpdateActiveTokenSource(std::shared_ptr<const TokenSource> source) = 0;
};

// The result of one server sync. `next` (Kestrix-Sync-Next) is kept also when
// a later step failed, so the caller can still pace its next poll.
struct ServerSyncResult {
  Duration next{0};
  std::optional<ServerSyncResponse> response;  // none and no error: nothing changed
  Result<void> status;
  // Present once the answer's headers were read.
  std::optional<AccountEventLoopHeaders> account_event_loop;
};

// What the object-sync task uses of the composite client.
class ServerSyncClient {
 public:
  virtual ~ServerSyncClient() = default;
  // POST /server_sync, never retried.
  virtual ServerSyncResult ServerSync(const Context& ctx, const ServerSyncOptions& opts) = 0;
};

class BufferSyncClient {
 public:
  virtual ~BufferSyncClient() = default;
  // POST /server_events; no error = the platform accepted the whole batch.
  virtual Result<void> ServerEvents(const Context& ctx, const sdk::ServerEvents& events) = 0;
};

class DeviceInfoSyncClient {
 public:
  virtual ~DeviceInfoSyncClient() = default;
  // The next-sync interval the platform asks for (0 when it names none).
  virtual Result<Duration> SubmitDeviceInfo(const Context& ctx, const DeviceInfoOptions& opts) = 0;
};

class ServerAccessCheckClient {
 public:
  virtual ~ServerAccessCheckClient() = default;
  struct AccessCheckResult {
    std::vector<ServerAccessCheckResponse> responses;
    Duration interval{0};  // X-Server-Access-Check-Interval
  };
  virtual Result<AccessCheckResult> ServerAccessCheck(const Context& ctx,
                                                      const ServerAccessCheckRequest& request) = 0;
};

class ServerAccountStateClient {
 public:
  virtual ~ServerAccountStateClient() = default;
  virtual Result<ServerAccountStateResponse> ServerAccountState(
      const Context& ctx, const ServerAccountStateRequest& request) = 0;
};

class ServerCertsClient {
 public:
  virtual ~ServerCertsClient() = default;
  virtual Result<sdk::ServerCerts> ServerCerts(const Context& ctx) = 0;
};

class CompositeClient : public virtual ClientInfo,
                        public virtual AccessClient,
                        public virtual ConnectionClient,
                        public virtual ForwardTrustClient,
                        public ServerEnrollmentClient,
                        public DeviceEnrollmentClient,
                        public ServerRefreshClient,
                        public ServerSyncClient,
                        public BufferSyncClient,
                        public DeviceInfoSyncClient,
                        public ServerAccessCheckClient,
                        public ServerAccountStateClient,
                        public ServerCertsClient {
 public:
  // 404 means no capability is enabled: an empty answer, no error.
  virtual Result<PlatformDefinedCapabilitiesResponse> PlatformDefinedCapabilities(const Context& ctx) = 0;
  // POST /refresh_client_token; the new client token.
  virtual Result<std::string> RefreshClientToken(const Context& ctx,
                                                 const RefreshClientTokenOptions& opts) = 0;
  virtual Result<ServiceAuthToken> ServiceAuth(const Context& ctx, const ServiceAuthBody& body) = 0;
  // The current token source's token.
  virtual Result<TokenRecord> Token() const = 0;
  // The API base URL.
  virtual std::string URL() const = 0;
  // POST /client_logins with the device record; the user then approves the
  // login at complete_login_url.
  virtual Result<sdk::ClientLogin> ClientLogin(const Context& ctx, const RawJSON& device_info) = 0;
  // Polls the login every second until approved (or the context ends), then
  // fetches its token; the user name is the polled login's.
  virtual Result<TokenResponse> WaitForClientLogin(const Context& ctx, const sdk::ClientLogin& login) = 0;
  // GET /info: whose token this is and what it may do.
  virtual Result<sdk::TokenInfo> TokenInfo(const Context& ctx) = 0;
};

class TeamClient : public virtual ClientInfo,
                   public virtual AccessClient,
                   public virtual ConnectionClient,
                   public virtual ForwardTrustClient {
 public:
  // Every page's projects that the filter's selector matches; the filter is
  // required and its Count becomes 100 when 0.
  virtual Result<std::vector<Project>> SearchProjects(const Context& ctx, ProjectsFilter* filter) = 0;
  // Servers that are ACTIVE or were seen in the last 96 hours. The filter
  // may be null; its State becomes "ACTIVE".
  virtual Result<std::vector<Server>> RecentServers(const Context& ctx, ServerFilter* filter) = 0;
  // POST /teams/<team>/client_unenroll.
  virtual Result<void> UnenrollClient(const Context& ctx) = 0;
  virtual Result<std::vector<KubernetesCluster>> ListKubernetesClusters(const Context& ctx) = 0;
  virtual Result<KubernetesCredentialResponse> CreateKubernetesCredentials(const Context& ctx,
                                                                           const std::string& cluster_id) = 0;
  // The public keys gateways sign session logs with, in the order received.
  virtual Result<std::vector<jose::Jwk>> GatewaySigningKeys(const Context& ctx, const std::string& key_id) = 0;
  // Database names through the REST SDK (POST /v1/resolve).
  virtual Result<ResolveDBResult> ResolveDB(const Context& ctx, const std::vector<std::string>& names) = 0;

  // ---- secrets, through a new REST SDK client per call ----
  virtual Result<lmx::ResolveSecretOrFolderResponse> ResolveSecretOrSecretFolder(
      const Context& ctx, const ResolvableSecretOrFolder& id) = 0;
  // Every page; a 403 is an error here.
  virtual Result<std::vector<lmx::SecretOrFolderListResponse>> ListTopLevelSecretFoldersForUser(
      const Context& ctx) = 0;
  virtual Result<SecretResult<std::vector<lmx::SecretOrFolderListResponse>>> ListSecretFolderItems(
      const Context& ctx, const SecretFolderResolvable& folder) = 0;
  virtual Result<SecretResult<lmx::Secret>> DescribeSecret(const Context& ctx, const SecretResolvable& secret) = 0;
  virtual Result<SecretResult<lmx::SecretFolderResponse>> DescribeSecretFolder(
      const Context& ctx, const SecretFolderResolvable& folder) = 0;
  // `public_key` null: a fresh RSA-OAEP-256 key, returned in private_key.
  virtual Result<RevealResult> RevealSecret(const Context& ctx, const SecretResolvable& secret,
                                            std::shared_ptr<const jose::Jwk> public_key) = 0;
  virtual Result<SecretResult<lmx::Secret>> CreateSecret(const Context& ctx, const SecretFolderResolvable& parent,
                                                         const std::string& name, const std::string& description,
                                                         const std::optional<SecretValues>& values) = 0;
  virtual Result<SecretResult<lmx::SecretFolderResponse>> CreateSecretFolder(
      const Context& ctx, const SecretFolderResolvable& parent, const std::string& name,
      const std::string& description) = 0;
  // Empty `new_name` and absent description keep the stored ones; absent
  // values keep the stored values.
  virtual Result<SecretResult<lmx::Secret>> UpdateSecret(const Context& ctx, const SecretResolvable& secret,
                                                         const std::string& new_name,
                                                         const std::optional<std::string>& description,
                                                         const std::optional<SecretValues>& values) = 0;
  virtual Result<SecretResult<lmx::SecretFolderResponse>> UpdateSecretFolder(
      const Context& ctx, const SecretFolderResolvable& folder, const std::string& new_name,
      const std::optional<std::string>& description) = 0;
  virtual Result<SecretAccess> DeleteSecret(const Context& ctx, const SecretResolvable& secret) = 0;
  virtual Result<SecretAccess> DeleteSecretFolder(const Context& ctx, const SecretFolderResolvable& folder) = 0;
};

class ProxyCommandClient : public virtual ClientInfo,
                           public virtual AccessClient,
                           public virtual ConnectionClient,
                           public virtual ForwardTrustClient {};

// The agent's client: `token_source` may be null (no Authorization header).
std::shared_ptr<CompositeClient> New(std::shared_ptr<const TokenSource> token_source, std::string base_url,
                                     Options opts);
std::shared_ptr<TeamClient> NewTeamClient(std::shared_ptr<const TokenSource> token_source,
                                          std::string team_name, std::string base_url, Options opts);
// Token-less clients for enrollment.
std::shared_ptr<ServerEnrollmentClient> NewServerEnrollmentClient(std::string base_url, Options opts);
std::shared_ptr<DeviceEnrollmentClient> NewClientEnrollmentClient(std::string base_url, Options opts);

// "/server_sync: 404, not implemented".
extern const Error ErrServerSyncNotImplemented;

}  // namespace kx::client::sdk
