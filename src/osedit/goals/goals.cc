/*
 * Turns an OS model into goals that bring the local Windows groups, users and group memberships in
 * line with it. CollectWith first has LeftAlone pick the platform users whose Windows names
 * Windows refuses or a lower model id already claims. It then runs the group, user and membership
 * collectors in that order over one passScanner, which caches user and group lookups for the whole
 * collection. For each model entry a collector turns its status and what the host holds into
 * nstate states, asks a matrix for an action and wraps the executors for that action in a goal.
 * Built-in accounts and groups, and ones not marked with the managed comment, are reported as
 * conflicts and left alone. A Conflicts object carried in the Context logs a conflict key at error
 * level the first time it appears and at debug level in later syncs that still see it.
 */
#include "osedit/goals/goals.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utf8proc.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/errorf.h"
#include "base/json.h"
#include "base/utf8.h"
#include "osedit/goals/matrices.h"
#include "xsys/xwin/users.h"

namespace kx::osedit::goals {

namespace typed = log::typed;

namespace {

namespace xwin = xsys::xwin;

// Context key under which WithLogger stores the logger that LoggerFrom reads.
struct LoggerKey {
  using Type = typed::Logger;
};

// Context key for the Conflicts that ReportConflict reports to; the stored pointer may itself be
// null.
struct ConflictsKey {
  using Type = Conflicts*;
};

// With a Conflicts in the context the key decides whether this is the first report; without one
// every call logs at error level and no sink hears of it.
void ReportConflict(const Context& ctx, const typed::Logger& l, const std::string& key, Conflict conflict,
                    std::string_view message, std::vector<typed::Field> fields) {
  Conflicts* const* c = ctx.Value<ConflictsKey>();
  // Both checks are needed: c is null when no value was stored, *c when a null Conflicts pointer
  // was stored.
  if (c && *c) {
    (*c)->Report(l, key, std::move(conflict), message, std::move(fields));
  } else {
    l.Error(message, fields);
  }
}

// Exact comparison: any other comment, the empty one included, marks the account as not the
// agent's.
bool Managed(const scan::User& account) { return account.Comment == actions::kManagedComment; }

// An attribute map as one JSON text for log fields.
std::string AttrsText(const models::Attributes& attrs) {
  // Starting from an empty object makes an empty map print as "{}" rather than null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : attrs) j[k] = v;
  return DumpJSON(j);
}

std::string StatesText(const nstate::States& s) { return fmt::format("{}", s); }

// Executors acting as one, in order; the first error stops them. Events are
// fired only for the executors whose change was made.
class multiExecutors final : public actions::Executor {
 public:
  explicit multiExecutors(std::vector<std::unique_ptr<actions::Executor>> executors)
      : executors_(std::move(executors)) {}
  // Only the first done_ executors fire events: with three executors where the second fails
  // Execute, done_ is 1 and only the first fires; before any Execute none fire.
  Result<void> EventTriggers(const actions::EventCallback& cb) override {
    // The first callback error stops the remaining executors' events.
    for (size_t i = 0; i < done_; ++i) KX_TRY(executors_[i]->EventTriggers(cb));
    return Ok();
  }
  Result<void> Execute(const Context& ctx) override {
    // Reset so a repeated Execute counts only the executors of this run.
    done_ = 0;
    for (auto& e : executors_) {
      KX_TRY(e->Execute(ctx));
      ++done_;
    }
    return Ok();
  }
  // True as soon as any executor is needed; an error from an earlier executor is returned before
  // later ones are asked, and an empty chain is not needed.
  Result<bool> Needed(const Context& ctx) const override {
    for (const auto& e : executors_) {
      KX_ASSIGN_OR_RETURN(bool needed, e->Needed(ctx));
      if (needed) return true;
    }
    return false;
  }
  // Runs for every executor whatever done_ is, unlike EventTriggers.
  Result<void> ModifyState(const Context& ctx, actions::AccountStateManager* manager) override {
    for (auto& e : executors_) KX_TRY(e->ModifyState(ctx, manager));
    return Ok();
  }

