// Executors: each performs one change to local users and groups, names the
// account event it causes with the variables hook scripts receive, and may
// report a completed change to the account state manager. Executors run on
// the editor's thread under the OS sync mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localstore/localstore.h"
#include "osedit/models/models.h"

namespace kx::osedit::actions {

using Variables = std::map<std::string, std::string>;
// The callback may add to the table (the editor adds "EVENT").
using EventCallback = std::function<Result<void>(models::Event, Variables&)>;
using PasswordGenerator = std::function<Result<std::string>()>;

// The one operation of the account state manager that executors use;
// implemented by the manager, absent without the "AccountStateManager"
// capability.
class AccountStateManager {
 public:
  virtual ~AccountStateManager() = default;
  virtual Result<void> UpdateWithCompletedRevocationState(std::string_view windows_user_name) = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<void> EventTriggers(const EventCallback& cb) = 0;
  virtual Result<void> Execute(const Context& ctx) = 0;
  // `manager` may be null.
  virtual Result<void> ModifyState(const Context& ctx, AccountStateManager* manager) = 0;
  // False when Execute would find nothing to change; asks the host only.
  virtual Result<bool> Needed(const Context&) const { return true; }
};

// The comment of every group and user the agent creates.
inline constexpr const char* kManagedComment = "kxt-managed";
inline constexpr int kUserCreateAttempts = 3;

// Fires one event with its variables; no state report.
class EventBase : public Executor {
 public:
  Result<void> EventTriggers(const EventCallback& cb) override { return cb(event_, vars); }
  Result<void> ModifyState(const Context&, AccountStateManager*) override { return Ok(); }

  Variables vars;

 protected:
  EventBase(models::Event event, Variables v) : vars(std::move(v)), event_(event) {}

 private:
  models::Event event_;
};

class GroupCreateWindows final : public EventBase {
 public:
  GroupCreateWindows(std::string name, std::string comment);
  Result<void> Execute(const Context& ctx) override;
  std::string Name, Comment;
};

class GroupDeleteWindows final : public EventBase {
 public:
  explicit GroupDeleteWindows(std::string name);
  Result<void> Execute(const Context& ctx) override;
  std::string Name;
};

// With `Sid` set, the change is made only while `Name` still names exactly
// that account under exactly that spelling.
class GroupMemberAddWindows final : public EventBase {
 public:
  GroupMemberAddWindows(std::string user, std::string group);
  Result<void> Execute(const Context& ctx) override;
  std::string Name, Group, Sid;
};

class GroupMemberRemoveWindows final : public EventBase {
 public:
  GroupMemberRemoveWindows(std::string user, std::string group);
  Result<void> Execute(const Context& ctx) override;
  std::string Name, Group, Sid;
};

// Creates the account disabled with a fresh password per attempt (up to
// kUserCreateAttempts), then sets its comment. Joins no group: the membership
// collector adds `Groups` in the next cycle. The password is kept nowhere.
class UserCreateWindows final : public EventBase {
 public:
  UserCreateWindows(std::string name, std::vector<std::string> groups, PasswordGenerator password,
                    std::optional<localstore::PasswordStore> pwstore);
  Result<void> Execute(const Context& ctx) override;
  std::string Name, Comment;
  std::vector<std::string> Groups;
  PasswordGenerator Password;

 private:
  std::optional<localstore::PasswordStore> pwstore_;  // not used by Execute
};

class UserDeleteWindows final : public EventBase {
 public:
  UserDeleteWindows(std::string name, std::string sid);
  Result<void> Execute(const Context& ctx) override;
  std::string Name, Sid;
};

// Logs off every console and RDP session of the account and ends every
// process it owns. Fires no event.
class UserKillAll final : public Executor {
 public:
  Result<void> EventTriggers(const EventCallback&) override { return Ok(); }
  Result<void> Execute(const Context& ctx) override;
  Result<void> ModifyState(const Context& ctx, AccountStateManager* manager) override;
  // With runModifyState always true (the completion is still to report);
  // else whether the account has a session or a process to end.
  Result<bool> Needed(const Context& ctx) const override;

  std::string SID;        // of the account found by Name
  std::string Name;       // the model's Windows name
  std::string LogonName;  // the account's stored name, whose sessions are logged off
  bool runModifyState = false;
};

Result<std::unique_ptr<GroupCreateWindows>> NewGroupCreate(const models::Group& group);
Result<std::unique_ptr<GroupDeleteWindows>> NewGroupDelete(const models::Group& group);
std::unique_ptr<GroupMemberAddWindows> NewGroupMemberAdd(std::string user, std::string group);
std::unique_ptr<GroupMemberRemoveWindows> NewGroupMemberRemove(std::string user, std::string group);
// `groups` come first in Groups, then Remote Desktop Users, then (for
// windows_admin users) Administrators, by their local names.
Result<std::unique_ptr<UserCreateWindows>> NewUserCreate(const models::User& user, std::vector<std::string> groups,
                                                         std::optional<localstore::PasswordStore> store);
Result<std::unique_ptr<UserDeleteWindows>> NewUserDelete(const models::User& user);
Result<std::unique_ptr<UserDeleteWindows>> NewUserDeleteByName(std::string_view name, std::string_view sid);
Result<std::unique_ptr<UserKillAll>> NewUserKillAll(const models::User& user);
Result<std::unique_ptr<UserKillAll>> NewUserKillAllWithModifyState(const models::User& user);

}  // namespace kx::osedit::actions
