/*
 * Implements the server-token refresh task. Each refresh gathers a fresh device record, sends it,
 * logs clock drift against the platform's time and stores refresh_by. It then vets the new token,
 * writes it to the token file, and only after a good write switches the client to it. Init
 * refreshes once and tolerates only a refused token. Run refreshes at once, then sleeps until a
 * random point chosen from refresh_by_, wakes early on a key-watcher event, and closes the watcher
 * when cancelled.
 */
#include "tasks/refreshtoken/refreshtoken.h"

#include <cmath>

#include "duration/duration.h"
#include "lib/log/logger.h"
#include "base/text.h"
#include "safefile/safefile.h"
#include "utils/utils.h"

namespace kx::tasks::refreshtoken {

namespace sdk = client::sdk;
namespace device = localkx::device;
using std::chrono::hours;

namespace {

// Drift beyond 10 s in either direction is logged; 9 s is not.
constexpr double kMaxDriftSeconds = 10.0;

// A refused token is returned wrapped in this sentinel, so Init can tell it from other failures
// with Is.
const Error kErrTokenRefused = Error::Sentinel("refused");

class refreshServerToken final : public TaskBase<> {
 public:
  refreshServerToken(std::string tokenFile, sdk::ServerRefreshClient* client, device::Options opts, Deps deps)
      : TaskBase("refreshServerToken", deps.clock, deps.rand),
        token_file_(std::move(tokenFile)),
        server_refresh_client_(client),
        device_opts_(std::move(opts)),
        new_device_(deps.newDevice ? std::move(deps.newDevice) : device::Current),
        new_watcher_(deps.newWatcher ? std::move(deps.newWatcher) : sshutils::keywatch::NewNoop) {}

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    // Run uses kw_, so Init must run first.
    kw_ = new_watcher_();
    auto st = doRefreshServerToken();
    // A refused answer leaves the current token in place and in use: the
    // agent starts on it, and Run tries again.
    if (!st && Is(st.error(), kErrTokenRefused)) return Ok();
    return st;
  }

  // Refreshes immediately on entry, so Init followed by Run makes two requests before the first
  // sleep. The wait is computed after the refresh so it uses the refresh_by_ just stored or
  // cleared.
  void Run() override {
    while (true) {
      auto st = doRefreshServerToken();
      Duration wait = nextWait();
      if (!st) log_.WithField("err", st.error()).WithField("retry", wait).Error("Token refresh failed.  Retrying later.");

      // An event from the watcher ends the wait early.
      auto [wait_ctx, cancel] = WithCancel(ctx_);
      // The callback cancels only wait_ctx: a watcher event ends the sleep, and the loop refreshes
      // again instead of returning.
      auto sub = kw_->Watch()->Subscribe([cancel](const sshutils::keywatch::Event&) { cancel(); });
      (void)clock_->Sleep(wait_ctx, wait);
      // The subscription is dropped before this iteration's cancel is called, so the callback
      // cannot fire on a later iteration.
      sub.Reset();
      cancel();
      // Only cancelling ctx_ ends Run; a watcher event or the end of the sleep leads to another
      // refresh.
      if (ctx_.Done()) {
        kw_->Close();
        return;
      }
    }
  }

 private:
  // With refresh_by_ set and not yet past, the wait is random between now + 1 h and refresh_by,
  // e.g. 1 to 6 h for refresh_by six hours ahead; per the tests, thirty minutes ahead gives 30 min
  // to 1 h and exactly one hour gives 1 h. Otherwise it is 1 h plus a uniform draw below 22 h, so
  // from 1 h to just under 23 h.
  Duration nextWait() {
    SystemTime now = clock_->Now();
    // A refresh_by equal to now counts as not past.
    if (refresh_by_ != SystemTime{} && !(refresh_by_ < now)) {
      return duration::RandomTimeBetween(now + hours(1), refresh_by_, *clock_, *rand_);
    }
    return hours(1) + Duration(static_cast<int64_t>(rand_->Uniform(static_cast<uint64_t>(Duration(hours(22)).count()))));
  }

