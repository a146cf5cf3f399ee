#include "kxtd/wiring.h"

#include "lib/log/logger.h"

namespace kx::kxtd {

Result<std::shared_ptr<DeviceRecord>> NewDeviceRecord(const config::Options&,
                                                      std::shared_ptr<localstore::LocalStore>) {
  return Error("the device record is not part of this build");
}

std::shared_ptr<tasks::Task> NewRefreshTokenTask(const TaskEnv&) { return nullptr; }

AccountEventLoopParts NewAccountEventLoopTask(const TaskEnv&) { return {}; }

std::shared_ptr<tasks::Task> NewDeviceInfoSyncTask(const TaskEnv&) { return nullptr; }

Status NewRDPUserManager(const config::Options&, std::shared_ptr<localstore::LocalStore>) { return Ok(); }

std::vector<std::shared_ptr<tasks::Task>> nativeTasks(const TaskEnv& env, tasks::objsync::ObjSyncTask&) {
  std::vector<std::shared_ptr<tasks::Task>> out;
  // OS sync: registered with object sync as a watcher, then out.push_back.
  if (env.opts->DisableBroker) {
    log::WithField("DisableBroker", true)
        .Warn("kxtd: DisableBroker setting may prevent RDP and other protocols from functioning");
  }
  // RDP broker supervisor (unless DisableBroker) and the access check (when
  // env.opts->HasPlatformDefinedCapability(config::AccountStateManager)) join here.
  return out;
}

}  // namespace kx::kxtd
