// The OS model: the local users and groups the platform wants on this server,
// each held as the attribute map the platform sent, read through typed
// accessors that fail with fixed messages. Readers never change a map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "client/sdk/server_objects.h"

namespace kx::kxtd::config {
struct Options;
}

namespace kx::osedit::models {

// Attribute name -> JSON value. Every JSON number counts as a number; the type
// names in messages are "string", "number", "boolean", "array", "object", "null".
using Attributes = client::sdk::Attributes;

// Attribute names the agent writes or that several packages read.
namespace attr {
inline constexpr std::string_view kWindowsUserName = "windows_user_name";
inline constexpr std::string_view kWindowsSID = "windows_sid";
inline constexpr std::string_view kUserStatus = "user_status";
inline constexpr std::string_view kWindowsAdmin = "windows_admin";
inline constexpr std::string_view kRevokeSessions = "revoke_sessions";
inline constexpr std::string_view kUserOnDemandPeriod = "user_on_demand_period";
inline constexpr std::string_view kTeamUserID = "team_user_id";
inline constexpr std::string_view kEntitlementsHash = "lmx_entitlements_hash";
inline constexpr std::string_view kUnixAdmin = "unix_admin";
inline constexpr std::string_view kAdditionalAuthorizedPrincipals = "additional_authorized_principals";
inline constexpr std::string_view kWindowsGroupName = "windows_group_name";
inline constexpr std::string_view kGroupStatus = "group_status";
inline constexpr std::string_view kGroupMembers = "group_members";
inline constexpr std::string_view kLocalWindowsGroupBuiltin = "__local_windows_group_builtin";
}  // namespace attr

// The platform statuses "ACTIVE", "DELETED", "DISABLED", "ACCESS_REVOKED",
// compared exactly (case matters).
enum class UserStatus { kActive, kDeleted, kDisabled, kAccessRevoked };
enum class GroupStatus { kActive, kDeleted, kDisabled, kAccessRevoked };

std::string_view String(UserStatus s);
std::string_view String(GroupStatus s);

// A desired user. Accessors read one attribute each (see the reader rules in
// models.cc); setters write into this map only.
struct User {
  Attributes attrs;

  Result<std::string> WindowsUserName() const;
  Result<std::string> WindowsSID() const;
  // "user: user_status status is unknown: <value>" for any other text, a
  // missing status included.
  Result<models::UserStatus> UserStatus() const;
  Result<bool> WindowsAdmin() const;
  Result<bool> RevokeSessions() const;
  // Whole seconds; missing, not a number or out of range reads 0.
  int64_t UserOnDemandPeriod() const;
  Result<std::string> TeamUserID() const;
  Result<std::string> EntitlementsHash() const;
  Result<bool> UnixAdmin() const;
  Result<std::string> UnixUserName() const;
  Result<std::string> UnixUID() const;
  Result<std::string> UnixGID() const;
  Result<std::string> UnixHomeDirectory() const;
  Result<std::string> UnixShell() const;
  Result<std::string> Gecos() const;
  Result<std::vector<std::string>> AdditionalAuthorizedPrincipals() const;
  void SetAdditionalAuthorizedPrincipals(const std::vector<std::string>& principals);
  // `base` followed by the additional principals.
  Result<std::vector<std::string>> AuthorizedPrincipals(std::string_view base) const;
  void SetUserStatus(models::UserStatus status);
  // A fresh 64-character password from the cryptographic source.
  Result<std::string> GeneratePassword() const;
  // user_status read as a group status.
  Result<models::GroupStatus> GroupStatus() const;
};

struct Group {
  Attributes attrs;

  Result<std::string> WindowsGroupName() const;
  Result<models::GroupStatus> GroupStatus() const;
  // Object ids of the member users; null reads as an empty list.
  Result<std::vector<std::string>> GroupMembers() const;
  // True only on the built-in groups the OS sync adds.
  Result<bool> LocalValueWindowsGroupBuiltin() const;
  Result<std::string> UnixGroupName() const;
  Result<std::string> UnixGID() const;
};

struct Trust {
  Attributes attrs;

  Result<std::string> CAType() const;
  Result<std::string> SSHPublicKey() const;
};

struct Entitlement {
  Attributes attrs;

  Result<std::string> EntType() const;
};

// Platform options of this server, every value as text.
struct Option {
  std::map<std::string, std::string> values;

  // "authorized_principals.enable" is "yes".
  bool AuthorizedPrincipalsEnabled() const;
  // "forward_client_trust.enable" is "ask" or "always".
  bool ForwardClientTrustEnabled() const;
};

// The model one sync applies.
struct OS {
  std::map<std::string, Group> Groups;  // by object id, built-in groups included
  std::map<std::string, User> Users;
  std::map<std::string, Trust> Trusts;
  Option Options;
  std::map<std::string, Entitlement> Entitlements;
  bool BulkMode = false;
  std::shared_ptr<const kxtd::config::Options> ConfigOptions;  // set by the OS sync
};

// Merges one access attribute ("windows_admin" or "unix_admin") of two records
// of one user: the logical or of two booleans. A null pointer is a missing value.
Result<bool> UnionAccessAttribute(std::string_view name, const nlohmann::json* older,
                                  const nlohmann::json* newer);

// The entitlements record of a client certificate.
struct LmxEntitlements {
  std::string HashValue;  // "hash_value"
  bool Admin = false;     // "admin"

  // {"hash_value":...,"admin":...}
  std::string ToJSON() const;
  // Missing keys keep their zero value; a key of the wrong type fails.
  static Result<LmxEntitlements> Parse(std::string_view json);
  static Result<LmxEntitlements> FromJSON(const nlohmann::json& doc);
};

// Both absent are equal, one absent is not; otherwise only the hashes count.
bool Equals(const std::optional<LmxEntitlements>& a, const std::optional<LmxEntitlements>& b);

// Account events; their texts name the hook directories.
enum Event : int32_t {
  EventNone = 0,
  EventUserCreated = 1,
  EventUserUpdated = 2,
  EventUserDeleted = 3,
  EventGroupCreated = 4,
  EventGroupUpdated = 5,
  EventGroupDeleted = 6,
  Event__MAX = 7,
};

// "" for EventNone, "user-created" ... "group-deleted"; any other value is the
// error "osedit/models: Invalid Event Type: <n>".
Result<std::string_view> String(Event e);

}  // namespace kx::osedit::models