 private:
  std::vector<std::unique_ptr<actions::Executor>> executors_;
  size_t done_ = 0;  // executors whose change the last Execute made
};

// Gives a chain of executors the name and description the editor logs; every call goes to the
// chain.
class goal final : public Goal {
 public:
  goal(std::unique_ptr<multiExecutors> executor, std::string name, std::string desc)
      : executor_(std::move(executor)), name_(std::move(name)), desc_(std::move(desc)) {}
  bool BlocksFutureGoals() const override { return blocksFuture_; }
  const std::string& Description() const override { return desc_; }
  Result<void> EventTriggers(const actions::EventCallback& cb) override { return executor_->EventTriggers(cb); }
  Result<void> Execute(const Context& ctx) override { return executor_->Execute(ctx); }
  Result<void> ModifyState(const Context& ctx, actions::AccountStateManager* manager) override {
    return executor_->ModifyState(ctx, manager);
  }
  const std::string& Name() const override { return name_; }
  Result<bool> Needed(const Context& ctx) override { return executor_->Needed(ctx); }

 private:
  std::unique_ptr<multiExecutors> executor_;
  std::string name_;
  std::string desc_;
  bool blocksFuture_ = false;  // no Windows goal blocks the ones after it
};

// The fold pushes in argument order, so the executors run in the order they are passed.
template <typename... E>
std::unique_ptr<multiExecutors> Chain(std::unique_ptr<E>... e) {
  std::vector<std::unique_ptr<actions::Executor>> list;
  (list.push_back(std::move(e)), ...);
  return std::make_unique<multiExecutors>(std::move(list));
}

// A chain passed in is used as it is rather than nested in another; a single executor becomes a
// one-element chain.
template <typename E>
std::unique_ptr<Goal> MakeGoal(std::unique_ptr<E> e, std::string name, std::string desc) {
  std::unique_ptr<multiExecutors> chain;
  if constexpr (std::is_same_v<E, multiExecutors>) {
    chain = std::move(e);
  } else {
    chain = Chain(std::move(e));
  }
  return std::make_unique<goal>(std::move(chain), std::move(name), std::move(desc));
}

// The platform users the user and membership collectors leave alone: those
// whose Windows name Windows refuses, and all but the lowest model id of
// those whose names Windows takes for one.
std::set<std::string> LeftAlone(const Context& ctx, const typed::Logger& l, const models::OS& model) {
  std::set<std::string> out;
  std::map<std::string, std::string> owner;  // folded Windows name -> model id
  // Names are only claimed below, after the refusal check, so a refused name claims nothing for
  // later ids.
  for (const auto& [id, user] : model.Users) {  // by id in byte order: the lowest claims a name first
    Result<std::string> name = user.WindowsUserName();
    if (!name) continue;  // the user collector logs it
    if (Result<void> ok = xwin::CheckUserName(*name); !ok) {
      // The key holds the model id and the name, so renaming the user counts as a new conflict.
      ReportConflict(ctx, l, "name\n" + id + "\n" + *name, {kConflictRefusedName, id, *name},
                     "user-goal: Windows refuses this user name, user left out",
                     {typed::Err(ok.error()), typed::String("model_id", id), typed::String("windows_user_name", *name)});
      out.insert(id);
      continue;
    }
    // Names are folded to upper case, so ids "u1" named Alice and "u2" named ALICE share one
    // entry: u1 comes first in map order and keeps it, and u2 is reported with owner u1 and left
    // out.
    auto [it, fresh] = owner.emplace(FoldName(*name), id);
    if (!fresh) {
      ReportConflict(ctx, l, "claimed\n" + id + "\n" + it->second,
                     {.Kind = kConflictClaimedName, .ModelId = id, .Name = *name, .OwnerModelId = it->second},
                     "user-goal: another platform user has this Windows user name, user left out",
                     {typed::String("model_id", id), typed::String("owner_model_id", it->second),
                      typed::String("windows_user_name", *name)});
      out.insert(id);
    }
  }
  return out;
}

// A local group Windows made itself (Administrators, Users, ...): platform
// groups never change it.
bool BuiltinGroup(std::string_view name) {
  // A name that cannot be looked up counts as not built in.
  Result<xwin::AccountSid> found = xwin::LookupAccountName(name);
  return found && xwin::IsWellKnownSid(found->Sid);
}

// Both matrices number the statuses alike.
static_assert(gsStatusDeleted == usStatusDeleted && gsStatusDisabled == usStatusDisabled &&
              gsStatusActive == usStatusActive && gsStatusAccessRevoked == usStatusAccessRevoked);

// Maps a user or group status to the matrices' state value; the static_assert above lets group
// statuses reuse the user constants.
template <typename AccountStatus>
nstate::State StatusState(AccountStatus s) {
  switch (s) {
    case AccountStatus::kDeleted: return usStatusDeleted;
    case AccountStatus::kDisabled: return usStatusDisabled;
    case AccountStatus::kActive: return usStatusActive;
    case AccountStatus::kAccessRevoked: return usStatusAccessRevoked;
  }
  // Reached only by a value outside the four named cases, which is treated as deleted.
  return usStatusDeleted;
}

// Gives the matrix as a pointer, or passes its construction error on to the KX_ASSIGN_OR_RETURN
// callers.
Result<const nstate::Matrix*> Built(const Result<nstate::Matrix>& m) {
  if (!m) return m.error();
  return &*m;
}

// One step of CollectWith; TypeName is only used in the debug line naming the collector that runs.
class collector {
 public:
  virtual ~collector() = default;
  virtual const char* TypeName() const = 0;
  virtual Result<Goals> Collect(const Context& ctx, models::OS& model) = 0;
};

// Creates local groups for active platform groups and deletes the agent's own groups when the
// platform group is no longer active.
class groupCollector final : public collector {
 public:
  explicit groupCollector(scan::OS& os) : os_(os) {}
  const char* TypeName() const override { return "groupCollector"; }

