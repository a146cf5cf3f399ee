// The OS sync task ("ossync"): keeps the platform's server objects of this
// server (the cache), turns a copy into the OS model with the two built-in
// Windows groups added, and lets the editor bring the local users and groups
// in line. A sync runs for every snapshot object sync offers while the task
// waits for one, and on demand for the RDP broker. Every sync and every use
// of the cache holds the sync mutex.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/sdk/server_objects.h"
#include "lib/log/typed.h"
#include "localstore/localstore.h"
#include "osedit/editor/editor.h"
#include "osedit/models/models.h"
#include "osedit/scan/scan.h"
#include "tasks/account_state_sync/account_state_sync.h"
#include "tasks/objsync/objsync.h"
#include "tasks/task.h"

namespace kx::kxtd::config {
struct Options;
}

namespace kx::tasks::ossync {

// Model ids of the built-in groups every model gets.
inline constexpr const char* kAdministratorsGroupID = "BUILTIN-A3FC-7CF8FAD6C251";
inline constexpr const char* kRemoteDesktopUsersGroupID = "BUILTIN--B750-50F1D33462FE";

// Gives the account event loop the local names of the principal accounts.
class PrincipalAccountTracker {
 public:
  virtual ~PrincipalAccountTracker() = default;
  virtual Result<std::vector<std::string>> GetPrincipalAccountUsernames() = 0;
};

// What the OS sync calls of the account event loop. While it is running,
// every sync first lets it verify the server accounts; its error skips the
// editor for that sync. The OS sync calls it without holding its sync mutex,
// so UpdateServerAccountState may wait (for a pass that calls the platform
// and account hooks) without stopping the OS sync's other callers.
class AccountEventLoop {
 public:
  virtual ~AccountEventLoop() = default;
  virtual bool IsRunning() = 0;
  virtual Result<void> UpdateServerAccountState(const Context& ctx, std::shared_ptr<osedit::scan::OS> scanner) = 0;
  virtual void SetPrincipalAccountTracker(PrincipalAccountTracker* tracker) = 0;
};

// With the capability "AccountStateManager" every change of the cache goes
// through the account state manager, and the task serves the access check as
// its mediator and the account event loop as its principal-account tracker.
// Lock order: the sync mutex, then the manager's; the manager never calls back.
class OSSyncTask : public Task,
                   public objsync::OnServerObjWatcher,
                   public account_state_sync::AccountStateMediator,
                   public PrincipalAccountTracker {
 public:
  // A brokered login from certificate attributes, then a sync. Fails and
  // touches nothing without the capability.
  virtual Result<bool> EnableUserFromAttributesAndSync(const client::sdk::ServerUser& user,
                                                       const std::optional<osedit::models::LmxEntitlements>& ent,
                                                       const std::string& opaque_session_id) = 0;
  // Stores an expiry for an on-demand user (`user_on_demand_period` > 0,
  // found by platform user id in the cache), then syncs. True when the sync
  // changed something. "No cache (ServerObjects)" before the first snapshot.
  virtual Result<bool> EnableUserAndSync(const std::string& user_id) = 0;
  // The trusts of the cache (read only); "No cache (ServerObjects), can not
  // get trusts" before the first snapshot.
  virtual Result<std::shared_ptr<const std::vector<client::sdk::ServerTrust>>> GetTrusts() = 0;
  // OnServerObj's hand-over: true when Run was waiting and takes the
  // snapshot, false when it was dropped. Never blocks.
  virtual bool Offer(std::shared_ptr<const client::sdk::ServerObjects> objects) = 0;
};

// Outside pieces; the real ones when unset.
struct Deps {
  Clock* clock = nullptr;  // the on-demand expiries and the log limit
  // Makes the editor in Init from the (possibly rate-limited) logger.
  std::function<std::unique_ptr<osedit::Syncer>(log::typed::Logger, std::shared_ptr<const kxtd::config::Options>)>
      editor;
  std::shared_ptr<utils::logins::LoginRecordReader> loginReader;  // Windows sessions when null
  // Tells the platform of each account conflict when first seen (the
  // editor's EditorDeps::report_conflict); none when null.
  osedit::goals::Conflicts::Sink reportConflict;
};

// The editor logs at most this many entries of one text at once, then one an
// hour, when LogRateLimiting is on.
inline constexpr int kLogBurst = 100;
inline constexpr double kLogPerSecond = 1.0 / 3600;

// `loop` (may be null) must outlive the task. Nothing is made until Init.
std::shared_ptr<OSSyncTask> New(std::shared_ptr<localstore::LocalStore> store, bool bulk_mode, bool log_rate_limit,
                                std::shared_ptr<const kxtd::config::Options> options, AccountEventLoop* loop,
                                std::string server_id, Deps deps = {});

}  // namespace kx::tasks::ossync
