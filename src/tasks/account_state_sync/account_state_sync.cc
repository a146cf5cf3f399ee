/*
 * Runs a periodic access check on its own thread. Init builds a ticker at the current check
 * interval and picks the login reader, and Run calls checkAccess on each tick until the ticker's
 * Wait returns false. Each check takes a ticket from the mediator, reads and filters the current
 * logins, and asks the mediator which names map to sessions. It sends those sessions to the
 * platform and hands the logins and answers back to the mediator with that ticket. A positive
 * interval in the platform's answer resets the ticker, and Run does nothing unless Init has run
 * first.
 */
#include "tasks/account_state_sync/account_state_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/interval.h"
#include "utils/logins/win_sessions/win_sessions.h"
#include "utils/ticker/ticker.h"

namespace kx::tasks::account_state_sync {

namespace sdk = client::sdk;
using utils::logins::LoginRecord;

namespace {

class accountStateSyncTask final : public TaskBase<> {
 public:
  accountStateSyncTask(sdk::ServerAccessCheckClient& client, AccountStateMediator& mediator, Deps deps)
      : TaskBase("accountStateSync", deps.clock, nullptr),
        client_(client),
        mediator_(mediator),
        injectedReader_(std::move(deps.loginReader)) {}

  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    ticker_.emplace(*clock_, checkInterval_);
    // An injected reader wins over the Windows sessions reader, which lets a test replace it.
    reader_ = injectedReader_ ? injectedReader_ : std::make_shared<utils::logins::win_sessions::WinLoginRecordReader>();
    return Ok();
  }

  void Run() override {
    // Without Init there is no ticker, so Run returns at once.
    if (!ticker_) return;
    // Checks run on this thread, one after the other.
    while (ticker_->Wait(ctx_)) checkAccess();
  }

 private:
  void checkAccess() {
    // The ticket is taken before the logins are read, and it is passed to whichever update this
    // check makes.
    utils::tickets::Ticket start = mediator_.GetTicket();
    Result<std::vector<LoginRecord>> records = reader_->ReadLoginRecords();
    // A failed read is only logged: no update is made, and the task waits for the next tick.
    if (!records) {
      log_.Errorf("AccountStateSyncTask: error while reading currently logged in users: {}",
                  records.error().Message());
      return;
    }
    // A logon screen (a session without a user) is nobody logged on.
    std::erase_if(*records, [](const LoginRecord& r) { return r.Username.empty(); });
    if (records->empty()) {
      log_.Debug("AccountStateSyncTask: no currently logged-in users were detected");
      // With nobody logged on, the mediator gets empty logins and empty checks, and the platform
      // is not called.
      if (Result<bool> r = mediator_.UpdateWithCurrentLoginsAndAccessChecks({}, {}, start); !r)
        log_.Errorf("AccountStateSyncTask: error while updating account state after no detected logins: {}",
                    r.error().Message());
      return;
    }
    log_.Debugf("AccountStateSyncTask: login records had {} elements", records->size());
    std::vector<std::string> names;
    // Names are deduplicated in first-seen order for the session lookup. Records alice, bob, alice
    // ask for alice and bob, while the update later still gets all three records.
    for (const auto& rec : *records)
      if (std::ranges::find(names, rec.Username) == names.end()) names.push_back(rec.Username);
    Result<osedit::account_state_manager::SessionInfoMap> infos = mediator_.GetSessionInfoForLoginUsernames(names);
    if (!infos) {
      log_.Errorf("AccountStateSyncTask: error while obtaining mapping of session info for usernames: {}",
                  infos.error().Message());
      return;
    }
    if (infos->empty()) {
      log_.Debug("AccountStateSyncTask: no currently logged-in were mapped to managed accounts");
      // When no name maps to a session, the update carries the logins but no checks, and the
      // platform is not called.
      if (Result<bool> r = mediator_.UpdateWithCurrentLoginsAndAccessChecks(*records, {}, start); !r)
        log_.Errorf(
            "AccountStateSyncTask: error while updating account state after no logins mapped to team-user-ids: {}",
            r.error().Message());
      return;
    }
    sdk::ServerAccessCheckRequest req;
    for (const auto& [name, list] : *infos) {
      if (list.empty()) continue;
      // Each username adds the team user id of its first session once, plus all of its sessions.
      // One name with two sessions and one with one give two ids and three session entries.
      req.team_user_ids.push_back(list.front().team_user_id);
      req.session_info.insert(req.session_info.end(), list.begin(), list.end());
    }
    Result<sdk::ServerAccessCheckClient::AccessCheckResult> res = client_.ServerAccessCheck(ctx_, req);
    // A failed call returns before the update and before any interval change.
    if (!res) {
      log_.Errorf("AccountStateSyncTask: error while performing server access check: {}", res.error().Message());
      return;
    }
    if (Result<bool> r = mediator_.UpdateWithCurrentLoginsAndAccessChecks(*records, res->responses, start); !r) {
      log_.Errorf("AccountStateSyncTask: error while updating account state with logins and access check: {}",
                  r.error().Message());
      return;
    }
    log_.Debugf("AccountStateSyncTask: updated account state with {} logins and {} access checks", records->size(),
                res->responses.size());
    // Zero or less names no interval; keep the one in force.
    if (res->interval > Duration::zero() && res->interval != checkInterval_) {
      // checkInterval_ follows the ticker only when Reset succeeds, so after a failed reset the
      // same interval differs again and is retried on the next answer.
      if (ticker_->Reset(res->interval)) checkInterval_ = res->interval;
    }
  }

  sdk::ServerAccessCheckClient& client_;
  AccountStateMediator& mediator_;
  // Kept apart from reader_ so Init can fall back to the Windows reader when none was given.
  std::shared_ptr<utils::logins::LoginRecordReader> injectedReader_;
  // Set by Init, then used only by Run's thread.
  Context ctx_;
  std::shared_ptr<utils::logins::LoginRecordReader> reader_;
  // The interval the ticker was last built or reset with, compared against each answer.
  Duration checkInterval_ = ScaledInterval(kDefaultCheckInterval);
  std::optional<utils::ticker::Ticker> ticker_;
};

}  // namespace

std::unique_ptr<Task> New(sdk::ServerAccessCheckClient& client, AccountStateMediator& mediator, Deps deps) {
  return std::make_unique<accountStateSyncTask>(client, mediator, std::move(deps));
}

}  // namespace kx::tasks::account_state_sync
