// The access check ("accountStateSync"): every interval (60 s unless the
// platform names another) asks the platform whether the people logged on
// through platform-managed accounts still have access, and hands the answer
// with the current logins to the account state through the OS sync task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/sdk/client.h"
#include "client/sdk/types.h"
#include "osedit/account_state_manager/account_state.h"
#include "tasks/task.h"
#include "utils/logins/logins.h"
#include "utils/tickets/tickets.h"

namespace kx::tasks::account_state_sync {

inline constexpr Duration kDefaultCheckInterval = std::chrono::seconds(60);

// Implemented by the OS sync task; each call holds its sync mutex.
class AccountStateMediator {
 public:
  virtual ~AccountStateMediator() = default;
  virtual Result<osedit::account_state_manager::SessionInfoMap> GetSessionInfoForLoginUsernames(
      const std::vector<std::string>& names) = 0;
  virtual utils::tickets::Ticket GetTicket() = 0;
  virtual Result<bool> UpdateWithCurrentLoginsAndAccessChecks(
      const std::vector<utils::logins::LoginRecord>& login_records,
      const std::vector<client::sdk::ServerAccessCheckResponse>& access_checks,
      const utils::tickets::Ticket& start) = 0;
};

struct Deps {
  Clock* clock = nullptr;                                          // the ticker's
  std::shared_ptr<utils::logins::LoginRecordReader> loginReader;   // Windows sessions when null
};

// `client` and `mediator` must outlive the task.
std::unique_ptr<Task> New(client::sdk::ServerAccessCheckClient& client, AccountStateMediator& mediator,
                          Deps deps = {});

}  // namespace kx::tasks::account_state_sync
