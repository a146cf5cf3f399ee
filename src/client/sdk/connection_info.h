// Connection information: the hops of a connection, the credentials each hop
// needs (kept as the platform sent them, decoded on demand), and the user
// access methods and client features a request carries.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_value.h"
#include "client/sdk/user_types.h"

namespace kx::jose {
class Jwk;
}
namespace kx::sshutils {
class AuthProvider;
}

namespace kx::client::sdk {

using ClientFeature = std::string;
// In the order requests send them.
const std::vector<ClientFeature>& AllReleasedClientFeatures();

inline constexpr int ClientRSAPrivateKeyLength = 2048;

struct UserAccessConditional {
  ConditionType Type;
  bool ConditionIsMet = false;
  std::string Description;
  std::string AccessRequestTypeID;
  bool operator==(const UserAccessConditional& o) const;
};

// One way the user may reach a server or secret.
struct UserAccessMethod {
  std::string Identity;
  AccessCredentialType AccessCredential;
  bool Brokered = false;
  std::string ShortText;
  std::string ServerID;
  std::vector<UserAccessConditional> Conditionals;  // none: null
  std::vector<std::string> RuleIDs;                 // none: null
  std::string UserAccessType;
  std::optional<JsonValue> Details;  // as decoded
};

// One target of a connection request: {"id": ...} or {"hostname": ...}.
class TargetIdentifier {
 public:
  TargetIdentifier() = default;
  const std::string& key() const { return targetIDKey_; }
  const std::string& value() const { return value_; }
  Result<std::string> MarshalJSON() const;

 private:
  friend TargetIdentifier TargetByServerID(std::string id);
  friend TargetIdentifier TargetByDNSName(std::string name);
  friend Result<TargetIdentifier> TargetByIP(const std::string& ip);
  std::string targetIDKey_;
  std::string value_;
};
TargetIdentifier TargetByServerID(std::string id);
TargetIdentifier TargetByDNSName(std::string name);
// The canonical text of the address; fails when `ip` is not an IP address.
Result<TargetIdentifier> TargetByIP(const std::string& ip);

struct ConnectionInfoOptions {
  std::vector<TargetIdentifier> Targets;
  std::vector<ClientFeature> ClientFeatures;
  std::string ConnectionType;  // "ssh" or "rdp"; omitted when empty
  std::map<std::string, UserAccessMethod> UserAccessMethods;
  // Always replaced by the request: a fresh public key when one is needed.
  std::shared_ptr<const jose::Jwk> Key;
};

struct ClientTrustForwardConfig {
  std::string target;
  std::string user;
};

struct ConnectionInfo;

struct SSHConnectionHop {
  std::string Address;
  int64_t SSHPort = 0;
  int64_t BrokerPort = 0;
  std::string CredentialKey;
  std::map<std::string, JsonValue> ClientConfigOptions;
  bool RequiresBrokerSession = false;
  std::string BrokerCredentialKey;
  std::vector<std::string> BrokerHostCerts;
};

struct RDPConnectionHop {
  std::string RDPType;  // "brokered", "rdp-password", ...
  std::string Address;
  int64_t BrokerPort = 0;
  std::vector<std::string> BrokerHostCerts;
  std::vector<std::string> ADIdentities;
  std::string CredentialKey;
};

struct GatewayConnectionHop {
  std::string GatewayAddress;
  std::string CredentialKey;
  std::vector<std::string> HostCertificates;
  ClientTrustForwardConfig ClientTrustForward;
  bool InsecureForwardAgentEnabled = false;
  std::shared_ptr<ConnectionInfo> LaterHops;  // set by the connection code; not sent
  std::string EncryptedHops;
  std::string Mode;
};

struct OfflineGatewayConnectionHop {
  std::string GatewayAddress;
  std::string CredentialKey;
  ClientTrustForwardConfig ClientTrustForward;
  bool InsecureForwardAgentEnabled = false;
  std::string OfflineGroupId;
  std::shared_ptr<ConnectionInfo> OfflineHops;  // written in full
};

using HopDetails = std::variant<std::monostate, SSHConnectionHop, RDPConnectionHop, GatewayConnectionHop,
                                OfflineGatewayConnectionHop>;

struct ConnectionHop {
  std::string Type;  // "ssh", "rdp", "gateway", "offline_gateway"
  HopDetails Details;

