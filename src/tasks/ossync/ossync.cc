/*
 * Keeps the platform's latest server objects as an immutable cache. Each sync copies that cache
 * into an OS model, adds the two built-in Windows groups, and passes the model to the editor
 * (Syncer), which applies it locally. Snapshots reach Run through a one-slot hand-over under inMu_
 * that accepts only while Run is waiting. The brokered-login, on-demand and access-check entry
 * points run the same sync on the caller's thread. Every sync first calls verifyServerAccounts
 * without mtx_, then takes mtx_, replaces the cache (through the account state manager when it
 * exists) and runs runSyncFromCache.
 */
#include "tasks/ossync/ossync.h"

#include <nlohmann/json.hpp>

#include "base/interval.h"
#include "base/mutex.h"
#include "kxtd/config/config.h"
#include "logsupp/logsupp.h"
#include "osedit/account_state_manager/account_state_manager.h"
#include "osedit/convert.h"
#include "osedit/ondemand/ondemand.h"
#include "utils/logins/win_sessions/win_sessions.h"
#include "xsys/xwin/users.h"

namespace kx::tasks::ossync {

namespace sdk = client::sdk;
namespace models = osedit::models;
namespace typed = log::typed;
namespace xwin = xsys::xwin;
namespace asm_ = osedit::account_state_manager;

namespace {

// Returned by every sync and by EnableUserAndSync until a snapshot or a manager update has filled
// cache_.
const Error kErrNoCache = Error::Sentinel("No cache (ServerObjects)");
const Error kErrNoAccountState =
    Error::Sentinel("ossync: the account state manager is not in use (capability \"AccountStateManager\" not granted)");

// An active group flagged as a local built-in, named by its localized Windows name; `members` is a
// JSON array of model user ids.
models::Group BuiltinGroup(std::string name, nlohmann::json members) {
  models::Group g;
  g.attrs[std::string(models::attr::kWindowsGroupName)] = std::move(name);
  g.attrs[std::string(models::attr::kGroupStatus)] = "ACTIVE";
  g.attrs[std::string(models::attr::kGroupMembers)] = std::move(members);
  g.attrs[std::string(models::attr::kLocalWindowsGroupBuiltin)] = true;
  return g;
}

// Adds the Administrators and Remote Desktop Users groups under their fixed
// ids, with their local (localized) names; the model is unchanged on error.
Result<void> osMutate(models::OS& model) {
  // Both names are resolved before anything is written, so a failed lookup returns early with
  // model.Groups untouched.
  KX_ASSIGN_OR_RETURN(std::string rdp, xwin::GetNameFromSid(xwin::WinBuiltinRemoteDesktopUsersSid));
  KX_ASSIGN_OR_RETURN(std::string admins, xwin::GetNameFromSid(xwin::WinBuiltinAdministratorsSid));
  nlohmann::json rdp_members = nlohmann::json::array(), admin_members = nlohmann::json::array();
  // Every model user joins Remote Desktop Users, and only some join Administrators. For example,
  // user a with WindowsAdmin true and user b without it give rdp [a, b] and admins [a].
  for (const auto& [id, user] : model.Users) {
    rdp_members.push_back(id);
    // Only a boolean true counts.
    if (Result<bool> admin = user.WindowsAdmin(); admin && *admin) admin_members.push_back(id);
  }
  // insert_or_assign overwrites any group the platform sent under the same id.
  model.Groups.insert_or_assign(kRemoteDesktopUsersGroupID, BuiltinGroup(std::move(rdp), std::move(rdp_members)));
  model.Groups.insert_or_assign(kAdministratorsGroupID, BuiltinGroup(std::move(admins), std::move(admin_members)));
  return Ok();
}

// The task: Init builds the editor, the on-demand manager and, with the capability, the account
// state manager. Run and the entry points then share the sync path under mtx_.
class osSync final : public TaskBase<OSSyncTask> {
 public:
  osSync(std::shared_ptr<localstore::LocalStore> store, bool bulk_mode, bool log_rate_limit,
         std::shared_ptr<const kxtd::config::Options> options, AccountEventLoop* loop, std::string server_id,
         Deps deps)
      : TaskBase("ossync", deps.clock, nullptr),
        serverID_(std::move(server_id)),
        store_(std::move(store)),
        options_(std::move(options)),
        accountEventLoop_(loop),
        bulkMode_(bulk_mode),
        logRateLimit_(log_rate_limit),
        makeEditor_(std::move(deps.editor)),
        injectedReader_(std::move(deps.loginReader)) {
    // Without an injected factory, Init gets the real editor; the lambda captures clock_ as the
    // base class set it, along with the conflict sink.
    if (!makeEditor_) {
      // Retry times of failed changes run on the task's clock.
      makeEditor_ = [clock = clock_, report = std::move(deps.reportConflict)](typed::Logger l, auto opts) {
        osedit::EditorDeps editor_deps;
        editor_deps.clock = clock;
        editor_deps.report_conflict = report;
        return osedit::NewEditor(std::move(l), opts, std::move(editor_deps));
      };
    }
  }