  // One answer must not lock the agent out: a new token replaces the old one
  // only when it is a device token the agent can use, for this server. No
  // error names the token itself.
  kx::Result<void> checkNewToken(const std::string& token) {
    // Among other checks, this rejects tokens carrying control characters, for example an embedded
    // CR LF.
    KX_TRY_WRAP(utils::CheckBearerToken(token), "refreshed device token");
    auto claims = utils::parseDeviceToken(token);
    if (!claims) return Error("refreshed device token: its claims do not parse");
    if (claims->ServerID.empty()) return Error("refreshed device token: no server id (did) claim");
    // Expiry is compared in whole seconds since the epoch, and an expiry equal to now counts as
    // expired.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    if (claims->Expires <= now) return Error(fmt::format("refreshed device token: expired at {}", claims->Expires));
    // If the current token file cannot be parsed, the server check is skipped and any server id is
    // accepted.
    if (auto current = utils::ParseDeviceTokenFile(token_file_); current && current->ServerID != claims->ServerID) {
      return Error(fmt::format("refreshed device token: for server {}, not this server {}", Quote(claims->ServerID),
                               Quote(current->ServerID)));
    }
    return Ok();
  }

  kx::Result<void> doRefreshServerToken() {
    auto dev = new_device_(device_opts_);
    // A failed gather returns before any request, so refresh_by_ keeps the value from the last
    // answer.
    if (auto st = dev->Gather(ctx_, modes::GatherMode::kServer); !st) {
      log_.WithField("err", st.error()).Error("Failed load device info for token refresh");
      return st;
    }
    log_.WithField("token_path", token_file_).Info("Attempting automatic server token refresh");

    auto answer = server_refresh_client_->RefreshServerToken(ctx_, sdk::RefreshServerTokenOptions{dev->JSON()});
    if (!answer) {
      // Clearing refresh_by_ makes nextWait fall back to the 1 h to 23 h random wait.
      refresh_by_ = SystemTime{};
      log_.WithField("err", answer.error()).Error("automatic refresh server token failed");
      return answer.error();
    }
    const auto& [token, when] = *answer;

    // A zero ServerTime means the answer carried no time, so no drift is computed. Drift is local
    // time minus server time, so a server 11 s behind gives +11.
    if (when.ServerTime != SystemTime{}) {
      SystemTime now = clock_->Now();
      double drift = std::chrono::duration<double>(now - when.ServerTime).count();
      if (std::fabs(drift) > kMaxDriftSeconds) {
        log_.WithField("platform_time", when.ServerTime)
            .WithField("kxtd_time", now)
            .WithField("drift", drift)
            .Error("Time drift detected. Kestrix authentication may fail. Install ntpd or other time synchronization software.");
      }
    }
    // Stored before the token checks, so an empty or refused token still schedules the next
    // refresh by this answer.
    refresh_by_ = when.RefreshBy;

    if (token.empty()) {
      log_.Error("automatic refresh server token returned empty string. skipping.");
      return Error("request for new token returned empty string");
    }
    if (auto st = checkNewToken(token); !st) {
      log_.WithField("err", st.error()).Error("Refreshed device token refused; keeping the current one");
      return kErrTokenRefused.Wrap(st.error().Message());
    }
    // The client is switched only after the write succeeds, so a failed write leaves both the file
    // and the client on the old token.
    if (auto st = safefile::WriteFile(token_file_, token, 0600); !st) {
      // Logged through the global logger rather than log_, so this line carries no task field.
      log::WithField("err", st.error()).WithField("path", token_file_).Error("Failed to save refreshed device token");
      return st;
    }
    server_refresh_client_->UpdateActiveTokenSource(sdk::NewStaticTokenSource(token));
    log_.WithField("token_path", token_file_).Info("Token refreshed successfully");
    return Ok();
  }

  const std::string token_file_;
  sdk::ServerRefreshClient* const server_refresh_client_;
  // Written by Init before Run starts, then only by Run's thread.
  SystemTime refresh_by_{};
  const device::Options device_opts_;
  Context ctx_;
  std::unique_ptr<sshutils::keywatch::Keywatcher> kw_;
  const std::function<std::unique_ptr<device::Device>(device::Options)> new_device_;
  const std::function<std::unique_ptr<sshutils::keywatch::Keywatcher>()> new_watcher_;
};

}  // namespace

std::unique_ptr<Task> New(std::string tokenFile, sdk::ServerRefreshClient* client, device::Options deviceOpts,
                          Deps deps) {
  return std::make_unique<refreshServerToken>(std::move(tokenFile), client, std::move(deviceOpts), std::move(deps));
}

}  // namespace kx::tasks::refreshtoken
