// Choosing the access method for a server before a connection is asked for,
// and meeting its conditions: an unmet access-request condition sends the
// request and ends with a ConditionalError ("access request sent"); an unmet
// MFA condition opens the approval page and waits for the approval.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/sdk/client.h"
#include "localkx/resolver/resolved.h"

namespace kx::client::lmx {
class UserAccessMethod;
class ResolveSecretOrFolderResponse;
}

namespace kx::localkx::uam_misc {

extern const Error ErrUserAccessMethodMultipleAccessRequests;
using Filter = std::function<bool(const client::sdk::UserAccessMethod&)>;

// None with no error: no method is to be sent. `clock` bounds the user's
// choice to 90 seconds.
Result<std::optional<client::sdk::UserAccessMethod>> SelectUserAccessMethod(
    const Context& ctx, client::sdk::AccessClient& client, const std::vector<resolver::ResolvedServer>& servers,
    const Filter& filter = nullptr, Clock& clock = SystemClock());

// The same for a secret or folder (REST SDK records); an unmet access-request
// condition sends the request for the secret. There is no MFA step.
Result<void> SelectUserAccessMethodForSecret(const Context& ctx, client::sdk::AccessClient& client,
                                             const std::vector<client::lmx::UserAccessMethod>& methods,
                                             const std::string& name,
                                             const client::lmx::ResolveSecretOrFolderResponse& resolved,
                                             Clock& clock = SystemClock());

// "encrypted-ssh-password" and "encrypted-rdp-password" ask for
// "server_account_password_login" with the identity; others "server" without.
std::pair<std::string, std::string> ResourceTypeAndIdentity(const client::sdk::UserAccessMethod& m);

// The message for an approval page that could not be opened.
std::string getFormattedErrorForOpenURL(const Error& err, const std::string& url);

}  // namespace kx::localkx::uam_misc
