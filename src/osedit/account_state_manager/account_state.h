// The account state record: everything the account state manager knows about
// who may log in here, the pure transitions that fold one input into a new
// record, the queries answered from it, its stored form, and integration into
// the server objects the OS sync applies. Nothing here locks; the manager
// calls it under its mutex. No function changes the record it is given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/sdk/server_objects.h"
#include "client/sdk/types.h"
#include "lib/log/typed.h"
#include "localstore/localstore.h"
#include "osedit/models/models.h"
#include "osedit/ondemand/ondemand.h"
#include "utils/logins/logins.h"
#include "utils/tickets/tickets.h"

namespace kx::osedit::account_state_manager {

using utils::logins::LoginRecord;
using utils::tickets::Ticket;
using utils::tickets::TicketDispenser;

inline constexpr const char* kBucket = "account_state_manager";
inline constexpr const char* kKey = "data";
inline constexpr const char* kTeamUserIDPrefix = "team-user-id:";

// One platform user as integration sees it. The attribute map lives once, in
// ServerUser; it is stored twice ("attributes" and "User").
struct UserHolder {
  client::sdk::ServerUser ServerUser;  // id "team-user-id:<team user id>"
  std::optional<models::LmxEntitlements> LmxEntitlements;
  std::string OpaqueSessionID;
  std::string LoginUsername;
  std::string TeamUserId;
  bool Persistent = false;
  std::string UserStatus;
  utils::tickets::Ticket Ticket;

  const models::Attributes& Attrs() const { return ServerUser.Attributes; }
  bool IsLmxAdmin() const { return LmxEntitlements && LmxEntitlements->Admin; }
};

struct BrokeredLogin {
  UserHolder User;
  utils::tickets::Ticket Ticket;
};

enum RevocationState : uint64_t { NO_REVOKE_REQUEST = 0, REVOKE_REQUEST = 1, REVOKE_COMPLETE = 2 };

struct RevocationStateWrap {
  std::string Username;
  bool RevokePreviousSessions = false;
  uint64_t State = NO_REVOKE_REQUEST;
  utils::tickets::Ticket Ticket;
};

struct ServerSyncWrap {
  std::shared_ptr<const client::sdk::ServerObjects> ServerObjects;  // null before the first sync; never edited
  utils::tickets::Ticket Ticket;
};

struct LoginRecordsWrap {
  std::vector<LoginRecord> Records;
  utils::tickets::Ticket StartTicket, EndTicket;
};

struct AccessCheckWrap {
  std::vector<client::sdk::ServerAccessCheckResponse> AccessChecks;
  utils::tickets::Ticket StartTicket;
};

struct AccountState {
  ServerSyncWrap ServerSyncState;
  std::vector<BrokeredLogin> BrokeredLogins;
  LoginRecordsWrap CurrentLoginRecords;
  AccessCheckWrap LastAccessCheck;
  std::vector<BrokeredLogin> DowngradedBrokeredLogins;
  std::vector<BrokeredLogin> RemovedBrokeredLogins;
  std::vector<RevocationStateWrap> RevocationStates;
  std::vector<std::string> PersistedServerSyncUsernames;
};

using SessionInfoMap = std::map<std::string, std::vector<client::sdk::ServerAccessCheckSessionInfo>>;

// Holders.
Result<UserHolder> NewUserHolder(const client::sdk::ServerUser& user,
                                 const std::optional<models::LmxEntitlements>& entitlements, bool persistent,
                                 std::string opaque_session_id, Ticket ticket);
Result<UserHolder> MergeAttributes(const UserHolder& known, const UserHolder& newer);
Result<UserHolder> SetRevokeSessions(const UserHolder& h, bool flag);
Result<UserHolder> ModifyWithAccessCheck(const UserHolder& h, const client::sdk::ServerAccessCheckResponse* response,
                                         bool access_revocable);

// Effective server objects; shares nothing with the record.
Result<client::sdk::ServerObjects> Integrate(const AccountState& record, bool new_access_check,
                                             ondemand::Manager& on_demand);

// Transitions.
Result<AccountState> WithBrokeredLogin(const AccountState& record, const BrokeredLogin& login,
                                       const LoginRecordsWrap& login_records, const log::typed::Logger& l);
Result<AccountState> WithRevocationState(const AccountState& record, const RevocationStateWrap& state,
                                         const log::typed::Logger& l);
Result<AccountState> FilterBrokeredLoginsViaLoginRecords(const AccountState& record,
                                                         const LoginRecordsWrap& login_records, Duration grace,
                                                         bool preserve_removed);
Result<AccountState> FilterBrokeredLoginsViaAccessChecks(const AccountState& record, const AccessCheckWrap& check,
                                                         bool preserve_removed);

// Queries. Name lists come with the joined error of users whose name could
// not be read (the names found are still returned).
struct Names {
  std::vector<std::string> names;
  std::optional<Error> err;
};
Names LoginUsernamesFromServerSync(const AccountState& record, bool active_only, bool include_persisted);
Result<bool> IsBrokeredLoginPersistent(const AccountState& record, const BrokeredLogin& login);
Names GetLoginUsernames(const AccountState& record);
Result<SessionInfoMap> MapLoginUsernamesToSessionInfo(const AccountState& record,
                                                      const std::vector<std::string>& names);

// Stored form.
std::string Serialize(const AccountState& record, const log::typed::Logger& l);
Result<void> PersistToStore(const log::typed::Logger& l, localstore::LocalStore& store, const AccountState& record);
// Re-seeds `dispenser` with every stored ticket.
Result<AccountState> Deserialize(const log::typed::Logger& l, localstore::LocalStore& store,
                                 TicketDispenser& dispenser);

}  // namespace kx::osedit::account_state_manager
