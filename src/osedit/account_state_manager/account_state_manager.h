// The account state manager: folds server syncs, brokered and on-demand
// logins, completed revocations, current logins and access checks into one
// record, integrates it into the server objects the OS sync applies, and keeps
// its durable part in the local store. One mutex serialises every operation;
// the manager never calls back into its caller.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/sdk/server_objects.h"
#include "client/sdk/types.h"
#include "lib/log/typed.h"
#include "localstore/localstore.h"
#include "osedit/account_state_manager/account_state.h"
#include "osedit/models/models.h"
#include "osedit/ondemand/ondemand.h"
#include "utils/logins/logins.h"
#include "utils/tickets/tickets.h"

namespace kx::osedit::account_state_manager {

inline constexpr Duration kDefaultBrokeredLoginGracePeriod = std::chrono::seconds(30);

inline const Error kErrStartNotBeforeEnd = Error::Sentinel("start Ticket must be before end Ticket");

class AccountStateManager {
 public:
  // Loads the stored record (a load error fails the creation). `on_demand`
  // and `clock` must outlive the manager.
  static Result<std::unique_ptr<AccountStateManager>> NewWithClock(ondemand::Manager& on_demand, Duration grace,
                                                                   const log::typed::Logger& l,
                                                                   std::shared_ptr<localstore::LocalStore> store,
                                                                   const Clock& clock);

  // Each update returns the effective objects; on error the record and the
  // store are unchanged.
  Ticket GetTicket();
  Result<client::sdk::ServerObjects> UpdateWithServerSyncState(
      std::shared_ptr<const client::sdk::ServerObjects> objects);
  Result<client::sdk::ServerObjects> UpdateWithBrokeredLogin(
      const client::sdk::ServerUser& user, const std::optional<models::LmxEntitlements>& entitlements,
      const std::vector<LoginRecord>& login_records, const std::string& opaque_session_id);
  Result<client::sdk::ServerObjects> UpdateWithOnDemandLogin(const std::string& user_id);
  Result<client::sdk::ServerObjects> UpdateWithCompletedRevocationState(const std::string& username);
  Result<client::sdk::ServerObjects> UpdateWithCurrentLoginsAndAccessChecks(
      const std::vector<LoginRecord>& login_records,
      const std::vector<client::sdk::ServerAccessCheckResponse>& access_checks, const Ticket& start);
  Result<client::sdk::ServerObjects> UpdateWithCurrentLogins(const std::vector<LoginRecord>& login_records,
                                                             const Ticket& start);
  Result<client::sdk::ServerObjects> UpdateWithAccessChecks(
      const std::vector<client::sdk::ServerAccessCheckResponse>& access_checks, const Ticket& start);
  Result<SessionInfoMap> GetSessionInfoForLoginUsernames(const std::vector<std::string>& names);
  Result<std::vector<std::string>> GetLoginUsernames();

  Duration GracePeriod() const { return grace_; }

 private:
  AccountStateManager(ondemand::Manager& od, Duration grace, log::typed::Logger l,
                      std::shared_ptr<localstore::LocalStore> store, const Clock& clock);
  // Holds mu_.
  Result<client::sdk::ServerObjects> tryIntegration(bool new_access_check, AccountState next);
  Result<void> setOnDemandExpiration(const client::sdk::ServerUser* user, int64_t period);
  Result<LoginRecordsWrap> wrapLogins(const std::vector<LoginRecord>& records, const Ticket& start);

  std::mutex mu_;
  const log::typed::Logger l_;
  const Duration grace_;
  const Clock& clock_;
  TicketDispenser dispenser_;
  ondemand::Manager& onDemand_;
  AccountState current_;  // guarded by mu_
  const std::shared_ptr<localstore::LocalStore> store_;
};

}  // namespace kx::osedit::account_state_manager