  // Everything is built under mtx_. The logger is copied into the account state manager before it
  // is moved into the editor, so the editor must be made last.
  kx::Result<void> Init(const Context& ctx) override {
    typed::Logger l = typed::L();
    if (logRateLimit_) {
      Clock* clock = clock_;
      // With kLogPerSecond = 1/3600 and kLogBurst = 100, a text may log 100 times at once and then
      // once an hour, timed by the task's clock.
      l = typed::Logger(logsupp::newN(l.core(), kLogPerSecond, kLogBurst, [clock] { return clock->Now(); }), clock);
    }
    MutexLock lock(mtx_);
    odMgr_ = osedit::ondemand::NewManager(store_, *clock_);
    if (hasAccountStateCapability()) {
      // A configured 45 gives 45 s; 0 selects the scaled default instead.
      Duration grace = std::chrono::seconds(options_->BrokeredLoginGracePeriodInSeconds);
      if (options_->BrokeredLoginGracePeriodInSeconds == 0) {
        l.Debug("using default brokered login grace period of 30s");
        grace = ScaledInterval(asm_::kDefaultBrokeredLoginGracePeriod);
      }
      // A manager that fails to load returns before sync_ is made, so every later sync fails with
      // "not initialised".
      KX_ASSIGN_OR_RETURN(accountState_, asm_::AccountStateManager::NewWithClock(*odMgr_, grace, l, store_, *clock_));
      // The task registers as principal-account tracker only when the capability is granted.
      if (accountEventLoop_) accountEventLoop_->SetPrincipalAccountTracker(this);
      loginReader_ = injectedReader_ ? injectedReader_
                                     : std::make_shared<utils::logins::win_sessions::WinLoginRecordReader>();
    }
    sync_ = makeEditor_(std::move(l), options_);
    // Syncs and verifyServerAccounts use this context; Run reads it through TaskContext.
    ctx_ = ctx;
    return Ok();
  }

  // The snapshot is taken out of input_ under inMu_, and the sync runs without inMu_. An Offer
  // during a sync therefore returns false at once instead of blocking. Errors are logged and the
  // loop waits again.
  void Run() override {
    Context ctx = TaskContext();
    // Wakes the wait on cancellation even when no snapshot ever arrives; the registration lasts
    // until Run returns.
    DoneRegistration wake = ctx.OnDone([this] {
      MutexLock l(inMu_);
      inCv_.SignalAll();
    });
    while (true) {
      std::shared_ptr<const sdk::ServerObjects> snapshot;
      {
        MutexLock l(inMu_);
        waiting_ = true;
        inCv_.Wait(inMu_, [&] {
          inMu_.AssertHeld();
          return input_ != nullptr || ctx.Done();
        });
        waiting_ = false;
        // Cancellation wins over a pending snapshot, which is dropped.
        if (ctx.Done()) {
          input_.reset();
          return;
        }
        snapshot = std::move(input_);
      }
      // Whether the sync changed anything is ignored here.
      if (Result<bool> r = runSync(std::move(snapshot)); !r)
        log_.WithField("err", r.error()).Error("sync users attempt failed.");
    }
  }