  Result<Goals> Collect(const Context& ctx, models::OS& model) override {
    typed::Logger l = LoggerFrom(ctx);
    l.Debug("osedit/goal: computing goals for groups", {typed::Int("numGroups", model.Groups.size())});
    Goals out;
    // A group that fails is logged and skipped, so this Collect never returns an error itself.
    for (const auto& [id, group] : model.Groups) {
      Result<std::unique_ptr<Goal>> g = processGroup(ctx, l, id, group);
      if (!g) {
        l.Error("osedit/goal: detection failed for group",
                {typed::Err(g.error()), typed::String("group", AttrsText(group.attrs)), typed::String("model_id", id)});
        continue;
      }
      // A null goal means the group needs no change.
      if (!*g) continue;
      l.Debug("osedit/goal: appending goals for group",
              {typed::String("group", AttrsText(group.attrs)), typed::String("model_id", id)});
      out.push_back(std::move(*g));
    }
    return out;
  }

 private:
  Result<std::unique_ptr<Goal>> processGroup(const Context& ctx, const typed::Logger& l, const std::string& id,
                                             const models::Group& group) {
    // Logs the missing attribute at debug level and hands back the error, which Collect then logs
    // at error level.
    auto missing = [&](const Error& err, std::string_view msg) {
      l.Debug(msg, {typed::Err(err), typed::String("group", AttrsText(group.attrs))});
      return err;
    };
    Result<bool> builtin = group.LocalValueWindowsGroupBuiltin();
    if (!builtin) return missing(builtin.error(), "group-goal: Missing Is Windows Group Builtin");
    // A group the model flags as built in is never created or deleted here.
    if (*builtin) return nullptr;
    Result<std::string> name = group.WindowsGroupName();
    if (!name) return missing(name.error(), "group-goal: Missing Windows Group Name");
    Result<models::GroupStatus> status = group.GroupStatus();
    if (!status) return missing(status.error(), "group-goal: Missing Group Status");

    // Any lookup error is taken as "no such local group".
    Result<scan::Group> local = os_.LookupGroup(ctx, *name);
    bool found = local.has_value();
    bool active = *status == models::GroupStatus::kActive;
    // Byte comparison: a local group found under another spelling of the name falls through to the
    // matrix.
    if (active && found && local->Name == *name) return nullptr;
    // An inactive group with no local counterpart has nothing to delete.
    if (!active && !found) return nullptr;
    // An inactive platform group naming a built-in group would ask for its deletion; that is
    // refused and reported instead.
    if (found && !active && BuiltinGroup(local->Name)) {
      ReportConflict(ctx, l, "group\n" + id, {kConflictBuiltinGroup, id, *name, local->Name},
                     "group-goal: a built-in group is never deleted",
                     {typed::String("model_id", id), typed::String("windows_group_name", local->Name)});
      return nullptr;
    }
    // Only a group carrying the managed comment may be deleted.
    if (found && !active && local->Comment != actions::kManagedComment) {
      ReportConflict(ctx, l, "foreign-group\n" + id, {kConflictForeignGroup, id, *name, local->Name},
                     "group-goal: a local group the agent did not create has this name, it is left alone",
                     {typed::String("model_id", id), typed::String("windows_group_name", local->Name)});
      return nullptr;
    }

    // Any group found counts as a name match: model "Devs" found locally as "devs" gives an
    // active, gsNameMatch state.
    nstate::States states{{kGroupStatus, StatusState(*status)}, {kGroupName, found ? gsNameMatch : gsNameUnknown}};
    KX_ASSIGN_OR_RETURN(const nstate::Matrix* m, Built(nstateGroupWindows()));
    Result<nstate::Action> action = m->Compute(states);
    if (!action) {
      l.Error("group-goal: failed to calculate action", {typed::Err(action.error()),
                                                         typed::String("group", AttrsText(group.attrs)),
                                                         typed::String("states", StatesText(states))});
      return action.error();
    }
    l.Debug("group-goal: computed action", {typed::String("group_name", *name),
                                            typed::String("states", StatesText(states)),
                                            typed::Uint64("action", *action)});
    switch (*action) {
      case groupActionNoop:
        return nullptr;
      case groupActionCreate: {
        KX_ASSIGN_OR_RETURN(auto e, actions::NewGroupCreate(group));
        return MakeGoal(std::move(e), "group_create",
                        fmt::format("Creating local group '{}' based on group:'{}'", *name, id));
      }
      case groupActionDeleteByName: {
        KX_ASSIGN_OR_RETURN(auto e, actions::NewGroupDelete(group));
        return MakeGoal(std::move(e), "group_delete",
                        fmt::format("Deleting local group '{}' based on group:'{}' not being active", *name, id));
      }
      // Any other action value is an error, logged by Collect as a failed detection.
      default:
        return Errorf("group-goal: unknown action: {}", *action);
    }
  }

