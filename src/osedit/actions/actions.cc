/*
 * Windows actions for groups, group membership, user accounts and ending a user's sessions. Each
 * constructor passes an event kind and the group or user name to EventBase, and Execute carries
 * out the system change. The factory functions take names, SIDs and extra groups from the model
 * before an action is built. UserKillAll also answers Needed and ModifyState. When built with
 * modify state, it always counts as needed and reports the completed revocation to the account
 * state manager.
 */
#include "osedit/actions/actions.h"

#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "lib/log/logger.h"
#include "xsys/xwin/processes.h"
#include "xsys/xwin/sessions.h"
#include "xsys/xwin/users.h"

namespace kx::osedit::actions {

namespace xwin = xsys::xwin;

GroupCreateWindows::GroupCreateWindows(std::string name, std::string comment)
    : EventBase(models::EventGroupCreated, {{"GROUPNAME", name}}), Name(std::move(name)), Comment(std::move(comment)) {}

Result<void> GroupCreateWindows::Execute(const Context&) { return xwin::AddGroup(Name, Comment); }

GroupDeleteWindows::GroupDeleteWindows(std::string name)
    : EventBase(models::EventGroupDeleted, {{"GROUPNAME", name}}), Name(std::move(name)) {}

Result<void> GroupDeleteWindows::Execute(const Context&) { return xwin::RemoveGroup(Name); }

// Membership changes are reported as group updates keyed by the group name, not the user.
GroupMemberAddWindows::GroupMemberAddWindows(std::string user, std::string group)
    : EventBase(models::EventGroupUpdated, {{"GROUPNAME", group}}), Name(std::move(user)), Group(std::move(group)) {}

namespace {

// The account a membership goal was planned for is still the one the name gives.
Result<void> SameAccount(const std::string& name, const std::string& sid) {
  // An empty SID skips the check. Otherwise the name must still resolve to the same SID and the
  // same account name.
  if (sid.empty()) return Ok();
  KX_ASSIGN_OR_RETURN(xwin::AccountSid found, xwin::LookupAccountName(name));
  if (found.Sid != sid || found.Name != name)
    return Errorf("the account named '{}' is now '{}' ({}), not the one planned for ({})", name, found.Name,
                  found.Sid, sid);
  return Ok();
}

}  // namespace

Result<void> GroupMemberAddWindows::Execute(const Context&) {
  KX_TRY(SameAccount(Name, Sid));
  return xwin::AddUserToGroup(Name, Group);
}

GroupMemberRemoveWindows::GroupMemberRemoveWindows(std::string user, std::string group)
    : EventBase(models::EventGroupUpdated, {{"GROUPNAME", group}}), Name(std::move(user)), Group(std::move(group)) {}

Result<void> GroupMemberRemoveWindows::Execute(const Context&) {
  KX_TRY(SameAccount(Name, Sid));
  return xwin::RemoveUserFromGroup(Name, Group);
}

UserCreateWindows::UserCreateWindows(std::string name, std::vector<std::string> groups, PasswordGenerator password,
                                     std::optional<localstore::PasswordStore> pwstore)
    : EventBase(models::EventUserCreated, {{"USERNAME", name}}),
      Name(std::move(name)),
      Comment(kManagedComment),
      Groups(std::move(groups)),
      Password(std::move(password)),
      pwstore_(std::move(pwstore)) {}

// Tries up to kUserCreateAttempts times, each with a freshly generated password, and stops at the
// first success. A password that cannot be generated ends the attempt at once.
Result<void> UserCreateWindows::Execute(const Context&) {
  // Starts as an error so the loop runs at least once.
  Result<void> added = Error("no attempt");
  for (int i = 0; i < kUserCreateAttempts && !added; ++i) {
    Result<std::string> password = Password();
    if (!password) return password.error();
    added = xwin::AddUser(Name, *password);
  }
  if (!added) {
    log::WithFields({{"user", Name}, {"error", added.error()}}).Error("user-goal: add user failed");
    return added;
  }
  Result<void> marked = xwin::SetUserComment(Name, Comment);
  if (!marked) {
    // Unmarked, the account would never count as the agent's again: take it
    // back, so that the retried goal creates it afresh.
    Result<xwin::UserInfo4> made = xwin::GetUserInfo4(Name);
    // Removal needs the account's SID. A failed lookup counts as a failed removal and is only
    // logged, and the comment error is returned either way.
    Result<void> removed = made ? xwin::RemoveUser(Name, made->Sid) : Result<void>(made.error());
    if (!removed)
      log::WithFields({{"user", Name}, {"error", removed.error()}})
          .Error("user-goal: could not remove the account left without its mark");
  }
  return marked;
}

UserDeleteWindows::UserDeleteWindows(std::string name, std::string sid)
    : EventBase(models::EventUserDeleted, {{"USERNAME", name}}), Name(std::move(name)), Sid(std::move(sid)) {}

Result<void> UserDeleteWindows::Execute(const Context&) { return xwin::RemoveUser(Name, Sid); }

Result<void> UserKillAll::Execute(const Context&) {
  // RDP sessions are logged out first. Then every process whose owner SID matches is ended, and
  // processes whose owner cannot be read are skipped.
  KX_TRY(xwin::LogoutRDPSessions(LogonName));
  KX_ASSIGN_OR_RETURN(auto pids, xwin::EnumProcesses());
  for (uint32_t pid : pids) {
    auto owner = xwin::GetProcessOwnerSid(pid);
    if (!owner || *owner != SID) continue;
    // Ended or already gone either way: results do not matter.
    (void)xwin::TerminateProcess(pid, 0);
    (void)xwin::TerminateProcess(pid, 1);
  }
  return Ok();
}

Result<bool> UserKillAll::Needed(const Context&) const {
  // With modify state set it is always needed, so the completion is reported even when nothing is
  // running.
  if (runModifyState) return true;
  KX_ASSIGN_OR_RETURN(int sessions, xwin::GetSessionCountForUser(LogonName));
  if (sessions > 0) return true;
  KX_ASSIGN_OR_RETURN(auto pids, xwin::EnumProcesses());
  for (uint32_t pid : pids)
    if (auto owner = xwin::GetProcessOwnerSid(pid); owner && *owner == SID) return true;
  return false;
}

Result<void> UserKillAll::ModifyState(const Context&, AccountStateManager* manager) {
  // Does nothing unless built with modify state and given a manager. It reports the completion
  // under the model's user name, not LogonName.
  if (!runModifyState || !manager) return Ok();
  if (Result<void> st = manager->UpdateWithCompletedRevocationState(Name); !st)
    return st.error().Wrap("UpdateWithRevocationState");
  return Ok();
}

Result<std::unique_ptr<GroupCreateWindows>> NewGroupCreate(const models::Group& group) {
  KX_ASSIGN_OR_RETURN(std::string name, group.WindowsGroupName());
  return std::make_unique<GroupCreateWindows>(std::move(name), kManagedComment);
}

Result<std::unique_ptr<GroupDeleteWindows>> NewGroupDelete(const models::Group& group) {
  KX_ASSIGN_OR_RETURN(std::string name, group.WindowsGroupName());
  return std::make_unique<GroupDeleteWindows>(std::move(name));
}

std::unique_ptr<GroupMemberAddWindows> NewGroupMemberAdd(std::string user, std::string group) {
  return std::make_unique<GroupMemberAddWindows>(std::move(user), std::move(group));
}

std::unique_ptr<GroupMemberRemoveWindows> NewGroupMemberRemove(std::string user, std::string group) {
  return std::make_unique<GroupMemberRemoveWindows>(std::move(user), std::move(group));
}

Result<std::unique_ptr<UserCreateWindows>> NewUserCreate(const models::User& user, std::vector<std::string> groups,
                                                         std::optional<localstore::PasswordStore> store) {
  // Captures the user by value, so the generator stays usable after this function returns.
  PasswordGenerator password = [user] { return user.GeneratePassword(); };
  KX_ASSIGN_OR_RETURN(std::string name, user.WindowsUserName());
  // The Remote Desktop Users group is looked up by its built-in SID, so the local name is used.
  KX_ASSIGN_OR_RETURN(std::string rdp, xwin::GetNameFromSid(xwin::WinBuiltinRemoteDesktopUsersSid));
  groups.push_back(std::move(rdp));
  KX_ASSIGN_OR_RETURN(bool admin, user.WindowsAdmin());
  // The Administrators group is added only when the model marks the user as a Windows admin.
  if (admin) {
    KX_ASSIGN_OR_RETURN(std::string admins, xwin::GetNameFromSid(xwin::WinBuiltinAdministratorsSid));
    groups.push_back(std::move(admins));
  }
  return std::make_unique<UserCreateWindows>(std::move(name), std::move(groups), std::move(password),
                                             std::move(store));
}

Result<std::unique_ptr<UserDeleteWindows>> NewUserDelete(const models::User& user) {
  KX_ASSIGN_OR_RETURN(std::string name, user.WindowsUserName());
  KX_ASSIGN_OR_RETURN(std::string sid, user.WindowsSID());
  return std::make_unique<UserDeleteWindows>(std::move(name), std::move(sid));
}

Result<std::unique_ptr<UserDeleteWindows>> NewUserDeleteByName(std::string_view name, std::string_view sid) {
  // A minimal user carrying just the name, under both name keys, and the SID that NewUserDelete
  // reads.
  models::User user;
  user.attrs["unix_user_name"] = std::string(name);
  user.attrs[std::string(models::attr::kWindowsUserName)] = std::string(name);
  user.attrs[std::string(models::attr::kWindowsSID)] = std::string(sid);
  return NewUserDelete(user);
}

Result<std::unique_ptr<UserKillAll>> NewUserKillAll(const models::User& user) {
  KX_ASSIGN_OR_RETURN(std::string name, user.WindowsUserName());
  // The SID and account name come from the system lookup, while Name stays the model's user name.
  KX_ASSIGN_OR_RETURN(xwin::AccountSid account, xwin::LookupAccountName(name));
  auto exec = std::make_unique<UserKillAll>();
  exec->SID = std::move(account.Sid);
  exec->Name = std::move(name);
  exec->LogonName = std::move(account.Name);
  return exec;
}

Result<std::unique_ptr<UserKillAll>> NewUserKillAllWithModifyState(const models::User& user) {
  KX_ASSIGN_OR_RETURN(auto exec, NewUserKillAll(user));
  exec->runModifyState = true;
  return exec;
}

}  // namespace kx::osedit::actions
