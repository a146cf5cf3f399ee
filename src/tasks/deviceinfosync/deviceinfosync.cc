/*
 * Gathers device info periodically and submits it only when the hash of its stable JSON differs
 * from the last accepted one. Run picks each wait: a random 300–600 s first wait, then the delay
 * stored in next_period_, or the back-off while no delay is stored. doDeviceInfoSync sets
 * next_period_ after an unchanged record and after every submission attempt; gather failures leave
 * it as it was.
 */
#include "tasks/deviceinfosync/deviceinfosync.h"

#include "base/mutex.h"
#include "lib/log/logger.h"
#include "utils/utils.h"
#include "xbackoff/xbackoff.h"

namespace kx::tasks::deviceinfosync {

namespace sdk = client::sdk;
namespace device = localkx::device;
using std::chrono::seconds;

namespace {

class deviceInfoSync final : public TaskBase<> {
 public:
  // An empty device factory falls back to device::Current.
  deviceInfoSync(sdk::DeviceInfoSyncClient* client, device::Options opts, Deps deps)
      : TaskBase("deviceInfoSync", deps.clock, deps.rand),
        device_info_sync_client_(client),
        device_opts_(std::move(opts)),
        new_device_(deps.newDevice ? std::move(deps.newDevice) : device::Current) {}

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    return Ok();
  }

  void Run() override {
    // The SyncAPI profile on this task's clock and generator.
    auto backoff = xbackoff::Profile(seconds(60), seconds(60), *clock_, *rand_);
    bool first = true;
    while (true) {
      Duration next;
      {
        MutexLock lock(mtx_);
        next = next_period_;
      }
      Duration delay;
      if (first) {
        first = false;
        // The first wait is initMinPeriod plus a random offset below 300 s, so it falls between
        // 300 s and 600 s.
        delay = initMinPeriod +
                Duration(static_cast<int64_t>(rand_->Uniform(static_cast<uint64_t>((initMaxPeriod - initMinPeriod).count()))));
      } else if (next != Duration(0)) {
        // A known delay takes priority, and the back-off starts fresh for any later use.
        backoff->Reset();
        delay = next;
      } else {
        delay = backoff->NextBackOff();
      }
      if (!clock_->Sleep(ctx_, delay)) return;
      // A failed round is only logged, and the loop continues.
      if (auto st = doDeviceInfoSync(); !st) log_.WithError(st.error()).Error("DeviceInfoSync: Failed run");
    }
  }

 private:
  kx::Result<void> doDeviceInfoSync() {
    auto dev = new_device_(device_opts_);
    if (auto st = dev->Gather(ctx_, modes::GatherMode::kServer); !st) {
      log_.WithField("err", st.error()).Error("Failed load device info for deviceInfoSync");
      return st;
    }
    std::string info = dev->JSON();
    // Only the stable form is hashed, so fields that change on every gather do not cause a
    // submission.
    std::string hash = utils::HashBytes(dev->JSONStable());
    if (hash == device_info_hash_) {
      {
        MutexLock lock(mtx_);
        next_period_ = defaultPeriod;
      }
      log_.Debug("DeviceInfoSync: No change, not submitting device info");
      return Ok();
    }

    auto delay = device_info_sync_client_->SubmitDeviceInfo(ctx_, sdk::DeviceInfoOptions{std::move(info)});
    // A failed submission gives 0, which is outside the bounds, so the next try comes after
    // defaultPeriod.
    Duration d = delay ? *delay : Duration(0);
    {
      MutexLock lock(mtx_);
      // For example, 5 s or 7200 s becomes 300 s, while 10 s and 3600 s are used as given.
      next_period_ = (d >= minPeriod && d <= maxPeriod) ? d : defaultPeriod;
    }
    if (!delay) {
      log_.WithError(delay.error()).Error("DeviceInfoSync: DeviceInfo response error");
      return delay.error();
    }
    // The hash is stored only after acceptance, so a rejected record is gathered and submitted
    // again.
    device_info_hash_ = std::move(hash);
    device_ = std::move(dev);
    return Ok();
  }

  // Only Run's thread touches these.
  std::string device_info_hash_;  // of the last record the platform accepted
  std::unique_ptr<device::Device> device_;
  sdk::DeviceInfoSyncClient* const device_info_sync_client_;
  Mutex mtx_;
  Duration next_period_ KX_GUARDED_BY(mtx_){0};  // 0: no delay set yet
  const device::Options device_opts_;
  Context ctx_;
  const std::function<std::unique_ptr<device::Device>(device::Options)> new_device_;
};

}  // namespace

std::unique_ptr<Task> New(sdk::DeviceInfoSyncClient* client, device::Options deviceOpts, Deps deps) {
  return std::make_unique<deviceInfoSync>(client, std::move(deviceOpts), std::move(deps));
}

}  // namespace kx::tasks::deviceinfosync