  scan::OS& os_;
};

// Creates, deletes, replaces or ends the sessions of the local account for each platform user not
// left alone.
class userCollector final : public collector {
 public:
  userCollector(scan::OS& os, std::optional<localstore::PasswordStore> pwstore, const std::set<std::string>& left)
      : os_(os), pwstore_(std::move(pwstore)), left_(left) {}
  const char* TypeName() const override { return "userCollector"; }

  Result<Goals> Collect(const Context& ctx, models::OS& model) override {
    typed::Logger l = LoggerFrom(ctx);
    l.Debug("osedit/goal: computing goals for users", {typed::Int("numUser", model.Users.size())});
    Goals out;
    for (auto& [id, user] : model.Users) {
      // Users LeftAlone picked get no user goal and, in the member collector, no memberships.
      if (left_.contains(id)) continue;
      // Check first keeps AttrsText from being built when debug lines are off.
      if (l.Check(typed::Level::kDebug, "osedit/goal: processing user"))
        l.Debug("osedit/goal: processing user", {typed::String("user", AttrsText(user.attrs))});
      Result<std::unique_ptr<Goal>> g = processUser(ctx, l, id, user);
      if (!g) {
        l.Error("osedit/goal: detection failed for user",
                {typed::Err(g.error()), typed::String("user", AttrsText(user.attrs)), typed::String("model_id", id)});
        continue;
      }
      if (!*g) continue;
      l.Debug("osedit/goal: appending goal for user",
              {typed::String("user", AttrsText(user.attrs)), typed::String("goal", (*g)->Name())});
      out.push_back(std::move(*g));
    }
    return out;
  }