  // A snapshot offered while Run is busy is dropped; the result of Offer is not passed on.
  kx::Result<void> OnServerObj(std::shared_ptr<const sdk::ServerObjects> objects) override {
    Offer(std::move(objects));
    return Ok();
  }

  bool Offer(std::shared_ptr<const sdk::ServerObjects> objects) override {
    MutexLock l(inMu_);
    // Refused when Run is not inside its wait, a snapshot is already pending, or the pointer is
    // null. If two Offers arrive during one wait, the first returns true and the second false.
    if (!waiting_ || input_ || !objects) return false;
    input_ = std::move(objects);
    waiting_ = false;  // one hand-over per wait
    inCv_.SignalAll();
    return true;
  }

  // With the manager, the on-demand login is recorded there and its objects become the cache.
  // Without it, the user's on-demand period is read from the current cache. A user id that is not
  // found, or a period of 0, stores no expiry and only syncs.
  Result<bool> EnableUserAndSync(const std::string& user_id) override {
    Result<void> verified = verifyServerAccounts();
    MutexLock lock(mtx_);
    log_.WithField("userID", user_id).Debug("EnableAndSync lock received, enabling user");
    if (accountState_) {
      KX_ASSIGN_OR_RETURN(sdk::ServerObjects objs, accountState_->UpdateWithOnDemandLogin(user_id));
      setCache(std::move(objs));
      return runSyncFromCache(verified);
    }
    if (!cache_) return kErrNoCache;
    int64_t period = 0;
    // The first user with a matching id decides; later duplicates are not read.
    for (const auto& u : cache_->Users) {
      if (u.ID != user_id) continue;
      period = models::User{u.Attributes}.UserOnDemandPeriod();
      break;
    }
    if (period > 0) {
      if (!odMgr_) return Error("ossync: not initialised");
      SystemTime expiration = osedit::ondemand::ExpiryAfter(clock_->Now(), period);
      log_.WithFields({{"periodSeconds", period}, {"expiration", expiration}, {"userID", user_id}})
          .Debug("Setting user expiration");
      KX_TRY(odMgr_->SetUserExpires(user_id, expiration));
    }
    return runSyncFromCache(verified);
  }

  Result<bool> EnableUserFromAttributesAndSync(const sdk::ServerUser& user,
                                               const std::optional<models::LmxEntitlements>& ent,
                                               const std::string& opaque_session_id) override {
    Result<void> verified = verifyServerAccounts();
    MutexLock lock(mtx_);
    if (!accountState_) return kErrNoAccountState;
    // The records are read under mtx_. A read failure is wrapped with "ReadLoginRecords" and
    // leaves the manager and the cache unchanged.
    KX_ASSIGN_OR_WRAP(std::vector<utils::logins::LoginRecord> records, loginReader_->ReadLoginRecords(),
                      "ReadLoginRecords");
    KX_ASSIGN_OR_RETURN(sdk::ServerObjects objs,
                        accountState_->UpdateWithBrokeredLogin(user, ent, records, opaque_session_id));
    setCache(std::move(objs));
    return runSyncFromCache(verified);
  }

  Result<asm_::SessionInfoMap> GetSessionInfoForLoginUsernames(const std::vector<std::string>& names) override {
    MutexLock lock(mtx_);
    if (!accountState_) return kErrNoAccountState;
    return accountState_->GetSessionInfoForLoginUsernames(names);
  }

  // Without the manager, a default-constructed Ticket is returned.
  utils::tickets::Ticket GetTicket() override {
    MutexLock lock(mtx_);
    // Only the access check asks, and it exists only with the manager.
    return accountState_ ? accountState_->GetTicket() : utils::tickets::Ticket();
  }

