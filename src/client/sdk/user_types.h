// Records of the user-side endpoints: access requests, MFA approvals, search,
// client sessions.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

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

}  // namespace kx::client::sdk
