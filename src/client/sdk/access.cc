// Access requests and MFA approvals.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cachedhttp/tracing.h"
#include "client/sdk/call.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/server_objects.h"

namespace kx::client::sdk {

namespace {

// An empty list is sent as JSON null, not as an empty array.
wire::ojson RuleIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return nullptr;
  return ids;
}

// RuleIDs is borrowed, not owned; Encode dereferences it without a check, so it must point at a
// live vector.
struct accessRequestBody {
  std::string ResourceID, Identity, ResourceType, RequestTypeID;
  const std::vector<std::string>* RuleIDs;
  std::string ResourceGroupID, ProjectID;
};

// identity, resource_group_id and project_id are left out when empty; the other fields are always
// written, even when empty.
std::string Encode(const accessRequestBody& b) {
  wire::ojson j;
  j["resource_id"] = b.ResourceID;
  if (!b.Identity.empty()) j["identity"] = b.Identity;
  j["resource_type"] = b.ResourceType;
  j["request_type_id"] = b.RequestTypeID;
  j["rule_ids"] = RuleIDs(*b.RuleIDs);
  if (!b.ResourceGroupID.empty()) j["resource_group_id"] = b.ResourceGroupID;
  if (!b.ProjectID.empty()) j["project_id"] = b.ProjectID;
  return DumpJSON(j);
}

// Posts the body to /access_requests for the team inside a tracing span named span. A null answer,
// or an object without access_request_id, succeeds with an empty id; any other non-object answer
// is an error.
Result<std::string> sendAccessRequest(remoteClient& rc, const Context& ctx, const char* span,
                                      const accessRequestBody& body) {
  cachedhttp::ScopedSpan sctx_span(ctx, span);
  Context sctx = sctx_span.ctx();
  std::string id;
  Decoder d = [&](const nlohmann::json& j) -> Result<void> {
    if (j.is_object()) {
      if (auto it = j.find("access_request_id"); it != j.end() && !it->is_null()) id = it->get<std::string>();
    } else if (!j.is_null()) {
      return Error("access request answer is not an object");
    }
    return Ok();
  };
  KX_TRY(rc.send(sctx, {.method = "POST", .path = "/access_requests", .body = Encode(body), .team = true}, &d).status);
  return id;
}

}  // namespace

// Maps the wire value to a display name; any value not listed shows as "Unknown".
std::string ConditionType::String() const {
  if (value == "mfa") return "MFA";
  if (value == "gateway") return "Gateway";
  if (value == "access_request") return "Access Request";
  if (value == "gateway_with_session_recording") return "Gateway with Session Recording";
  return "Unknown";
}

// True only for the two encrypted password credential types.
bool AccessCredentialType::IsLMXServerAccountPasswordLogin() const {
  return value == "encrypted-ssh-password" || value == "encrypted-rdp-password";
}
// Only password logins to server accounts need a client key.
bool AccessCredentialType::NeedsClientKey() const { return IsLMXServerAccountPasswordLogin(); }

// The error's message is e.Err, and the whole ConditionalError rides along as its payload for
// callers to take back out.
Error MakeConditionalError(ConditionalError e) {
  std::string msg = e.Err;
  return Error(msg).WithPayload(std::move(e));
}

Result<std::string> remoteClient::AccessRequest(const Context& ctx, const std::string& resource_id,
                                                const std::string& resource_type,
                                                const std::string& access_request_type_id,
                                                const std::string& identity,
                                                const std::vector<std::string>& rule_ids) {
  // Sends no resource group or project, so those keys are left out of the body.
  return sendAccessRequest(*this, ctx, "client.http.AccessRequest",
                           {.ResourceID = resource_id, .Identity = identity, .ResourceType = resource_type,
                            .RequestTypeID = access_request_type_id, .RuleIDs = &rule_ids});
}

Result<std::string> remoteClient::AccessRequestForSecret(const Context& ctx, const std::string& secret_id,
                                                         const std::string& access_request_type_id,
                                                         const std::string& resource_group_id,
                                                         const std::string& project_id,
                                                         const std::vector<std::string>& rule_ids) {
  // The resource type is fixed to "secret" and no identity is sent.
  return sendAccessRequest(*this, ctx, "client.http.AccessRequestForSecret",
                           {.ResourceID = secret_id, .ResourceType = "secret",
                            .RequestTypeID = access_request_type_id, .RuleIDs = &rule_ids,
                            .ResourceGroupID = resource_group_id, .ProjectID = project_id});
}

Result<CreateMFAApprovalResponse> remoteClient::CreateMFAApproval(const Context& ctx,
                                                                  const std::string& resource_type,
                                                                  const std::string& identity,
                                                                  const ServerID& server_id,
                                                                  const std::vector<std::string>& rule_ids) {
  cachedhttp::ScopedSpan sctx_span(ctx, "client.http.CreateMFAApproval");
  Context sctx = sctx_span.ctx();
  wire::ojson j;
  j["resource_type"] = resource_type;
  if (!identity.empty()) j["identity"] = identity;
  j["resource_id"] = server_id.id;
  j["rule_ids"] = RuleIDs(rule_ids);
  CreateMFAApprovalResponse out;
  // A null answer succeeds with all three fields empty; absent or null keys leave their field
  // empty.
  Decoder d = [&](const nlohmann::json& a) -> Result<void> {
    if (!a.is_object()) {
      if (a.is_null()) return Ok();
      return Error("MFA approval answer is not an object");
    }
    auto text = [&](const char* key, std::string& field) {
      if (auto it = a.find(key); it != a.end() && !it->is_null()) field = it->get<std::string>();
    };
    text("mfa_approval_id", out.MFAApprovalID);
    text("redirect_url", out.RedirectURL);
    text("polling_url", out.PollingURL);
    return Ok();
  };
  KX_TRY(send(sctx, {.method = "POST", .path = "/mfa_approvals", .body = DumpJSON(j), .team = true}, &d).status);
  return out;
}

// Polls the absolute polling URL until the state is VALID (success), INVALID (error), or anything
// besides IN_PROGRESS (error naming the state). A send error or a failed sleep also ends the wait.
Result<void> remoteClient::WaitForMFAApproval(const Context& ctx, const std::string& polling_url) {
  cachedhttp::ScopedSpan sctx_span(ctx, "client.http.WaitForMFAApproval");
  Context sctx = sctx_span.ctx();
  // One record for every poll: an answer without "state" keeps the last one.
  MFAState state;
  Decoder d = [&](const nlohmann::json& j) -> Result<void> {
    if (j.is_object()) {
      if (auto it = j.find("state"); it != j.end() && !it->is_null()) state = it->get<std::string>();
    } else if (!j.is_null()) {
      return Error("MFA approval state is not an object");
    }
    return Ok();
  };
  // For example, answers IN_PROGRESS, IN_PROGRESS, VALID make three requests and two 2-second
  // sleeps, then succeed.
  while (true) {
    KX_TRY(send(sctx, {.method = "GET", .path = polling_url, .absolute = true}, &d).status);
    if (state == "VALID") return Ok();
    if (state == "INVALID") return Error("encountered invalid state in MFA approval request, try again");
    if (state != "IN_PROGRESS") {
      return Error(fmt::format("encountered unexpected state: {} in MFA approval request", state));
    }
    // Sleeps on the client's clock with the span's context, so a fake clock can run the wait
    // without real delay.
    KX_TRY(clock().Sleep(sctx, std::chrono::seconds(2)));
  }
}

}  // namespace kx::client::sdk