 private:
  Result<std::unique_ptr<Goal>> processUser(const Context& ctx, const typed::Logger& l, const std::string& id,
                                            models::User& user) {
    auto missing = [&](const Error& err, std::string_view msg) {
      l.Debug(msg, {typed::Err(err), typed::String("user", AttrsText(user.attrs))});
      return err;
    };
    Result<std::string> name = user.WindowsUserName();
    if (!name) return missing(name.error(), "user-goal: Missing windows username");
    Result<models::UserStatus> status = user.UserStatus();
    if (!status) return missing(status.error(), "user-goal: Missing status");
    Result<bool> revoke = user.RevokeSessions();
    if (!revoke) return missing(revoke.error(), "user-goal: revokeSessions");

    // Any lookup error is taken as "no such account".
    Result<scan::User> local = os_.LookupUser(ctx, *name);
    bool found = local.has_value();
    std::string local_name;
    // Built-in accounts are recognised by SID; the SID is part of the key, so a different account
    // under the name is a new conflict.
    if (found && xwin::IsWellKnownSid(local->Uid)) {
      ReportConflict(ctx, l, "account\n" + id + "\n" + local->Uid,
                     {kConflictBuiltinAccount, id, *name, local->Username, local->Uid},
                     "user-goal: a built-in account is never changed",
                     {typed::String("model_id", id), typed::String("windows_user_name", *name),
                      typed::String("account", local->Username), typed::String("sid", local->Uid)});
      return nullptr;
    }
    // Only an account the agent created (and marked) is replaced, deleted or
    // has its sessions ended; one made by someone else keeps its name.
    if (found && !Managed(*local)) {
      ReportConflict(ctx, l, "foreign\n" + id + "\n" + local->Uid,
                     {kConflictForeignAccount, id, *name, local->Username, local->Uid},
                     "user-goal: a local account the agent did not create has this name, it is left alone",
                     {typed::String("model_id", id), typed::String("windows_user_name", *name),
                      typed::String("account", local->Username), typed::String("sid", local->Uid)});
      return nullptr;
    }
    if (found) {
      // "HOST\alice" becomes "alice", so an account stored with a domain prefix can still match
      // the platform name.
      local_name = stripDomain(local->Username);
      // Later executors delete by the SID of the account that really exists.
      user.attrs[std::string(models::attr::kWindowsSID)] = local->Uid;
    }
    bool active = *status == models::UserStatus::kActive;
    // An active account found under exactly the platform's name, with no sessions to end, needs
    // nothing.
    if (active && found && local_name == *name && !*revoke) return nullptr;
    if (!active && !found) return nullptr;

    // A name found under a different spelling is a conflict rather than a match: platform "Alice"
    // with local "alice" gives usNameConflict.
    nstate::States states{
        {kUserStatus, StatusState(*status)},
        {kUserName, !found ? usNameUnknown : local_name == *name ? usNameMatch : usNameConflict},
        {kUserRevokeSessions, *revoke ? usRevokeSessionsYes : usRevokeSessionsNo}};
    KX_ASSIGN_OR_RETURN(const nstate::Matrix* m, Built(nstateUserWindows()));
    Result<nstate::Action> action = m->Compute(states);
    if (!action) {
      l.Error("user-goal: failed to calculate action", {typed::Err(action.error()),
                                                        typed::String("user", AttrsText(user.attrs)),
                                                        typed::String("states", StatesText(states))});
      return action.error();
    }
    l.Debug("user-goal: computed action", {typed::String("user", AttrsText(user.attrs)),
                                           typed::String("states", StatesText(states)),
                                           typed::Uint64("action", *action)});
    switch (*action) {
      case userActionNoop:
        return nullptr;
      case userActionCreate: {
        KX_ASSIGN_OR_RETURN(auto e, actions::NewUserCreate(user, {}, pwstore_));
        return MakeGoal(std::move(e), "user_create",
                        fmt::format("Creating local user '{}' based on user:'{}'", *name, id));
      }
      // Sessions are ended before the account is deleted.
      case userActionDeleteByName: {
        KX_ASSIGN_OR_RETURN(auto kill, actions::NewUserKillAll(user));
        KX_ASSIGN_OR_RETURN(auto del, actions::NewUserDelete(user));
        return MakeGoal(Chain(std::move(kill), std::move(del)), "user_delete",
                        fmt::format("Deleting local user '{}' based on user:'{}' not being active", *name, id));
      }
      case userActionReplaceByName: {
        // The SID was written to the attributes above, once the account was found.
        KX_ASSIGN_OR_RETURN(std::string sid, user.WindowsSID());
        // Deletes by the local name and SID, so the account removed is the one that exists now,
        // not one under the new name.
        KX_ASSIGN_OR_RETURN(auto del, actions::NewUserDeleteByName(local_name, sid));
        KX_ASSIGN_OR_RETURN(auto create, actions::NewUserCreate(user, {}, pwstore_));
        std::unique_ptr<multiExecutors> e;
        // For a revoked user, sessions are ended before the old account is replaced.
        if (*status == models::UserStatus::kAccessRevoked) {
          KX_ASSIGN_OR_RETURN(auto kill, actions::NewUserKillAll(user));
          e = Chain(std::move(kill), std::move(del), std::move(create));
        } else {
          e = Chain(std::move(del), std::move(create));
        }
        return MakeGoal(std::move(e), "user_replace",
                        fmt::format("Replacing local user '{}' based on user:'{}' with new user '{}'", local_name,
                                    id, *name));
      }
      case userActionRevokeCurrentAccessByName: {
        KX_ASSIGN_OR_RETURN(auto kill, actions::NewUserKillAll(user));
        return MakeGoal(std::move(kill), "user_revoke_current_access",
                        fmt::format("Removing current local user access for user with uid/username '{}', based on "
                                    "user:'{}' having access revoked",
                                    *name, id));
      }
      case userActionKillPreviousSessions: {
        // Unlike the other kills, this executor also changes the account state through
        // ModifyState.
        KX_ASSIGN_OR_RETURN(auto kill, actions::NewUserKillAllWithModifyState(user));
        return MakeGoal(std::move(kill), "user_revoke_previous_access",
                        fmt::format("Removing previous local user access for user with uid/username '{}', based on "
                                    "user:'{}' having access revoked",
                                    *name, id));
      }
      default:
        return Errorf("user-goal: unknown action: {}", *action);
    }
  }

