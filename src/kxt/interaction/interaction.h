// Every question the client asks the person at the console: confirmations,
// warnings, Active Directory credentials, the choice of an access method and
// the notice of a sent access request. Callers go through the process-wide
// `User`; one mutex serializes all prompts of the process, and every prompt
// but the plain warning answers on a one-slot queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/connection_info.h"
#include "kxt/interaction/answer.h"
#include "terminal/prompter.h"

namespace kx::client::lmx {
class UserAccessMethod;
}

namespace kx::kxt::interaction {

extern const Error ErrChannelClosed;  // "could not interact with user - channel closed"
extern const Error ErrUserCancelled;  // "action cancelled by user"
Error ErrInvalidUsernameChoice(const std::string& choice);  // "invalid username choice: %q"
Error ErrNoUserAccessMethod(const std::string& server);     // "you have no assigned access methods to %q"
// The payload that marks an invalid access-method choice.
struct InvalidUserAccessMethodChoice {
  std::string choice;
};
Error ErrInvalidUserAccessMethodChoice(const std::string& choice);  // "invalid access method choice: %q\n"

struct ConfirmResult {
  std::optional<Error> Err;
  bool Result = false;
};
struct ADCredentials {
  std::optional<Error> Err;
  std::string Username;
  std::string Password;
};
struct UserAccessMethodResult {
  std::optional<Error> Err;
  const client::sdk::UserAccessMethod* Result = nullptr;  // an element of the caller's list
};
struct UserAccessMethodResultWithSDKModel {
  std::optional<Error> Err;
  const client::lmx::UserAccessMethod* Result = nullptr;  // an element of the caller's list
};
struct AccessRequestPendingResult {
  std::optional<Error> Err;
};

class Activities {
 public:
  virtual ~Activities() = default;
  virtual Answer<ConfirmResult> ConfirmUnenrollFromTeam(const Context& ctx, const std::string& team_description) = 0;
  virtual Answer<ConfirmResult> ConfirmWithWarning(const Context& ctx, const std::string& message) = 0;
  virtual Answer<ADCredentials> RequestActiveDirectoryCredentials(const Context& ctx,
                                                                  const std::vector<std::string>& identities) = 0;
  // `methods` must outlive the answer, which points into it.
  virtual Answer<UserAccessMethodResult> RequestUserAccessMethod(
      const Context& ctx, const std::string& server_name,
      const std::vector<client::sdk::UserAccessMethod>& methods) = 0;
  // The same over the REST SDK model, whose fields are all optional.
  virtual Answer<UserAccessMethodResultWithSDKModel> RequestUserAccessMethodWithSDKModel(
      const Context& ctx, const std::string& server_name,
      const std::vector<client::lmx::UserAccessMethod>& methods) = 0;
  virtual Answer<AccessRequestPendingResult> ShowAccessRequestPending(const Context& ctx,
                                                                      const std::string& request_id,
                                                                      const std::string& server_name) = 0;
  virtual Result<void> WarningWithoutPrompt(const Context& ctx, const std::string& message) = 0;
};

// Opens the console for one prompt; the default opens /dev/tty.
using ConsoleOpener = std::function<Result<std::unique_ptr<terminal::ReadWriterWithFD>>()>;

// The console implementation; `opener` null means /dev/tty.
std::shared_ptr<Activities> NewConsole(ConsoleOpener opener = nullptr);

// The process-wide prompter; a console at start. Tests may replace it.
Activities& User();
void SetUser(std::shared_ptr<Activities> user);

// Waits for the user's choice or the end of `ctx`.
Result<const client::sdk::UserAccessMethod*> SelectUserAccessMethod(
    const Context& ctx, const std::vector<client::sdk::UserAccessMethod>& methods, const std::string& resource_name);
// The same under a 90-second limit on `clock` ("request for user access
// method timed out").
Result<const client::sdk::UserAccessMethod*> SelectUserAccessMethodWithTimeout(
    const Context& ctx, const std::vector<client::sdk::UserAccessMethod>& methods, const std::string& resource_name,
    Clock& clock = SystemClock());

Result<const client::lmx::UserAccessMethod*> SelectUserAccessMethodWithSDKModel(
    const Context& ctx, const std::vector<client::lmx::UserAccessMethod>& methods, const std::string& resource_name);
Result<const client::lmx::UserAccessMethod*> SelectUserAccessMethodWithTimeoutWithSDKModel(
    const Context& ctx, const std::vector<client::lmx::UserAccessMethod>& methods, const std::string& resource_name,
    Clock& clock = SystemClock());

bool SSHUserAccessMethods(const client::sdk::UserAccessMethod& m);
bool RDPUserAccessMethods(const client::sdk::UserAccessMethod& m);

}  // namespace kx::kxt::interaction
