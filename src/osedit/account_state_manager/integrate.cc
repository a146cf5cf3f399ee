// User holders and integration of a record into server objects.
#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/text.h"
#include "osedit/account_state_manager/account_state.h"

namespace kx::osedit::account_state_manager {

namespace sdk = client::sdk;
namespace attr = models::attr;
using nlohmann::json;

namespace {

// Overwrites any existing value under the key.
void SetAttr(models::Attributes& a, std::string_view key, json v) { a[std::string(key)] = JsonValue(v); }

const json* Find(const models::Attributes& a, std::string_view key) {
  auto it = a.find(std::string(key));
  return it == a.end() ? nullptr : &it->second.json();
}

using HolderMap = std::map<std::string, UserHolder>;

}  // namespace

// Requires the Windows user name, the team user id and the status, checked in that order, and the
// first one missing fails with the server user's id. The holder's id is always the prefix plus the
// team user id, so the incoming ID only appears in errors. Given entitlements, the admin and hash
// attributes are overwritten from them.
Result<UserHolder> NewUserHolder(const sdk::ServerUser& user, const std::optional<models::LmxEntitlements>& ent,
                                 bool persistent, std::string opaque_session_id, Ticket ticket) {
  models::User u{user.Attributes};
  Result<std::string> name = u.WindowsUserName();
  if (!name) return Errorf("could not get username for server user {}", user.ID);
  Result<std::string> team = u.TeamUserID();
  if (!team) return Errorf("server user {} does not have {} attribute", user.ID, attr::kTeamUserID);
  Result<models::UserStatus> status = u.UserStatus();
  if (!status) return Errorf("server user {} does not have {} attribute", user.ID, attr::kUserStatus);
  if (ent) {
    SetAttr(u.attrs, attr::kWindowsAdmin, ent->Admin);
    SetAttr(u.attrs, attr::kEntitlementsHash, ent->HashValue);
  }
  UserHolder h;
  h.ServerUser.ID = kTeamUserIDPrefix + *team;
  h.ServerUser.Attributes = std::move(u.attrs);
  h.LmxEntitlements = ent;
  h.OpaqueSessionID = std::move(opaque_session_id);
  h.LoginUsername = std::move(*name);
  h.TeamUserId = std::move(*team);
  h.Persistent = persistent;
  h.UserStatus = std::string(models::String(*status));
  h.Ticket = ticket;
  return h;
}

namespace {
// A new holder over `attrs` keeping everything else of `h`.
Result<UserHolder> Rebuild(const UserHolder& h, models::Attributes attrs,
                           const std::optional<models::LmxEntitlements>& ent) {
  // Going through NewUserHolder again rederives the name, team id, status and id from the new
  // attributes and re-applies `ent`.
  return NewUserHolder(sdk::ServerUser{h.ServerUser.ID, std::move(attrs)}, ent, h.Persistent, h.OpaqueSessionID,
                       h.Ticket);
}
}  // namespace

// A null response leaves the holder as it is. Otherwise both admin attributes are dropped. Because
// Rebuild passes the holder's entitlements, a holder that has them gets windows_admin written back
// from them, so only holders without entitlements end up with no admin flag.
Result<UserHolder> ModifyWithAccessCheck(const UserHolder& h, const sdk::ServerAccessCheckResponse* response,
                                         bool access_revocable) {
  if (response == nullptr) return h;
  models::Attributes attrs = h.Attrs();
  attrs.erase(std::string(attr::kWindowsAdmin));
  attrs.erase(std::string(attr::kUnixAdmin));
  std::string status = h.UserStatus;
  // Only an ACTIVE status is downgraded, and only when the check may revoke and reports no access.
  if (access_revocable && !response->has_access && status == "ACTIVE") status = "ACCESS_REVOKED";
  if (!status.empty()) SetAttr(attrs, attr::kUserStatus, status);
  return Rebuild(h, std::move(attrs), h.LmxEntitlements);
}

Result<UserHolder> SetRevokeSessions(const UserHolder& h, bool flag) {
  models::Attributes attrs = h.Attrs();
  SetAttr(attrs, attr::kRevokeSessions, flag);
  return Rebuild(h, std::move(attrs), h.LmxEntitlements);
}

Result<UserHolder> MergeAttributes(const UserHolder& known, const UserHolder& newer) {
  // Equal tickets mean the same event, so known is returned. Equals fails when the numbers match
  // but the times differ.
  KX_ASSIGN_OR_RETURN(bool same, known.Ticket.Equals(newer.Ticket));
  if (same) return known;
  KX_ASSIGN_OR_RETURN(bool swapped, known.Ticket.After(newer.Ticket));
  // Swapping makes `known` the older holder for the rest of the merge.
  if (swapped) return MergeAttributes(newer, known);
  const UserHolder& older = known;
  // A live brokered login outranks a later record that took the user away.
  if (older.UserStatus == "ACTIVE" && !older.Persistent && newer.UserStatus != "ACTIVE" && newer.Persistent)
    return older;
  models::Attributes attrs = older.Attrs();
  // Newer attributes override older ones, except the admin attributes. When newer has no
  // entitlements and older has a value, the two are joined, so false with true gives true and a
  // non-boolean fails.
  for (const auto& [k, v] : newer.Attrs()) {
    bool access = k == attr::kWindowsAdmin || k == attr::kUnixAdmin;
    auto it = attrs.find(k);
    if (access && !newer.LmxEntitlements && it != attrs.end()) {
      KX_ASSIGN_OR_RETURN(bool u, models::UnionAccessAttribute(k, &it->second.json(), &v.json()));
      it->second = JsonValue(json(u));
    } else {
      attrs.insert_or_assign(k, v);
    }
  }
  // The merged holder takes its persistence, session id and ticket from newer. Rebuild then
  // applies newer's entitlements, so entitlements on newer overwrite the admin flag and hash.
  UserHolder base = older;
  base.Persistent = newer.Persistent;
  base.OpaqueSessionID = newer.OpaqueSessionID;
  base.Ticket = newer.Ticket;
  return Rebuild(base, std::move(attrs), newer.LmxEntitlements);
}

namespace {

// The platform's groups name their members by the snapshot's user ids, while
// integrated users carry "team-user-id:" ids: the lists are given that form,
// or no user would ever be found in a platform group. Ids of users the
// snapshot does not hold, and members that are not text, stay as they are.
void RenameGroupMembers(std::vector<sdk::ServerGroup>& groups, const std::map<std::string, std::string>& ids) {
  for (auto& g : groups) {
    auto it = g.Attributes.find(std::string(attr::kGroupMembers));
    // Groups with no member list, or whose members are not an array, are skipped.
    if (it == g.Attributes.end() || !it->second.json().is_array()) continue;
    for (auto& m : it->second.json()) {
      if (!m.is_string()) continue;
      // Matching ids are rewritten in place in the copied group, never in the snapshot.
      if (auto id = ids.find(m.get<std::string>()); id != ids.end()) m = id->second;
    }
  }
}

Result<HolderMap> IntegrateServerSyncState(const ServerSyncWrap& sync, bool new_access_check,
                                           const AccessCheckWrap& last, sdk::ServerObjects& out) {
  HolderMap m;
  // Without a snapshot, `out` stays empty and no holders are produced.
  if (!sync.ServerObjects) return m;
  // Works on a copy so that the shared snapshot is never edited.
  out = sync.ServerObjects->Copy();
  std::map<std::string, std::string> ids;  // snapshot user id -> integrated id
  for (const auto& u : out.Users) {
    // Every snapshot user becomes a persistent holder with no session id, stamped with the sync
    // ticket.
    KX_ASSIGN_OR_RETURN(UserHolder h, NewUserHolder(u, std::nullopt, true, "", sync.Ticket));
    ids.emplace(u.ID, h.ServerUser.ID);
    const sdk::ServerAccessCheckResponse* resp = nullptr;
    // The first access check with the same team user id applies. A user without one is left
    // unchanged.
    for (const auto& r : last.AccessChecks) {
      if (r.team_user_id == h.TeamUserId) {
        resp = &r;
        break;
      }
    }
    KX_ASSIGN_OR_WRAP(h, ModifyWithAccessCheck(h, resp, new_access_check),
                      "error while modifying user entry with access check");
    std::string name = h.LoginUsername;
    // Keyed by login username. A later snapshot user with the same name replaces the earlier one.
    m.insert_or_assign(std::move(name), std::move(h));
  }
  // Runs after the loop, once every snapshot id has its integrated id.
  RenameGroupMembers(out.Groups, ids);
  return m;
}

Result<void> IntegrateBrokeredLogins(HolderMap& m, const std::vector<BrokeredLogin>& logins) {
  for (const auto& login : logins) {
    UserHolder h = login.User;
    // A login for a name already present must belong to the same team user. It is then merged by
    // ticket order, so the newer holder's attributes win.
    if (auto it = m.find(h.LoginUsername); it != m.end()) {
      const UserHolder& k = it->second;
      if (k.TeamUserId != h.TeamUserId) {
        return Errorf("conflicting username attribute {} for user-ids of {} & {}", Quote(h.LoginUsername),
                      Quote(k.TeamUserId), Quote(h.TeamUserId));
      }
      KX_ASSIGN_OR_RETURN(h, MergeAttributes(k, h));
    }
    std::string name = h.LoginUsername;
    m.insert_or_assign(std::move(name), std::move(h));
  }
  return Ok();
}

// Every holder, from the snapshot or a brokered login, gets its status from the on-demand manager
// by its prefixed id. The result is written back in its string form, which turns a user that never
// connected into DELETED.
Result<void> IntegrateOnDemandLogins(HolderMap& m, ondemand::Manager& od) {
  for (auto& [name, h] : m) {
    models::User u{h.ServerUser.Attributes};
    KX_TRY(od.UpdateUserStatus(kTeamUserIDPrefix + h.TeamUserId, u));
    KX_ASSIGN_OR_RETURN(models::UserStatus st, u.UserStatus());
    SetAttr(u.attrs, attr::kUserStatus, std::string(models::String(st)));
    h.ServerUser.Attributes = std::move(u.attrs);
  }
  return Ok();
}

// Replaces any holder of the same name unconditionally: revoked, not admin, and with the
// entitlement hash removed.
Result<void> IntegrateDowngraded(HolderMap& m, const std::vector<BrokeredLogin>& logins) {
  for (const auto& login : logins) {
    models::Attributes attrs = login.User.Attrs();
    SetAttr(attrs, attr::kUserStatus, "ACCESS_REVOKED");
    SetAttr(attrs, attr::kWindowsAdmin, false);
    attrs.erase(std::string(attr::kEntitlementsHash));
    KX_ASSIGN_OR_RETURN(UserHolder h, Rebuild(login.User, std::move(attrs), std::nullopt));
    std::string name = h.LoginUsername;
    m.insert_or_assign(std::move(name), std::move(h));
  }
  return Ok();
}

// A removed login is added as DELETED only when nothing else already holds its name, so a live
// login or a downgrade wins.
Result<void> IntegrateRemoved(HolderMap& m, const std::vector<BrokeredLogin>& logins) {
  for (const auto& login : logins) {
    if (m.contains(login.User.LoginUsername)) continue;
    models::Attributes attrs = login.User.Attrs();
    SetAttr(attrs, attr::kUserStatus, "DELETED");
    KX_ASSIGN_OR_RETURN(UserHolder h, Rebuild(login.User, std::move(attrs), login.User.LmxEntitlements));
    std::string name = h.LoginUsername;
    m.insert_or_assign(std::move(name), std::move(h));
  }
  return Ok();
}

Result<void> IntegrateRevocationStates(HolderMap& m, const std::vector<RevocationStateWrap>& states) {
  for (const auto& s : states) {
    // States for unknown names are ignored, even invalid ones. For a known name, each state sets
    // the flag again, so the last one for a name decides.
    auto it = m.find(s.Username);
    if (it == m.end()) continue;
    if (s.State > REVOKE_COMPLETE) {
      return Errorf("invalid revocation state: {{{} {} {} {}}}", s.Username, s.RevokePreviousSessions, s.State,
                    s.Ticket.MarshalJSON());
    }
    KX_ASSIGN_OR_WRAP(it->second, SetRevokeSessions(it->second, s.State == REVOKE_REQUEST), "setRevokeSessions");
  }
  return Ok();
}

}  // namespace

// The order of the steps sets precedence. Brokered logins merge over the snapshot, and on-demand
// statuses apply to both. Downgrades then override, removals only fill gaps, and revocations set
// the session flag last.
Result<sdk::ServerObjects> Integrate(const AccountState& record, bool new_access_check, ondemand::Manager& od) {
  sdk::ServerObjects out;
  KX_ASSIGN_OR_RETURN(HolderMap m,
                      IntegrateServerSyncState(record.ServerSyncState, new_access_check, record.LastAccessCheck, out));
  KX_TRY(IntegrateBrokeredLogins(m, record.BrokeredLogins));
  KX_TRY(IntegrateOnDemandLogins(m, od));
  KX_TRY(IntegrateDowngraded(m, record.DowngradedBrokeredLogins));
  KX_TRY(IntegrateRemoved(m, record.RemovedBrokeredLogins));
  KX_TRY(IntegrateRevocationStates(m, record.RevocationStates));
  // Only the users are replaced: groups and everything else come from the snapshot copy. The
  // holders leave the name-ordered map in name order.
  out.Users.clear();
  out.Users.reserve(m.size());
  for (auto& [name, h] : m) out.Users.push_back(std::move(h.ServerUser));
  return out;
}

}  // namespace kx::osedit::account_state_manager