  scan::OS& os_;
  std::optional<localstore::PasswordStore> pwstore_;  // the Windows executors never use it
  // Owned by CollectWith, which keeps it alive longer than this collector.
  const std::set<std::string>& left_;                 // model ids of users left alone
};

// What the membership pass knows about one managed account: its exact name and SID and the model
// groups it already belongs to.
struct groupMembership {
  const models::User* User = nullptr;
  std::string UserName;
  std::string Sid;  // of the account of exactly that name
  std::set<std::string> Current;  // model ids of the groups the account is in now
};

// Adds and removes memberships so each readable, managed model group holds exactly the model users
// it lists among those with a managed local account.
class groupMemberCollector final : public collector {
 public:
  groupMemberCollector(scan::OS& os, const std::set<std::string>& left) : os_(os), left_(left) {}
  const char* TypeName() const override { return "groupMemberCollector"; }

  Result<Goals> Collect(const Context& ctx, models::OS& model) override {
    typed::Logger l = LoggerFrom(ctx);
    // A group whose Windows name cannot be read is skipped, as the group
    // collector does, so one malformed group blocks no other change.
    std::map<std::string, std::string> names;  // model id -> Windows name, readable ones only
    std::map<std::string, std::string> local;  // Windows name -> model id
    for (const auto& [id, group] : model.Groups) {
      Result<std::string> name = group.WindowsGroupName();
      if (!name) {
        l.Error("group-member-goal: detection failed for group",
                {typed::Err(name.error()), typed::String("group", AttrsText(group.attrs)),
                 typed::String("model_id", id)});
        continue;
      }
      // Only the agent's own built-in entries change a built-in group.
      Result<bool> builtin = group.LocalValueWindowsGroupBuiltin();
      // An unreadable builtin flag counts as not flagged, so the group is skipped whenever its
      // name is a built-in group.
      if ((!builtin || !*builtin) && BuiltinGroup(*name)) {
        ReportConflict(ctx, l, "members\n" + id, {kConflictBuiltinGroup, id, *name},
                       "group-member-goal: a platform group names a built-in group, its members are left alone",
                       {typed::String("model_id", id), typed::String("windows_group_name", *name)});
        continue;
      }
      // Nor does a group someone else made under a platform group's name: its
      // members hold rights that are not the platform's to hand out. The key
      // is the group collector's, so the conflict is told once.
      if (!builtin || !*builtin) {
        // A group the lookup cannot find passes and keeps its members managed.
        Result<scan::Group> found = os_.LookupGroup(ctx, *name);
        if (found && found->Comment != actions::kManagedComment) {
          ReportConflict(ctx, l, "foreign-group\n" + id, {kConflictForeignGroup, id, *name, found->Name},
                         "group-member-goal: a local group the agent did not create has this name, its members are "
                         "left alone",
                         {typed::String("model_id", id), typed::String("windows_group_name", found->Name)});
          continue;
        }
      }
      // The reverse map turns the group names GroupsForUser reports back into model ids.
      local[*name] = id;
      names.emplace(id, std::move(*name));
    }

    std::map<std::string, groupMembership> members;  // by user model id
    for (const auto& [id, user] : model.Users) {
      if (left_.contains(id)) continue;
      // Called at once so the KX_ macros return from the lambda and a failing user only skips that
      // user.
      Result<void> st = [&]() -> Result<void> {
        KX_ASSIGN_OR_RETURN(std::string name, user.WindowsUserName());
        // Memberships go only to the account of exactly the platform's name,
        // never to one Windows finds under another spelling.
        KX_ASSIGN_OR_RETURN(scan::User su, os_.LookupUser(ctx, name));
        if (stripDomain(su.Username) != name) return Errorf("the local account is named '{}'", su.Username);
        if (xwin::IsWellKnownSid(su.Uid)) return Errorf("the local account {} is built in", su.Uid);
        if (!Managed(su)) return Errorf("the local account {} is not one the agent created", su.Uid);
        // Only groups in `local` are recorded, so a membership in a group the model does not
        // manage is never removed.
        KX_ASSIGN_OR_RETURN(auto groups, os_.GroupsForUser(ctx, su));
        groupMembership m{&user, std::move(name), su.Uid, {}};
        for (const auto& g : groups)
          if (auto it = local.find(g); it != local.end()) m.Current.insert(it->second);
        members.emplace(id, std::move(m));
        return Ok();
      }();
      // A user whose account fails these checks gets no membership goals, and this is logged only
      // at debug level.
      if (!st)
        l.Debug("group-member-goal: populate group membership failed",
                {typed::Err(st.error()), typed::String("user", AttrsText(user.attrs))});
    }

    Goals out;
    // Each readable group is checked against each usable user: if group g lists u1 but u1 is not
    // in it, u1 is added; if u2 is in it but not listed, u2 is removed.
    for (const auto& [gid, name] : names) {
      const models::Group& group = model.Groups.at(gid);
      // A group whose member list cannot be read gets no membership goals.
      Result<std::vector<std::string>> listed = group.GroupMembers();
      if (!listed) {
        l.Debug("group-member-goal: Group members failed",
                {typed::Err(listed.error()), typed::String("group", AttrsText(group.attrs))});
        continue;
      }
      // Model user ids, compared against the keys of `members`.
      std::set<std::string> want(listed->begin(), listed->end());
      for (const auto& [uid, m] : members) {
        bool listed_here = want.contains(uid);
        bool in_group = m.Current.contains(gid);
        if (listed_here && !in_group) {
          auto add = actions::NewGroupMemberAdd(m.UserName, name);
          // The SID ties the change to the account checked above, not just to its name.
          add->Sid = m.Sid;
          out.push_back(MakeGoal(std::move(add), "group_member_add",
                                 fmt::format("Adding local user '{}' to local group '{}' based on group:'{}'",
                                             m.UserName, name, gid)));
        } else if (!listed_here && in_group) {
          auto remove = actions::NewGroupMemberRemove(m.UserName, name);
          remove->Sid = m.Sid;
          out.push_back(MakeGoal(std::move(remove), "group_member_remove",
                                 fmt::format("Removing local user '{}' from local group '{}' based on group:'{}'",
                                             m.UserName, name, gid)));
        }
      }
    }
    return out;
  }

