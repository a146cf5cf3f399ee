#include "tasks/refreshtoken/refreshtoken.h"

#include <cmath>

#include "duration/duration.h"
#include "lib/log/logger.h"
#include "safefile/safefile.h"

namespace kx::tasks::refreshtoken {

namespace sdk = client::sdk;
namespace device = localkx::device;
using std::chrono::hours;

namespace {

constexpr double kMaxDriftSeconds = 10.0;

class refreshServerToken final : public Task {
 public:
  refreshServerToken(std::string tokenFile, sdk::ServerRefreshClient* client, device::Options opts, Deps deps)
      : log_(log::WithField("task", "refreshServerToken")),
        tokenFile_(std::move(tokenFile)),
        serverRefreshClient_(client),
        deviceOpts_(std::move(opts)),
        newDevice_(deps.newDevice ? std::move(deps.newDevice) : device::Current),
        newWatcher_(deps.newWatcher ? std::move(deps.newWatcher) : sshutils::keywatch::NewNoop),
        clock_(deps.clock ? deps.clock : &SystemClock()),
        rand_(deps.rand ? deps.rand : &GlobalRand()) {
    std::lock_guard lock(status_.SMtx);
    status_.SName = "refreshServerToken";
  }

  status::Status& GetStatus() override { return status_; }
  std::string Name() override { return status_.Name(); }

  kx::Status Init(const Context& ctx) override {
    ctx_ = ctx;
    kw_ = newWatcher_();
    return doRefreshServerToken();
  }

  void Run() override {
    while (true) {
      auto st = doRefreshServerToken();
      Duration wait = nextWait();
      if (!st) log_.WithField("err", st.error()).WithField("retry", wait).Error("Token refresh failed.  Retrying later.");

      // An event from the watcher ends the wait early.
      auto [wait_ctx, cancel] = WithCancel(ctx_);
      auto sub = kw_->Watch()->Subscribe([cancel](const sshutils::keywatch::Event&) { cancel(); });
      (void)clock_->Sleep(wait_ctx, wait);
      sub.Reset();
      cancel();
      if (ctx_.Done()) {
        kw_->Close();
        return;
      }
    }
  }

 private:
  Duration nextWait() {
    SystemTime now = clock_->Now();
    if (refreshBy_ != SystemTime{} && !(refreshBy_ < now)) {
      return duration::RandomTimeBetween(now + hours(1), refreshBy_, *clock_, *rand_);
    }
    return hours(1) + Duration(static_cast<int64_t>(rand_->Uniform(static_cast<uint64_t>(Duration(hours(22)).count()))));
  }

  kx::Status doRefreshServerToken() {
    auto dev = newDevice_(deviceOpts_);
    if (auto st = dev->Gather(ctx_, modes::GatherMode::kServer); !st) {
      log_.WithField("err", st.error()).Error("Failed load device info for token refresh");
      return st;
    }
    log_.WithField("token_path", tokenFile_).Info("Attempting automatic server token refresh");

    auto answer = serverRefreshClient_->RefreshServerToken(ctx_, sdk::RefreshServerTokenOptions{dev->JSON()});
    if (!answer) {
      refreshBy_ = SystemTime{};
      log_.WithField("err", answer.error()).Error("automatic refresh server token failed");
      return answer.error();
    }
    const auto& [token, when] = *answer;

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
    refreshBy_ = when.RefreshBy;

    if (token.empty()) {
      log_.Error("automatic refresh server token returned empty string. skipping.");
      return Error("request for new token returned empty string");
    }
    if (auto st = safefile::WriteFile(tokenFile_, token, 0600); !st) {
      log::WithField("err", st.error()).WithField("path", tokenFile_).Error("Failed to save refreshed device token");
      return st;
    }
    serverRefreshClient_->UpdateActiveTokenSource(sdk::NewStaticTokenSource(token));
    log_.WithField("token_path", tokenFile_).Info("Token refreshed successfully");
    return Ok();
  }

  status::Status status_;
  log::Entry log_;
  const std::string tokenFile_;
  sdk::ServerRefreshClient* const serverRefreshClient_;
  // Written by Init before Run starts, then only by Run's thread.
  SystemTime refreshBy_{};
  const device::Options deviceOpts_;
  Context ctx_;
  std::unique_ptr<sshutils::keywatch::Keywatcher> kw_;
  const std::function<std::unique_ptr<device::Device>(device::Options)> newDevice_;
  const std::function<std::unique_ptr<sshutils::keywatch::Keywatcher>()> newWatcher_;
  Clock* const clock_;
  Random* const rand_;
};

}  // namespace

std::unique_ptr<Task> New(std::string tokenFile, sdk::ServerRefreshClient* client, device::Options deviceOpts,
                          Deps deps) {
  return std::make_unique<refreshServerToken>(std::move(tokenFile), client, std::move(deviceOpts), std::move(deps));
}

}  // namespace kx::tasks::refreshtoken