  Result<std::string> GetCredentialKey() const;
  Result<std::string> GetAddress() const;
  Result<void> UnmarshalJSON(std::string_view text);
};

struct CredentialType {
  std::string value;
  bool SupportsSSH() const;
  bool SupportsRDP() const;
  bool SupportsBroker() const;
  bool operator==(const CredentialType&) const = default;
};

struct SSHCertificateCredentialDetails {
  std::string username, public_key, private_key, certificate;
  void SetUsername(std::string name) { username = std::move(name); }
  bool operator==(const SSHCertificateCredentialDetails&) const = default;
};

struct BrokerCredentialDetails {
  std::string type, public_key, private_key, certificate;
  bool operator==(const BrokerCredentialDetails&) const = default;
};

struct PasswordCredentialDetails {
  std::string username;
  std::string encrypted_password;  // a JWE sealed to the request's key
  std::optional<BrokerCredentialDetails> broker_credential_details;
  void SetUsername(std::string name) { username = std::move(name); }
  bool operator==(const PasswordCredentialDetails&) const = default;
};

struct RDPCredentialDetails {
  std::string server_username, public_key, private_key, certificate;
  void SetUsername(std::string name) { server_username = std::move(name); }
  bool operator==(const RDPCredentialDetails&) const = default;
};

using CredentialDetails =
    std::variant<std::monostate, SSHCertificateCredentialDetails, PasswordCredentialDetails, RDPCredentialDetails>;
// Replaces the user name of whichever record `d` holds.
void SetUsername(CredentialDetails& d, std::string name);

// An SSH or RDP credential as filed under a credential key.
struct ConnectionCredential {
  CredentialType Type;
  std::string SSHUserName;
  std::vector<std::string> SSHKnownHosts;
  SystemTime NotValidAfter{};
  SystemTime NotValidBefore{};
  CredentialDetails Details;

  Result<void> UnmarshalJSON(std::string_view text);
  bool operator==(const ConnectionCredential&) const = default;
};

struct BrokerCredential {
  CredentialType Type;
  SystemTime NotValidAfter{};
  SystemTime NotValidBefore{};
  BrokerCredentialDetails Details;
  bool operator==(const BrokerCredential&) const = default;
};

struct RDPCredential {
  SystemTime NotValidAfter{};
  SystemTime NotValidBefore{};
  RDPCredentialDetails Details;
  bool operator==(const RDPCredential&) const = default;
};

struct ConnectionInfoMeta {
  std::string TraceID, UserName, UserID, TeamName, TeamID;
  bool DisconnectedMode = false;  // not sent
  std::string TargetProjectName, TargetServerName;
  std::vector<std::string> Warnings;
};

struct ConnectionInfo {
  std::vector<ConnectionHop> Hops;
  // Credential key -> the credential's JSON text exactly as received.
  std::optional<std::map<std::string, std::string>> Creds;
  ConnectionInfoMeta Metadata;
  // The private half of the key the request sent, when one was needed.
  std::shared_ptr<const jose::Jwk> ClientPrivateKey;
  UserAccessMethod ChosenUserAccessMethod;
  std::shared_ptr<sshutils::AuthProvider> GatewayAuthProvider;

  // Each getter decodes a new copy; changes reach Creds only through a setter.
  Result<ConnectionCredential> GetSSHConnectionCred(const std::string& key) const;
  Result<ConnectionCredential> GetRDPConnectionCred(const std::string& key) const;
  Result<BrokerCredential> GetBrokerConnectionCred(const std::string& key) const;
  Result<RDPCredential> GetBrokerRDPCredential(const std::string& key) const;
  Result<void> SetSSHConnectionCred(const std::string& key, const ConnectionCredential& cred);
  Result<void> SetRDPConnectionCred(const std::string& key, const ConnectionCredential& cred);
  Result<void> SetBrokerConnectionCred(const std::string& key, const BrokerCredential& cred);

  Result<void> UnmarshalJSON(std::string_view text);
  Result<std::string> MarshalJSON() const;
};

// JSON forms, for the request body and for tests.
Result<std::string> MarshalJSON(const ConnectionInfoOptions& o);
Result<std::string> MarshalJSON(const UserAccessMethod& m);
Result<std::string> MarshalJSON(const ConnectionCredential& c);
Result<std::string> MarshalJSON(const BrokerCredential& c);
// A JSON array; null reads as an empty list.
Result<std::string> MarshalJSON(const std::vector<UserAccessMethod>& methods);
Result<std::vector<UserAccessMethod>> UnmarshalUserAccessMethods(std::string_view text);

}  // namespace kx::client::sdk