 private:
  scan::OS& os_;
  const std::set<std::string>& left_;  // model ids of users left alone
};

}  // namespace

// Sets the logger that LoggerFrom returns to every collector under this context.
Context WithLogger(const Context& ctx, typed::Logger logger) { return WithValue<LoggerKey>(ctx, std::move(logger)); }

void Conflicts::Report(const typed::Logger& l, const std::string& key, Conflict conflict, std::string_view message,
                       std::vector<typed::Field> fields) {
  // Marks the key as present in this sync, for EndSync.
  seen_.insert(key);
  // Only the first report of a key logs at error level and reaches the sink; later reports of it
  // log at debug level.
  if (known_.insert(key).second) {
    l.Error(message, fields);
    if (sink_) sink_(std::move(conflict));
  } else {
    l.Debug(message, fields);
  }
}

void Conflicts::EndSync() {
  // Keys not reported in this sync are forgotten, so a conflict that clears and later returns is
  // logged as an error again.
  std::erase_if(known_, [&](const std::string& k) { return !seen_.contains(k); });
  seen_.clear();
}

Context WithConflicts(const Context& ctx, Conflicts* conflicts) { return WithValue<ConflictsKey>(ctx, conflicts); }

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Decodes one rune at a time, upper-cases it with utf8proc and encodes it again, so names
  // differing only in case fold alike.
  for (size_t i = 0, width = 0; i < name.size(); i += width) {
    char32_t r = DecodeRune(name, i, &width);
    // A width of 0 would never advance the loop; one byte is skipped instead.
    if (width == 0) width = 1;
    AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
  }
  return out;
}

typed::Logger LoggerFrom(const Context& ctx) {
  const typed::Logger* l = ctx.Value<LoggerKey>();
  // Without a logger in the context the default typed::L() is used.
  return l ? *l : typed::L();
}

std::string stripDomain(std::string_view name) {
  // Keeps only what follows the first backslash; a name without one is returned whole.
  size_t pos = name.find('\\');
  return std::string(pos == std::string_view::npos ? name : name.substr(pos + 1));
}

// The scanner of one collection: the collectors ask for the same accounts
// and groups in turn, and nothing changes the host until they are done, so
// each name is looked up once.
class passScanner final : public scan::OS {
 public:
  // Only LookupGroup and LookupUser are cached; every other call goes straight to the wrapped
  // scanner.
  explicit passScanner(scan::OS& os) : os_(os) {}

