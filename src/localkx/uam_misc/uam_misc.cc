/*
 * Chooses a user access method and meets its conditions before a connection is made. For a server,
 * SelectUserAccessMethod filters the last resolved server's methods, lets the user pick one, and
 * checks it belongs to that server. An unmet access-request condition is then sent as a request
 * and ends in a conditional error. An unmet MFA condition instead opens the approval page and
 * blocks until it is approved. SelectUserAccessMethodForSecret does the same for secret methods,
 * without an MFA step.
 */
#include "localkx/uam_misc/uam_misc.h"

#include <fmt/format.h>

#include "browser/browser.h"
#include "client/lmx/access.h"
#include "client/lmx/secrets.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/logger.h"

namespace kx::localkx::uam_misc {

// Returned when a chosen method has more than one unmet condition carrying an access-request type,
// since only one request can be sent.
const Error ErrUserAccessMethodMultipleAccessRequests =
    Error::Sentinel("multiple access request options encountered, failed to process");

namespace {

std::string Describe(const client::sdk::Server& s) {
  return fmt::format("{{ID:{} Hostname:{} ProjectName:{}}}", s.ID.id, s.Hostname, s.ProjectName);
}

std::string Describe(const client::sdk::UserAccessMethod& m) {
  return fmt::format("{{Identity:{} AccessCredential:{} ShortText:{} ServerID:{}}}", m.Identity,
                     m.AccessCredential.value, m.ShortText, m.ServerID);
}

}  // namespace

// Any other credential, including an empty one, gives the generic "server" resource with an empty
// identity.
std::pair<std::string, std::string> ResourceTypeAndIdentity(const client::sdk::UserAccessMethod& m) {
  const std::string& c = m.AccessCredential.value;
  if (c == "encrypted-ssh-password" || c == "encrypted-rdp-password") return {"server_account_password_login", m.Identity};
  return {"server", ""};
}

std::string getFormattedErrorForOpenURL(const Error& err, const std::string& url) {
  return fmt::format(
      "failed to open default browser: {}\n\nPlease open this URL in your browser to authenticate with MFA, and "
      "then retry:\n\n    {}\n\n",
      err.Message(), url);
}

Result<std::optional<client::sdk::UserAccessMethod>> SelectUserAccessMethod(
    const Context& ctx, client::sdk::AccessClient& client, const std::vector<resolver::ResolvedServer>& servers,
    const Filter& filter, Clock& clock) {
  using Method = client::sdk::UserAccessMethod;
  if (servers.empty()) return Error("no server found");
  // Only the last server in the list is used; earlier entries are ignored.
  const resolver::ResolvedServer& target = servers.back();
  std::vector<Method> methods;
  for (const Method& m : target.UserAccessMethods) {
    // A null filter keeps every method.
    if (!filter || filter(m)) methods.push_back(m);
  }
  // With nothing to offer, the user is not asked and the result is an empty optional.
  if (methods.empty()) return std::optional<Method>();
  KX_ASSIGN_OR_RETURN(const Method* picked,
                      kxt::interaction::SelectUserAccessMethodWithTimeout(ctx, methods, target.Server.Hostname, clock));
  // A null pick, for example no choice made in time, is also an empty optional rather than an
  // error.
  if (!picked) return std::optional<Method>();
  Method chosen = *picked;
  // The picked method must name the same server ID as the target, or the call fails with both
  // records described.
  if (chosen.ServerID != target.Server.ID.id) {
    return Error(fmt::format(
        "server id mismatch between the last server listed ({}) and the selected user access method ({})",
        Describe(target.Server), Describe(chosen)));
  }
  std::vector<std::string> request_types;
  for (const auto& c : chosen.Conditionals) {
    // Only unmet conditions that carry a non-empty request type count. Since this runs before the
    // MFA search, an unmet access request always wins over an unmet MFA condition.
    if (!c.ConditionIsMet && !c.AccessRequestTypeID.empty()) request_types.push_back(c.AccessRequestTypeID);
  }
  auto [resource_type, identity] = ResourceTypeAndIdentity(chosen);
  if (request_types.size() == 1) {
    auto id = client.AccessRequest(ctx, chosen.ServerID, resource_type, request_types[0], identity, chosen.RuleIDs);
    if (!id) return id.error().Embed("error sending access request: " + id.error().Message());
    // A failure to show the pending notice is only logged; the request has already been sent.
    auto shown = kxt::interaction::User().ShowAccessRequestPending(ctx, *id, target.Server.Hostname).Wait(ctx);
    if (shown && *shown && (*shown)->Err) {
      log::WithField("error", *(*shown)->Err).Error("Error showing pending access request to user");
    }
    // The request was sent but access is not granted yet, so the caller gets a conditional error
    // carrying the request ID instead of a method.
    return client::sdk::MakeConditionalError({"access request sent", {"In Progress", *id}});
  }
  if (request_types.size() > 1) return ErrUserAccessMethodMultipleAccessRequests;
  const client::sdk::UserAccessConditional* mfa = nullptr;
  // Only the first unmet MFA condition is acted on.
  for (const auto& c : chosen.Conditionals) {
    if (c.Type.value == "mfa" && !c.ConditionIsMet) {
      mfa = &c;
      break;
    }
  }
  if (!mfa) return std::optional<Method>(chosen);
  KX_ASSIGN_OR_RETURN(client::sdk::CreateMFAApprovalResponse approval,
                      client.CreateMFAApproval(ctx, resource_type, identity, client::sdk::ServerID{chosen.ServerID},
                                               chosen.RuleIDs));
  // If the browser cannot be opened, the error text includes the approval URL so the user can open
  // it by hand.
  if (auto opened = browser::OpenURL(approval.RedirectURL); !opened) {
    return Error(getFormattedErrorForOpenURL(opened.error(), approval.RedirectURL));
  }
  // Blocks until the approval is seen at the polling URL; any polling error is returned.
  KX_TRY(client.WaitForMFAApproval(ctx, approval.PollingURL));
  return std::optional<Method>(chosen);
}

Result<void> SelectUserAccessMethodForSecret(const Context& ctx, client::sdk::AccessClient& client,
                                             const std::vector<client::lmx::UserAccessMethod>& methods,
                                             const std::string& name,
                                             const client::lmx::ResolveSecretOrFolderResponse& resolved,
                                             Clock& clock) {
  KX_ASSIGN_OR_RETURN(const client::lmx::UserAccessMethod* picked,
                      kxt::interaction::SelectUserAccessMethodWithTimeoutWithSDKModel(ctx, methods, name, clock));
  // No pick means nothing to request, and that is not an error.
  if (!picked) return Ok();
  std::vector<std::string> request_types;
  // A missing conditional list counts as empty, and a missing ConditionIsMet counts as unmet.
  for (const auto& c : picked->Conditionals.value_or(std::vector<client::lmx::UserAccessConditional>{})) {
    if (!c.ConditionIsMet.value_or(false) && c.AccessRequestTypeId && !c.AccessRequestTypeId->empty()) {
      request_types.push_back(*c.AccessRequestTypeId);
    }
  }
  // The more-than-one check comes before the empty check, so two pending types always fail, even
  // for secrets.
  if (request_types.size() > 1) return ErrUserAccessMethodMultipleAccessRequests;
  if (request_types.empty()) return Ok();
  const client::lmx::UserAccessMethodSecretDetails* secret = nullptr;
  if (picked->Details && picked->Details->UserAccessMethodSecretDetails) secret = &*picked->Details->UserAccessMethodSecretDetails;
  // Without secret details, the request goes out with an empty secret ID, and the pending notice
  // shows an empty name.
  const std::string secret_id = secret ? secret->SecretId.value_or("") : "";
  const std::string secret_name = secret ? secret->SecretName.value_or("") : "";
  // A missing resource group or project ID is sent as an empty string.
  auto id = client.AccessRequestForSecret(ctx, secret_id, request_types[0], resolved.ResourceGroup.Id.value_or(""),
                                          resolved.Project.Id.value_or(""),
                                          picked->RuleIds.value_or(std::vector<std::string>{}));
  if (!id) return id.error().Embed("error sending access request: " + id.error().Message());
  auto shown = kxt::interaction::User().ShowAccessRequestPending(ctx, *id, secret_name).Wait(ctx);
  if (shown && *shown && (*shown)->Err) {
    log::WithField("error", *(*shown)->Err).Error("Error showing pending access request to user");
  }
  return client::sdk::MakeConditionalError({"access request sent", {"In Progress", *id}});
}

}  // namespace kx::localkx::uam_misc
