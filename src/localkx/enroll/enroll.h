// Client enrollment: binds this client to a team through the browser or with
// an enrollment token and records the team in the state file; unenrollment
// removes a team after the user confirms. Each flow changes the state in
// memory and writes it with one Save at its end, so a failure leaves the file
// as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "client/sdk/client.h"
#include "client/sdk/options.h"
#include "localkx/state/state.h"

namespace kx::localkx::enroll {

// Progress of adding an account; the values of the helper protocol's enum.
enum AddAccountStatus : int32_t {
  AA_GATHER_DEVICE_INFO = 0,
  AA_CONTACT_PLATFORM = 1,
  AA_BROWSER_WAIT = 2,
  AA_SAVING = 3,
  AA_COMPLETED = 4,
};

struct Options {
  std::string TeamHint;  // may be empty
  std::string Url;       // platform API base URL, already normalised
  bool SetDefault = false;
  bool Force = false;    // replace an existing entry for the same account
};

struct TokenOptions {
  std::string TeamName;
  std::string Url;
  bool SetDefault = false;
  std::string Token;  // the enrollment secret
};

// What enrollment needs of the command that runs it.
class EnrollUI {
 public:
  virtual ~EnrollUI() = default;
  virtual void AddAccountUpdateState(AddAccountStatus status) = 0;
  virtual Result<client::sdk::Options> ClientOptions(const Context& ctx) = 0;
  // Shows the URL in a browser; failures are the implementation's business.
  virtual void OpenUrl(const std::string& url, const std::string& purpose) = 0;
  // The client state loaded without the command's team hints.
  virtual Result<state::State> StateIgnoreOptions() = 0;
};

class UI : public EnrollUI {
 public:
  // A client without a token for that base URL.
  virtual Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> EnrollmentClient(const std::string& url) = 0;
};

// "https://" before a bare host name, "/v1" for an empty or "/" path.
Result<std::string> MungePlatformURL(const std::string& input);

Result<state::TeamPtr> Exec(const Context& ctx, UI& ui, const Options& opts);
Result<void> ExecToken(const Context& ctx, UI& ui, const TokenOptions& opts);
Result<state::TeamPtr> Enroll(const Context& ctx, EnrollUI& ui, client::sdk::DeviceEnrollmentClient& client,
                              const Options& opts);
Result<void> EnrollToken(const Context& ctx, EnrollUI& ui, client::sdk::DeviceEnrollmentClient& client,
                         const TokenOptions& opts);

// The answer to a yes/no question asked on the console.
struct ConfirmResult {
  std::optional<Error> Err;
  bool Result = false;
};

// A one-slot queue the console's task answers through; the asker waits on it
// together with its context.
class ConfirmSlot {
 public:
  // Only the first answer counts.
  void Put(ConfirmResult r);
  // None when the context ended first.
  std::optional<ConfirmResult> Wait(const Context& ctx);

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<ConfirmResult> answer_ KX_GUARDED_BY(mu_);
};

// The console interaction's unenroll question: returns at once; the answer
// arrives in the slot later.
class UnenrollConfirmer {
 public:
  virtual ~UnenrollConfirmer() = default;
  virtual std::shared_ptr<ConfirmSlot> ConfirmUnenrollFromTeam(const Context& ctx,
                                                               const std::string& description) = 0;
};

// Removes every team with that ID and saves, after asking through `confirm`
// unless `forceYes`. Nothing is sent to the platform.
Result<void> RemoveByID(const Context& ctx, state::State& state, const std::string& teamID, bool forceYes,
                        UnenrollConfirmer& confirm);

}  // namespace kx::localkx::enroll