  Result<bool> FileEquals(const Context& ctx, const std::string& path, std::string_view data) override {
    return os_.FileEquals(ctx, path, data);
  }
  Result<scan::ServerAccountState> GatherServerAccountStateForAccountEventLoop(const Context& ctx) override {
    return os_.GatherServerAccountStateForAccountEventLoop(ctx);
  }
  Result<scan::GroupInfo> GetGroupInfo(const Context& ctx) override { return os_.GetGroupInfo(ctx); }
  Result<std::vector<std::string>> Glob(const Context& ctx, const std::string& pattern) override {
    return os_.Glob(ctx, pattern);
  }
  Result<std::vector<std::string>> GroupsForUser(const Context& ctx, const scan::User& user) override {
    return os_.GroupsForUser(ctx, user);
  }
  Result<scan::Group> LookupGroup(const Context& ctx, std::string_view name) override {
    return Once(groups_, name, [&] { return os_.LookupGroup(ctx, name); });
  }
  Result<scan::Group> LookupGroupId(const Context& ctx, std::string_view id) override {
    return os_.LookupGroupId(ctx, id);
  }
  Result<scan::User> LookupUser(const Context& ctx, std::string_view name) override {
    return Once(users_, name, [&] { return os_.LookupUser(ctx, name); });
  }
  Result<std::string> LookupUserGecosField(const Context& ctx, std::string_view name) override {
    return os_.LookupUserGecosField(ctx, name);
  }
  Result<scan::User> LookupUserId(const Context& ctx, std::string_view id) override {
    return os_.LookupUserId(ctx, id);
  }
  Result<scan::PasswordPolicy> LookupUserPasswordPolicy(const Context& ctx, std::string_view name) override {
    return os_.LookupUserPasswordPolicy(ctx, name);
  }
  Result<std::string> LookupUserShell(const Context& ctx, std::string_view name) override {
    return os_.LookupUserShell(ctx, name);
  }
  Result<scan::FileInfo> Stat(const Context& ctx, const std::string& path) override { return os_.Stat(ctx, path); }

 private:
  // Failures are kept too: the host answers the same way the second time.
  template <typename T, typename F>
  static Result<T> Once(std::map<std::string, Result<T>, std::less<>>& seen, std::string_view name, F&& look) {
    // A name seen before answers from the map, failures included.
    if (auto it = seen.find(name); it != seen.end()) return it->second;
    // The first lookup of a name is stored and a copy of the result returned.
    return seen.emplace(std::string(name), look()).first->second;
  }

  scan::OS& os_;
  // Keys are exact bytes, so "alice" and "Alice" are looked up and cached separately.
  std::map<std::string, Result<scan::User>, std::less<>> users_;
  std::map<std::string, Result<scan::Group>, std::less<>> groups_;
};

// LeftAlone runs once and its set is shared by the user and member collectors; the collectors then
// run in order, groups before users before memberships.
Result<Goals> CollectWith(const Context& ctx, scan::OS& host, models::OS& model,
                          std::shared_ptr<localstore::LocalStore> store) {
  passScanner os(host);
  std::optional<localstore::PasswordStore> pwstore;
  // Without a store no password store is made.
  if (store) pwstore = localstore::PasswordStore{std::move(store), "LocalPasswords"};
  typed::Logger l = LoggerFrom(ctx);
  const std::set<std::string> left = LeftAlone(ctx, l, model);
  groupCollector groups(os);
  userCollector users(os, std::move(pwstore), left);
  groupMemberCollector members(os, left);
  Goals out;
  for (collector* c : std::initializer_list<collector*>{&groups, &users, &members}) {
    l.Debug("osedit: running collector", {typed::String("collector", c->TypeName())});
    // An error from any collector ends the collection and drops the goals gathered so far.
    KX_ASSIGN_OR_RETURN(Goals g, c->Collect(ctx, model));
    for (auto& x : g) out.push_back(std::move(x));
  }
  return out;
}

Result<Goals> Collect(const Context& ctx, models::OS& model, std::shared_ptr<localstore::LocalStore> store,
                      const std::string&, const std::string&) {
  // Each call makes a new scanner, so the cached lookups last for one collection only; the two
  // string parameters are not used.
  std::unique_ptr<scan::OS> os = scan::New();
  return CollectWith(ctx, *os, model, std::move(store));
}

}  // namespace kx::osedit::goals
