// Where the tasks of other areas join a pass. Each constructor returns null
// (or nothing) while its area is not part of the program, so adding one is a
// change here and nowhere else.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "kxtd/kxtd.h"
#include "tasks/objsync/objsync.h"

namespace kx::account_event_loop_controller {
class AccountEventLoopController;
}
namespace kx::tasks::ossync {
class AccountEventLoop;
}

namespace kx::kxtd {

// One task in three roles; the pointers live as long as `task`.
struct AccountEventLoopParts {
  std::shared_ptr<tasks::Task> task;
  account_event_loop_controller::AccountEventLoopController* controller = nullptr;  // for object sync
  tasks::ossync::AccountEventLoop* loop = nullptr;                                   // for the OS sync
};

// Server-token refresh ("refreshServerToken").
std::shared_ptr<tasks::Task> NewRefreshTokenTask(const TaskEnv& env);
// Account event loop ("accountEventLoop") with a fresh key pair; a failed key
// fails the pass.
Result<AccountEventLoopParts> NewAccountEventLoopTask(const TaskEnv& env);
// Device-info sync ("deviceInfoSync").
std::shared_ptr<tasks::Task> NewDeviceInfoSyncTask(const TaskEnv& env);
// The RDP user manager of the pass.
Result<void> NewRDPUserManager(const config::Options& opts, std::shared_ptr<localstore::LocalStore> store);
// The Windows tasks: OS sync (a watcher of object sync), the RDP broker
// supervisor unless DisableBroker, and the access check when the platform
// grants "AccountStateManager".
std::vector<std::shared_ptr<tasks::Task>> nativeTasks(const TaskEnv& env, tasks::objsync::ObjSyncTask& objsync);

}  // namespace kx::kxtd
