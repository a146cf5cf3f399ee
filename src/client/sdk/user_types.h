// Records of the user-side endpoints: access requests, MFA approvals, search,
// client sessions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_value.h"

namespace kx::client::sdk {

struct ServerID;

// ---- access requests and MFA approvals ----

struct CreateMFAApprovalResponse {
  std::string MFAApprovalID;  // "mfa_approval_id"
  std::string RedirectURL;    // the page where the user confirms
  std::string PollingURL;     // absolute; reports the approval's state
};

// "IN_PROGRESS", "VALID", "INVALID".
using MFAState = std::string;

// The "type" of a user access conditional.
struct ConditionType {
  std::string value;
  // A display label; values are compared exactly ("MFA" is "Unknown").
  std::string String() const;
};

// The "access_credential" of a user access method.
struct AccessCredentialType {
  std::string value;
  bool IsLMXServerAccountPasswordLogin() const;
  bool NeedsClientKey() const;
};

struct AccessRequestInfo {
  std::string Status;  // for example "In Progress"
  std::string AccessRequestId;
};

// Returned by the client layer when it sent an access request instead of
// connecting; found with err.As<ConditionalError>() also when wrapped.
struct ConditionalError {
  std::string Err;
  AccessRequestInfo AccessRequest;
};
Error MakeConditionalError(ConditionalError e);

// ---- client sessions ----

// A pending browser login.
struct ClientLogin {
  std::string id;
  bool approved = false;
  std::string token_url;  // absolute
  std::string user_name;
  std::string complete_login_url;  // the page the user opens to approve
};

struct TokenInfo {
  std::string team;
  std::string Username;  // "user"
  std::vector<std::string> current_capabilities;
  // Exact, case counts.
  bool HasCapability(const std::string& name) const;
};

struct KubernetesCluster {
  std::string id;
  std::string key;
  std::string api_url;
  std::string auth;
  JsonValue labels;
  std::string public_certificate;
  SystemTime created_at{};
  SystemTime updated_at{};
};

struct KubernetesCredentialResponse {
  std::string type;
  std::string token;
  std::optional<SystemTime> expiration;
};

struct ForwardTrustTokenBody {
  std::string target;
  std::vector<std::string> via;  // empty is sent as null
};

struct ForwardTrustToken {
  std::string bearer_token;
  SystemTime expires_at{};  // 165 s after the answer when it names none
};

}  // namespace kx::client::sdk