  Result<bool> UpdateWithCurrentLoginsAndAccessChecks(const std::vector<utils::logins::LoginRecord>& records,
                                                      const std::vector<sdk::ServerAccessCheckResponse>& checks,
                                                      const utils::tickets::Ticket& start) override {
    Result<void> verified = verifyServerAccounts();
    MutexLock lock(mtx_);
    if (!accountState_) return kErrNoAccountState;
    // The manager's result replaces the cache only on success; on error the previous cache stays.
    KX_ASSIGN_OR_RETURN(sdk::ServerObjects objs,
                        accountState_->UpdateWithCurrentLoginsAndAccessChecks(records, checks, start));
    setCache(std::move(objs));
    return runSyncFromCache(verified);
  }

  Result<std::vector<std::string>> GetPrincipalAccountUsernames() override {
    MutexLock lock(mtx_);
    if (!accountState_) return kErrNoAccountState;
    return accountState_->GetLoginUsernames();
  }

  // An aliasing pointer to the cache's Trusts that shares ownership of the whole snapshot, so it
  // stays valid after cache_ is replaced.
  Result<std::shared_ptr<const std::vector<sdk::ServerTrust>>> GetTrusts() override {
    MutexLock lock(mtx_);
    if (!cache_) return Error("No cache (ServerObjects), can not get trusts");
    return std::shared_ptr<const std::vector<sdk::ServerTrust>>(cache_, &cache_->Trusts);
  }

 private:
  // Read here rather than through the options' own method, which lives in the
  // agent's configuration library.
  bool hasAccountStateCapability() const {
    // Missing options, a missing map, a missing key or a false value all mean the capability is
    // absent.
    if (!options_ || !options_->PlatformDefinedCapabilities) return false;
    auto it = options_->PlatformDefinedCapabilities->find(kxtd::config::AccountStateManager);
    return it != options_->PlatformDefinedCapabilities->end() && it->second;
  }

  // Takes mtx_ itself, so it must not be called while mtx_ is held.
  Context TaskContext() KX_EXCLUDES(mtx_) {
    MutexLock lock(mtx_);
    return ctx_;
  }

  // If the manager rejects a snapshot, the function returns before setCache, so the previous cache
  // stays and the next snapshot is tried against it. Without the manager, the snapshot becomes the
  // cache as it is.
  Result<bool> runSync(std::shared_ptr<const sdk::ServerObjects> snapshot) {
    Result<void> verified = verifyServerAccounts();
    MutexLock lock(mtx_);
    if (accountState_) {
      KX_ASSIGN_OR_RETURN(sdk::ServerObjects objs, accountState_->UpdateWithServerSyncState(std::move(snapshot)));
      setCache(std::move(objs));
    } else {
      cache_ = std::move(snapshot);
    }
    return runSyncFromCache(verified);
  }

  // Always a new const object, never an edit, so pointers handed out earlier (GetTrusts) keep the
  // old state.
  void setCache(sdk::ServerObjects objs) KX_REQUIRES(mtx_) {
    cache_ = std::make_shared<const sdk::ServerObjects>(std::move(objs));
  }

  // While the account event loop runs, every sync first lets it verify the
  // server accounts; its error skips the editor. The loop may hold what this
  // waits for across a platform call and account hooks, so it is called
  // without the sync mutex: that mutex is never held while calling out.
  Result<void> verifyServerAccounts() KX_EXCLUDES(mtx_) {
    // With no loop, or a loop that is not running, verification counts as passed.
    if (!accountEventLoop_ || !accountEventLoop_->IsRunning()) return Ok();
    // A fresh scanner is made for every call.
    return accountEventLoop_->UpdateServerAccountState(TaskContext(), osedit::scan::New());
  }

