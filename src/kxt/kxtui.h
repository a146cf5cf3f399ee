// The session object of one command run: loads the client state once, picks
// the current team and builds on demand the platform clients a command needs
// (device client with its daily token refresh, user client with the browser
// login, team client). Browser logins and device-token refreshes of all
// client processes sharing a data directory are serialized by
// "state.lockfile"; each re-reads state.json under that lock, so what another
// process saved meanwhile is used, not overwritten.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "client/sdk/client.h"
#include "kxt/flag/flag.h"
#include "kxt/printer/printer.h"
#include "localkx/enroll/enroll.h"
#include "localkx/state/state.h"

namespace kx::xbackoff {
class BackOff;
}
namespace kx::localstore::dcache {
class Cache;
}
namespace client_trust_forwarding {
class TrustForwardResponse;
}

namespace kx::kxt {

using localkx::enroll::AddAccountStatus;

class kxtui {
 public:
  // `c` and `ctx` must outlive the session.
  kxtui(const flag::CliContext& c, const Context& ctx);

  // The state loaded with the command's team, instance and account hints;
  // loaded once per session (the first of State and StateIgnoreOptions decides
  // whether the hints apply). A failure is exit-coded.
  Result<localkx::state::State*> State();
  Result<localkx::state::State*> StateIgnoreOptions();
  Result<localkx::state::TeamPtr> findTeam(std::string_view team, std::string_view instance);
  Result<void> UseTeam(const std::string& team);

  Result<std::shared_ptr<client::sdk::CompositeClient>> DeviceClient();
  Result<std::shared_ptr<client::sdk::CompositeClient>> Client();
  Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(bool allowCTF);
  // A team client built from `team`'s own tokens (refreshing and logging in
  // as needed), not kept in the session.
  Result<std::shared_ptr<client::sdk::TeamClient>> TeamClientFor(const localkx::state::TeamPtr& team);

  Result<client::sdk::Options> ClientOptions(const Context& ctx);
  Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> EnrollmentClient(const std::string& url);
  // Opens `url`; when that fails prints the address for the user to open.
  void OpenUrl(const std::string& url, const std::string& actionDescription);
  void AddAccountUpdateState(AddAccountStatus status);
  // Exit code 1, text "error: <err>\n".
  static Error ErrorAndExit(const Error& err);

  // A token forwarded to this host by an upstream client over the Unix socket
  // at `socket`, for the current team: the team's URL and name come from the
  // state. Kept encrypted for 2 minutes in "ctf_cache"; a token with less than
  // 15 s left is not used.
  struct ForwardedToken {
    std::string token, url, team;
  };
  Result<ForwardedToken> ctfToken(const Context& ctx, const std::string& socket);
  Result<std::shared_ptr<localstore::dcache::Cache>> ctfCache(const Context& ctx);
  // False when there is no usable entry.
  Result<bool> ctfCacheRead(const Context& ctx, const localkx::state::TeamState& team,
                            ::client_trust_forwarding::TrustForwardResponse* out);
  Result<void> ctfCacheWrite(const Context& ctx, const localkx::state::TeamState& team,
                             const ::client_trust_forwarding::TrustForwardResponse& resp);

  // Runs `fn` holding the login lock, on the state as re-read under the lock
  // and its team with the current team's id; then takes the team's new fields
  // into the session's state.
  Result<void> withStateLock(const localkx::state::TeamPtr& team,
                             const std::function<Result<void>(localkx::state::State&, localkx::state::TeamState&)>& fn);

  bool ServiceAuth = false;
  const Context& context() const { return context_; }

  // Tests: time, back-off and the device record.
  Clock* clock = &SystemClock();
  std::function<std::unique_ptr<xbackoff::BackOff>()> lockBackOff;
  std::function<Result<std::string>(const Context&)> deviceInfo;
  Duration lockTimeout = std::chrono::seconds(900);

 private:
  Result<localkx::state::State*> load(bool hints);
  Result<localkx::state::TeamPtr> currentTeam();
  Result<std::shared_ptr<client::sdk::CompositeClient>> deviceClientFor(const localkx::state::TeamPtr& team,
                                                                        std::shared_ptr<client::sdk::CompositeClient>* cache);
  Result<void> ensureLogin(const localkx::state::TeamPtr& team,
                           const std::shared_ptr<client::sdk::CompositeClient>& device);
  Result<void> login(client::sdk::CompositeClient& device, localkx::state::State& st, localkx::state::TeamState& team);
  bool clientTokenValid(const localkx::state::TeamState& t) const;

  const flag::CliContext& ctx_;
  Context context_;
  Mutex deviceClientMtx;
  std::shared_ptr<client::sdk::CompositeClient> deviceClient KX_GUARDED_BY(deviceClientMtx);
  Mutex clientMtx;
  std::shared_ptr<client::sdk::CompositeClient> client KX_GUARDED_BY(clientMtx);
  std::shared_ptr<client::sdk::TeamClient> teamClient KX_GUARDED_BY(clientMtx);
  Mutex ctfCacheMtx;
  std::shared_ptr<localstore::dcache::Cache> _ctfCache KX_GUARDED_BY(ctfCacheMtx);
  std::once_flag loadStateOnce;
  std::optional<localkx::state::State> clientState;
  std::optional<Error> loadError;
};

// Prints records as a table (columns that are empty in every record left
// out), a describe text or indented JSON. An empty list in the default format
// is ErrNoOutput.
Result<void> printWithOptionalColumnNames(const std::vector<const printer::Record*>& in, flag::OutputFormat format,
                                          const std::vector<std::string>& cols, bool printColNames);

// "1h5m0s": the duration rounded to the nearest minute, halves away from zero.
std::string RoundedMinutes(Duration d);

}  // namespace kx::kxt
