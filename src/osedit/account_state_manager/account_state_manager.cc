/*
 * Implements the manager's operations. Each update takes the mutex, builds a candidate record from
 * `current_` with the pure transitions, and hands it to tryIntegration, which integrates it,
 * writes it to the store, and only then swaps it in. One dispenser stamps every input with a
 * ticket. That dispenser is re-seeded from the stored record when the manager is created, so
 * stored and new tickets can be ordered against each other. A failed store write is logged but
 * does not fail the update.
 */
#include "osedit/account_state_manager/account_state_manager.h"

#include <nlohmann/json.hpp>

namespace kx::osedit::account_state_manager {

namespace sdk = client::sdk;
namespace typed = log::typed;

AccountStateManager::AccountStateManager(ondemand::Manager& od, Duration grace, typed::Logger l,
                                         std::shared_ptr<localstore::LocalStore> store, const Clock& clock)
    : l_(std::move(l)), grace_(grace), clock_(clock), dispenser_(clock), onDemand_(od), store_(std::move(store)) {}

Result<std::unique_ptr<AccountStateManager>> AccountStateManager::NewWithClock(
    ondemand::Manager& od, Duration grace, const typed::Logger& l, std::shared_ptr<localstore::LocalStore> store,
    const Clock& clock) {
  // The store is dereferenced by Deserialize right after construction, so a null one is refused
  // before anything is built.
  if (!store) return Error("account state manager: no local store");
  std::unique_ptr<AccountStateManager> m(
      new AccountStateManager(od, grace, l.With({typed::String("svc", "AccountStateManager")}), store, clock));
  // Loading runs after construction so it can use the manager's own tagged logger and dispenser;
  // on error the half-built manager is dropped with the result.
  KX_ASSIGN_OR_RETURN(m->current_, Deserialize(m->l_, *store, m->dispenser_));
  return m;
}

// Callers take a start ticket here before gathering login records or access checks, then pass it
// back as `start`. The lock is needed because updates draw from the same dispenser.
Ticket AccountStateManager::GetTicket() {
  std::lock_guard lock(mu_);
  return dispenser_.GetTicket();
}

// Integration comes first, so an integration error returns before the store or `current_` is
// touched. A persist failure only warns, so `current_` still advances and the stored record lags
// until the next successful write.
Result<sdk::ServerObjects> AccountStateManager::tryIntegration(bool new_access_check, AccountState next) {
  KX_ASSIGN_OR_RETURN(sdk::ServerObjects objs, Integrate(next, new_access_check, onDemand_));
  if (Result<void> st = PersistToStore(l_, *store_, next); !st)
    l_.Warn("error while persisting account state to store", {typed::Err(st.error())});
  current_ = std::move(next);
  return objs;
}

Result<sdk::ServerObjects> AccountStateManager::UpdateWithServerSyncState(
    std::shared_ptr<const sdk::ServerObjects> objects) {
  std::lock_guard lock(mu_);
  l_.Debug("UpdateWithServerSyncState called");
  Ticket t = dispenser_.GetTicket();
  AccountState next = current_;
  next.ServerSyncState = {std::move(objects), t};
  // A fresh snapshot drops the usernames kept from the previous sync.
  next.PersistedServerSyncUsernames.clear();
  return tryIntegration(false, std::move(next));
}

Result<void> AccountStateManager::setOnDemandExpiration(const sdk::ServerUser* user, int64_t period) {
  // A missing user or a period of zero or less means there is no expiry to set, which counts as
  // success.
  if (user == nullptr || period <= 0) return Ok();
  KX_ASSIGN_OR_RETURN(std::string team, models::User{user->Attributes}.TeamUserID());
  SystemTime expiration = ondemand::ExpiryAfter(clock_.Now(), period);
  l_.Debug("Setting user expiration", {typed::Int("periodSeconds", period), typed::Time("expiration", expiration),
                                       typed::String("teamUserID", team)});
  // On-demand entries are keyed by prefix plus team user id, so team "t-7" becomes
  // "team-user-id:t-7".
  return onDemand_.SetUserExpires(kTeamUserIDPrefix + team, expiration);
}

Result<sdk::ServerObjects> AccountStateManager::UpdateWithBrokeredLogin(
    const sdk::ServerUser& user, const std::optional<models::LmxEntitlements>& entitlements,
    const std::vector<LoginRecord>& login_records, const std::string& opaque_session_id) {
  std::lock_guard lock(mu_);
  l_.Debug("UpdateWithBrokeredLogin called");
  // This single ticket stamps the holder, the login, and both ends of the login-record window.
  Ticket t = dispenser_.GetTicket();
  KX_ASSIGN_OR_RETURN(UserHolder h, NewUserHolder(user, entitlements, false, opaque_session_id, t));
  BrokeredLogin login{std::move(h), t};
  // Persistence is judged against the record as it stands, before this login is added.
  KX_ASSIGN_OR_RETURN(login.User.Persistent, IsBrokeredLoginPersistent(current_, login));
  int64_t period = models::User{login.User.Attrs()}.UserOnDemandPeriod();
  // The expiry is written to the on-demand manager before the record changes, and later steps do
  // not undo it.
  KX_TRY(setOnDemandExpiration(&login.User.ServerUser, period));
  LoginRecordsWrap lr{login_records, t, t};
  KX_ASSIGN_OR_RETURN(AccountState next, WithBrokeredLogin(current_, login, lr, l_));
  return tryIntegration(false, std::move(next));
}

Result<sdk::ServerObjects> AccountStateManager::UpdateWithOnDemandLogin(const std::string& user_id) {
  std::lock_guard lock(mu_);
  l_.Debug("UpdateWithOnDemandLogin called");
  const sdk::ServerUser* user = nullptr;
  // Lookup is by server-sync user ID. With no sync yet or an unknown ID, `user` stays null: no
  // expiry is set, yet the unchanged record is still integrated and returned.
  if (const auto& objs = current_.ServerSyncState.ServerObjects) {
    for (const auto& u : objs->Users) {
      if (u.ID == user_id) {
        user = &u;
        break;
      }
    }
  }
  int64_t period = user ? models::User{user->Attributes}.UserOnDemandPeriod() : 0;
  KX_TRY(setOnDemandExpiration(user, period));
  return tryIntegration(false, current_);
}

Result<sdk::ServerObjects> AccountStateManager::UpdateWithCompletedRevocationState(const std::string& username) {
  std::lock_guard lock(mu_);
  l_.Debug("UpdateWithCompletedRevocationState called");
  Ticket t = dispenser_.GetTicket();
  KX_ASSIGN_OR_RETURN(AccountState next,
                      WithRevocationState(current_, RevocationStateWrap{username, false, REVOKE_COMPLETE, t}, l_));
  return tryIntegration(false, std::move(next));
}

Result<LoginRecordsWrap> AccountStateManager::wrapLogins(const std::vector<LoginRecord>& records,
                                                          const Ticket& start) {
  // The end ticket is drawn now, so the window covers everything from the caller's start ticket up
  // to this call.
  Ticket end = dispenser_.GetTicket();
  KX_ASSIGN_OR_RETURN(bool before, start.Before(end));
  if (!before) return kErrStartNotBeforeEnd;
  return LoginRecordsWrap{records, start, end};
}

Result<sdk::ServerObjects> AccountStateManager::UpdateWithCurrentLoginsAndAccessChecks(
    const std::vector<LoginRecord>& login_records, const std::vector<sdk::ServerAccessCheckResponse>& access_checks,
    const Ticket& start) {
  std::lock_guard lock(mu_);
  l_.Debug("UpdateWithCurrentLoginsAndAccessChecks called");
  KX_ASSIGN_OR_RETURN(LoginRecordsWrap lr, wrapLogins(login_records, start));
  // Login records are filtered first. Access checks then filter that result with preserve_removed
  // set, unlike the standalone access-check update, which passes false.
  KX_ASSIGN_OR_RETURN(AccountState next, FilterBrokeredLoginsViaLoginRecords(current_, lr, grace_, false));
  KX_ASSIGN_OR_RETURN(next, FilterBrokeredLoginsViaAccessChecks(next, AccessCheckWrap{access_checks, start}, true));
  // True tells integration that a new access check arrived; of these updates, only the two that
  // take access checks pass it.
  return tryIntegration(true, std::move(next));
}

Result<sdk::ServerObjects> AccountStateManager::UpdateWithCurrentLogins(const std::vector<LoginRecord>& login_records,
                                                                        const Ticket& start) {
  std::lock_guard lock(mu_);
  l_.Debug("UpdateWithCurrentLogins called");
  KX_ASSIGN_OR_RETURN(LoginRecordsWrap lr, wrapLogins(login_records, start));
  KX_ASSIGN_OR_RETURN(AccountState next, FilterBrokeredLoginsViaLoginRecords(current_, lr, grace_, false));
  return tryIntegration(false, std::move(next));
}

Result<sdk::ServerObjects> AccountStateManager::UpdateWithAccessChecks(
    const std::vector<sdk::ServerAccessCheckResponse>& access_checks, const Ticket& start) {
  std::lock_guard lock(mu_);
  l_.Debug("UpdateWithAccessChecks called");
  // This is the same ordering check wrapLogins makes; the end ticket serves only that check.
  Ticket end = dispenser_.GetTicket();
  KX_ASSIGN_OR_RETURN(bool before, start.Before(end));
  if (!before) return kErrStartNotBeforeEnd;
  KX_ASSIGN_OR_RETURN(AccountState next,
                      FilterBrokeredLoginsViaAccessChecks(current_, AccessCheckWrap{access_checks, start}, false));
  return tryIntegration(true, std::move(next));
}

Result<SessionInfoMap> AccountStateManager::GetSessionInfoForLoginUsernames(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  return MapLoginUsernamesToSessionInfo(current_, names);
}

Result<std::vector<std::string>> AccountStateManager::GetLoginUsernames() {
  std::lock_guard lock(mu_);
  Names n = account_state_manager::GetLoginUsernames(current_);
  // Unlike the free function, one unreadable name fails the whole call and the names that were
  // found are dropped.
  if (n.err) return *n.err;
  return n.names;
}

}  // namespace kx::osedit::account_state_manager