  // What the kill-all executor reports inside a sync (mtx_ already held):
  // the completion goes through the manager and its objects become the cache.
  class completedRevocations final : public osedit::actions::AccountStateManager {
   public:
    explicit completedRevocations(osSync& t) : t_(t) {}
    Result<void> UpdateWithCompletedRevocationState(std::string_view name) override {
      // runSyncFromCache passes this reporter only when accountState_ is set, so the dereference
      // below always has a manager.
      t_.mtx_.AssertHeld();
      KX_ASSIGN_OR_RETURN(sdk::ServerObjects objs, t_.accountState_->UpdateWithCompletedRevocationState(std::string(name)));
      t_.setCache(std::move(objs));
      return Ok();
    }

   private:
    osSync& t_;
  };

  // `verified`: what verifyServerAccounts said before the mutex was taken.
  Result<bool> runSyncFromCache(const Result<void>& verified) KX_REQUIRES(mtx_) {
    // Checks run in order: cache, initialisation, model build, built-in groups, then the
    // verification result. Model errors are reported ahead of a failed verification. The model is
    // built from Copy(), so the shared cache is never edited.
    if (!cache_) return kErrNoCache;
    if (!sync_ || !odMgr_) return Error("ossync: not initialised");
    KX_ASSIGN_OR_RETURN(models::OS model, osedit::ModelFromClientServerObjects(cache_->Copy(), *odMgr_));
    KX_TRY(osMutate(model));
    // Bulk mode can only be switched on here, never off.
    if (bulkMode_) model.BulkMode = true;
    model.ConfigOptions = options_;
    if (!verified) return verified.error();
    completedRevocations reports(*this);
    // The reporter lives on this stack frame, so it is valid only for this Sync call.
    return sync_->Sync(ctx_, model, store_, serverID_, accountState_ ? &reports : nullptr);
  }

  const std::string serverID_;
  const std::shared_ptr<localstore::LocalStore> store_;
  const std::shared_ptr<const kxtd::config::Options> options_;
  // Not owned; the header requires it to outlive the task.
  AccountEventLoop* const accountEventLoop_;
  const bool bulkMode_;
  const bool logRateLimit_;
  std::function<std::unique_ptr<osedit::Syncer>(typed::Logger, std::shared_ptr<const kxtd::config::Options>)>
      makeEditor_;
  // When null, Init falls back to the Windows session reader.
  const std::shared_ptr<utils::logins::LoginRecordReader> injectedReader_;

  // The hand-over between OnServerObj and a waiting Run; never queues.
  Mutex inMu_;
  CondVar inCv_;
  // True only while Run is inside its wait; Offer clears it so that a wait accepts one snapshot.
  bool waiting_ KX_GUARDED_BY(inMu_) = false;
  std::shared_ptr<const sdk::ServerObjects> input_ KX_GUARDED_BY(inMu_);

  // The sync mutex: every sync and every use of the cache. Never held while
  // calling the account event loop (verifyServerAccounts).
  Mutex mtx_;
  Context ctx_ KX_GUARDED_BY(mtx_);
  std::unique_ptr<osedit::Syncer> sync_ KX_GUARDED_BY(mtx_);
  std::unique_ptr<osedit::ondemand::Manager> odMgr_ KX_GUARDED_BY(mtx_);
  std::shared_ptr<const sdk::ServerObjects> cache_ KX_GUARDED_BY(mtx_);  // replaced, never edited
  // With the capability only; made in Init, then kept. Declared after odMgr_,
  // which it uses.
  std::unique_ptr<asm_::AccountStateManager> accountState_ KX_GUARDED_BY(mtx_);
  // Set only with the capability; every use is preceded by a check of accountState_.
  std::shared_ptr<utils::logins::LoginRecordReader> loginReader_ KX_GUARDED_BY(mtx_);
};

}  // namespace

std::shared_ptr<OSSyncTask> New(std::shared_ptr<localstore::LocalStore> store, bool bulk_mode, bool log_rate_limit,
                                std::shared_ptr<const kxtd::config::Options> options, AccountEventLoop* loop,
                                std::string server_id, Deps deps) {
  return std::make_shared<osSync>(std::move(store), bulk_mode, log_rate_limit, std::move(options), loop,
                                  std::move(server_id), std::move(deps));
}

}  // namespace kx::tasks::ossync
