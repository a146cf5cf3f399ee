// Transitions, queries and the stored form of the account state record.
#include "osedit/account_state_manager/account_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/errorf.h"
#include "base/json.h"

namespace kx::osedit::account_state_manager {

namespace sdk = client::sdk;
namespace attr = models::attr;
namespace typed = log::typed;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- transitions ----

namespace {

// The brokered login of `name` with the lowest (or highest) ticket; null when none.
Result<const BrokeredLogin*> Extreme(const std::vector<BrokeredLogin>& logins, bool lowest,
                                     const std::function<bool(const BrokeredLogin&)>& match) {
  // The first match seeds the result. A later match replaces it only when its ticket compares
  // strictly before (lowest) or after (highest), so ties keep the earlier element. A failed
  // comparison aborts the scan with its error. The pointer refers into `logins` and is valid only
  // while that vector is unchanged.
  const BrokeredLogin* best = nullptr;
  for (const auto& l : logins) {
    if (!match(l)) continue;
    if (best == nullptr) {
      best = &l;
      continue;
    }
    KX_ASSIGN_OR_RETURN(bool better, lowest ? l.Ticket.Before(best->Ticket) : l.Ticket.After(best->Ticket));
    if (better) best = &l;
  }
  return best;
}

// Compares the entitlements-hash attribute: both missing counts as equal, one missing as
// different. When both exist the JSON types must match as well as the values, so an integer 1 and
// a float 1.0 differ.
bool SameHash(const sdk::ServerUser& a, const sdk::ServerUser& b) {
  auto ia = a.Attributes.find(std::string(attr::kEntitlementsHash));
  auto ib = b.Attributes.find(std::string(attr::kEntitlementsHash));
  bool ha = ia != a.Attributes.end(), hb = ib != b.Attributes.end();
  if (!ha || !hb) return ha == hb;
  return ia->second.json().type() == ib->second.json().type() && ia->second.json() == ib->second.json();
}

// Without entitlements the record comes back unchanged. Otherwise it picks a revocation state for
// the user from their earliest login record and earliest brokered login, and always records it
// with the new login's ticket, NO_REVOKE_REQUEST included.
Result<AccountState> ModifyWithCoarseGrainedLogin(const AccountState& record, const BrokeredLogin& login,
                                                  const LoginRecordsWrap& lr, const typed::Logger& l) {
  if (!login.User.LmxEntitlements) return record;
  const std::string& name = login.User.LoginUsername;
  const LoginRecord* first_login = nullptr;
  for (const auto& r : lr.Records) {
    // Strict < keeps the first of records that share the earliest time.
    if (r.Username == name && (first_login == nullptr || r.LoginTime < first_login->LoginTime)) first_login = &r;
  }
  KX_ASSIGN_OR_RETURN(const BrokeredLogin* first_broker,
                      Extreme(record.BrokeredLogins, true,
                              [&](const BrokeredLogin& b) { return b.User.LoginUsername == name; }));
  uint64_t state = NO_REVOKE_REQUEST;
  // Three cases revoke. The first is a login record older than the first brokered ticket. The
  // second is a brokered login whose entitlements hash differs from the new one, checked only when
  // no record is older. The third is login records with no brokered login at all.
  if (first_login && first_broker && first_login->LoginTime < first_broker->Ticket.Time()) {
    l.Debug("revoking sessions for user due to login existing before existing brokered login",
            {typed::String("username", name), typed::Time("first_login", first_login->LoginTime),
             typed::Time("first_broker_login", first_broker->Ticket.Time())});
    state = REVOKE_REQUEST;
  } else if (first_broker) {
    if (!SameHash(first_broker->User.ServerUser, login.User.ServerUser)) {
      l.Debug("revoking sessions for user due to change in access", {typed::String("username", name)});
      state = REVOKE_REQUEST;
    }
  } else if (first_login) {
    l.Debug("revoking sessions for user due to login existing before brokered login",
            {typed::String("username", name), typed::Time("login_time", first_login->LoginTime)});
    state = REVOKE_REQUEST;
  }
  return WithRevocationState(record, RevocationStateWrap{name, false, state, login.Ticket}, l);
}

}  // namespace

Result<AccountState> WithBrokeredLogin(const AccountState& record, const BrokeredLogin& login,
                                       const LoginRecordsWrap& login_records, const typed::Logger& l) {
  // Revocation comes first: a REVOKE_REQUEST makes WithRevocationState drop this user's earlier
  // brokered logins, and only then is the new one appended, so it survives.
  KX_ASSIGN_OR_RETURN(AccountState r, ModifyWithCoarseGrainedLogin(record, login, login_records, l));
  r.BrokeredLogins.push_back(login);
  // The given login records replace the stored ones as a whole.
  r.CurrentLoginRecords = login_records;
  return r;
}

Result<AccountState> WithRevocationState(const AccountState& record, const RevocationStateWrap& state,
                                         const typed::Logger& l) {
  // Entries of other users keep their order; this user's entries, old and new, are rebuilt and
  // placed after them.
  std::vector<RevocationStateWrap> others, mine;
  for (const auto& s : record.RevocationStates) (s.Username == state.Username ? mine : others).push_back(s);
  mine.push_back(state);
  AccountState r = record;
  r.RevocationStates = std::move(others);
  // One entry means the user had none before, so there is nothing to pair.
  if (mine.size() == 1) {
    r.RevocationStates.push_back(state);
  } else {
    // A broken pair would make the order meaningless; refuse it before sorting.
    for (size_t i = 0; i < mine.size(); ++i)
      for (size_t j = i + 1; j < mine.size(); ++j) KX_TRY(mine[i].Ticket.CheckPair(mine[j].Ticket));
    // The sort is stable, so equal ticket numbers keep their stored order with the new state last.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const auto& a, const auto& b) { return a.Ticket.Number() < b.Ticket.Number(); });
    std::vector<const RevocationStateWrap*> requests;
    size_t paired = 0;
    // Each completion pairs one earlier request. A completion before any request is ignored, and
    // one beyond the number of requests is only logged. Pairing is by count, not identity.
    for (const auto& s : mine) {
      if (s.State == REVOKE_REQUEST) {
        requests.push_back(&s);
      } else if (s.State == REVOKE_COMPLETE && !requests.empty()) {
        if (paired < requests.size()) {
          ++paired;
        } else {
          l.Debug("received multiple revoke session complete events for a single revoke request");
        }
      }
    }
    // Unpaired requests survive from index `paired` on, that is, the later ones; when all are
    // paired only the newest entry stays. Example: REQ#3, REQ#4, COMPLETE#5 keeps REQ#4 alone,
    // while REQ#3, COMPLETE#5 keeps COMPLETE#5.
    if (paired < requests.size()) {
      for (size_t i = paired; i < requests.size(); ++i) r.RevocationStates.push_back(*requests[i]);
    } else {
      r.RevocationStates.push_back(mine.back());
    }
  }
  // Any new request clears every brokered login of that user, whatever the pairing outcome.
  if (state.State == REVOKE_REQUEST) {
    std::erase_if(r.BrokeredLogins, [&](const BrokeredLogin& b) { return b.User.LoginUsername == state.Username; });
  }
  return r;
}

Result<AccountState> FilterBrokeredLoginsViaLoginRecords(const AccountState& record, const LoginRecordsWrap& lr,
                                                         Duration grace, bool preserve_removed) {
  // A zero start ticket leaves the record as it was and clears nothing.
  if (lr.StartTicket.IsZero()) return record;
  AccountState r = record;
  // With preserve_removed false, earlier results are dropped first, so the lists hold only this
  // pass's outcome.
  if (!preserve_removed) {
    r.DowngradedBrokeredLogins.clear();
    r.RemovedBrokeredLogins.clear();
  }
  // Earliest login time per username: records for alice at 10:05 and then at 09:58 give 09:58.
  std::map<std::string, SystemTime> earliest;
  for (const auto& rec : lr.Records) {
    auto [it, fresh] = earliest.try_emplace(rec.Username, rec.LoginTime);
    if (!fresh && rec.LoginTime < it->second) it->second = rec.LoginTime;
  }
  std::vector<BrokeredLogin> kept;
  for (const auto& b : record.BrokeredLogins) {
    // A user with login records keeps a brokered login only when b.Ticket.AfterTime holds for that
    // earliest time less `grace`; otherwise the login is removed.
    if (auto it = earliest.find(b.User.LoginUsername); it != earliest.end()) {
      if (b.Ticket.AfterTime(it->second - grace)) {
        kept.push_back(b);
      } else {
        r.RemovedBrokeredLogins.push_back(b);
      }
    } else if (b.Ticket.AfterTicketedTimeWithGracePeriod(lr.EndTicket, grace)) {
      kept.push_back(b);
    } else if (b.User.Persistent && b.User.IsLmxAdmin()) {
      r.DowngradedBrokeredLogins.push_back(b);
    } else {
      r.RemovedBrokeredLogins.push_back(b);
    }
  }
  r.BrokeredLogins = std::move(kept);
  // The new records become current even when nothing was filtered.
  r.CurrentLoginRecords = lr;
  return r;
}

Result<AccountState> FilterBrokeredLoginsViaAccessChecks(const AccountState& record, const AccessCheckWrap& check,
                                                         bool preserve_removed) {
  // A zero start ticket changes nothing, not even LastAccessCheck.
  if (check.StartTicket.IsZero()) return record;
  AccountState r = record;
  if (!preserve_removed) r.RemovedBrokeredLogins.clear();
  std::set<std::string> downgrade, revoke;
  // Each response is judged against that team user's latest brokered login. Access without admin
  // downgrades a current admin. No access downgrades a persistent login and revokes any other, and
  // no access with no brokered login revokes. A team id in both sets is revoked, since revoke is
  // tested first below.
  for (const auto& resp : check.AccessChecks) {
    KX_ASSIGN_OR_RETURN(const BrokeredLogin* latest,
                        Extreme(record.BrokeredLogins, false,
                                [&](const BrokeredLogin& b) { return b.User.TeamUserId == resp.team_user_id; }));
    if (latest) {
      if (resp.has_access) {
        if (!resp.has_admin_access && latest->User.IsLmxAdmin()) downgrade.insert(resp.team_user_id);
      } else {
        (latest->User.Persistent ? downgrade : revoke).insert(resp.team_user_id);
      }
    } else if (!resp.has_access) {
      revoke.insert(resp.team_user_id);
    }
  }
  // The check is recorded even when it changes nothing; in that case removed logins may already
  // have been cleared above while downgraded ones stay.
  r.LastAccessCheck = check;
  if (downgrade.empty() && revoke.empty()) return r;
  std::vector<BrokeredLogin> kept, newly_downgraded;
  // The verdict covers every brokered login of the team user, not just the latest one that decided
  // it.
  for (const auto& b : record.BrokeredLogins) {
    // The platform had not heard of a login recorded after the check began.
    KX_ASSIGN_OR_RETURN(bool newer, b.Ticket.After(check.StartTicket));
    if (newer) {
      kept.push_back(b);
    } else if (revoke.contains(b.User.TeamUserId)) {
      r.RemovedBrokeredLogins.push_back(b);
    } else if (downgrade.contains(b.User.TeamUserId)) {
      newly_downgraded.push_back(b);
    } else {
      kept.push_back(b);
    }
  }
  r.BrokeredLogins = std::move(kept);
  // Old downgrades are cleared only here, once a change is known, and this pass's downgrades are
  // appended.
  if (!preserve_removed) r.DowngradedBrokeredLogins.clear();
  r.DowngradedBrokeredLogins.insert(r.DowngradedBrokeredLogins.end(), newly_downgraded.begin(),
                                    newly_downgraded.end());
  return r;
}

// ---- queries ----

Names LoginUsernamesFromServerSync(const AccountState& record, bool active_only, bool include_persisted) {
  // Without server objects, the persisted names stand in when include_persisted is set; otherwise
  // the list is empty. Users whose status cannot be read are skipped silently. Name errors are
  // joined into err while the readable names are still returned.
  Names out;
  const auto& objs = record.ServerSyncState.ServerObjects;
  if (!objs) {
    if (include_persisted) out.names = record.PersistedServerSyncUsernames;
    return out;
  }
  std::vector<Error> errs;
  for (const auto& u : objs->Users) {
    models::User mu{u.Attributes};
    Result<models::UserStatus> st = mu.UserStatus();
    if (!st) continue;
    if (active_only && *st != models::UserStatus::kActive) continue;
    Result<std::string> name = mu.WindowsUserName();
    if (name) {
      out.names.push_back(std::move(*name));
    } else {
      errs.push_back(name.error());
    }
  }
  if (!errs.empty()) out.err = Error::Join(std::move(errs));
  return out;
}

Result<bool> IsBrokeredLoginPersistent(const AccountState& record, const BrokeredLogin& login) {
  Names n = LoginUsernamesFromServerSync(record, true, false);
  // Any name error fails the call, even when this login's name was read.
  if (n.err) return *n.err;
  return std::ranges::find(n.names, login.User.LoginUsername) != n.names.end();
}

Names GetLoginUsernames(const AccountState& record) {
  // Names may repeat: a user in server sync and in any of the three brokered lists is listed each
  // time. Only server sync can set err.
  Names out = LoginUsernamesFromServerSync(record, false, true);
  for (const auto* list : {&record.BrokeredLogins, &record.DowngradedBrokeredLogins, &record.RemovedBrokeredLogins})
    for (const auto& b : *list) out.names.push_back(b.User.LoginUsername);
  return out;
}

Result<SessionInfoMap> MapLoginUsernamesToSessionInfo(const AccountState& record,
                                                      const std::vector<std::string>& names) {
  std::set<std::string> wanted(names.begin(), names.end());
  std::map<std::string, std::map<std::string, sdk::ServerAccessCheckSessionInfo>> by_session;
  // Sessions are keyed by opaque session id, so a repeated id keeps the last login's info, and
  // output comes sorted by username, then by id.
  for (const auto& b : record.BrokeredLogins) {
    if (!wanted.contains(b.User.LoginUsername)) continue;
    by_session[b.User.LoginUsername].insert_or_assign(
        b.User.OpaqueSessionID, sdk::ServerAccessCheckSessionInfo{b.User.TeamUserId, b.User.OpaqueSessionID});
  }
  SessionInfoMap out;
  for (auto& [name, sessions] : by_session)
    for (auto& [id, info] : sessions) out[name].push_back(std::move(info));
  // Wanted server users with no brokered login get one entry with an empty session id. Every
  // server user's name must be readable, wanted or not, or the whole call fails; the team id is
  // read only for wanted ones. Names found nowhere get no entry.
  if (const auto& objs = record.ServerSyncState.ServerObjects) {
    for (const auto& u : objs->Users) {
      models::User mu{u.Attributes};
      KX_ASSIGN_OR_WRAP(std::string name, mu.WindowsUserName(), "loginUsernameFromServerUser");
      if (!wanted.contains(name) || by_session.contains(name)) continue;
      KX_ASSIGN_OR_WRAP(std::string team, mu.TeamUserID(), "TeamUserID");
      out[name] = {sdk::ServerAccessCheckSessionInfo{std::move(team), ""}};
    }
  }
  return out;
}

// ---- stored form ----

namespace {

// Only number and timestamp_nanos are copied, in that order, from the ticket's own JSON.
ojson TicketJSON(const Ticket& t) {
  ojson j = ojson::object();
  json plain = t.ToJSON();
  j["number"] = plain["number"];
  j["timestamp_nanos"] = plain["timestamp_nanos"];
  return j;
}

ojson AttrsJSON(const models::Attributes& a) {
  ojson j = ojson::object();
  // Dumping and reparsing converts each value from json to ordered_json.
  for (const auto& [k, v] : a) j[k] = ojson::parse(DumpJSON(v.json()));
  return j;
}

ojson HolderJSON(const UserHolder& h) {
  ojson j = ojson::object();
  // Attributes are written twice, under ServerUser.attributes and under User; ReadHolder reads the
  // first and falls back to User when it is empty.
  j["ServerUser"] = ojson{{"id", h.ServerUser.ID}, {"attributes", AttrsJSON(h.Attrs())}};
  j["User"] = AttrsJSON(h.Attrs());
  if (h.LmxEntitlements) {
    j["LmxEntitlements"] = ojson{{"hash_value", h.LmxEntitlements->HashValue}, {"admin", h.LmxEntitlements->Admin}};
  } else {
    j["LmxEntitlements"] = nullptr;
  }
  j["OpaqueSessionID"] = h.OpaqueSessionID;
  j["LoginUsername"] = h.LoginUsername;
  j["TeamUserId"] = h.TeamUserId;
  j["Persistent"] = h.Persistent;
  j["UserStatus"] = h.UserStatus;
  j["Ticket"] = TicketJSON(h.Ticket);
  return j;
}

ojson LoginsJSON(const std::vector<BrokeredLogin>& logins) {
  ojson a = ojson::array();
  for (const auto& b : logins) a.push_back(ojson{{"User", HolderJSON(b.User)}, {"Ticket", TicketJSON(b.Ticket)}});
  return a;
}

// Stored numbers come back as doubles, as the attribute readers expect.
json AsDoubles(json v) {
  // Walks the value with an explicit stack, and every number, integer or float, becomes a double,
  // so [1, {"n": 2}] becomes [1.0, {"n": 2.0}]. Pointers stay valid because only leaves are
  // replaced and no container changes size.
  std::vector<json*> todo{&v};
  while (!todo.empty()) {
    json& e = *todo.back();
    todo.pop_back();
    if (e.is_number()) {
      e = e.get<double>();
    } else if (e.is_structured()) {
      for (auto& c : e) todo.push_back(&c);
    }
  }
  return v;
}

Result<models::Attributes> ReadAttrs(const json& j) {
  models::Attributes a;
  if (j.is_null()) return a;
  if (!j.is_object()) return Error("attributes are not an object");
  for (const auto& [k, v] : j.items()) a.emplace(k, JsonValue(AsDoubles(v)));
  return a;
}

// A missing key gives a shared static null, and nlohmann's find returns end() on a non-object, so
// that case reads as null too.
const json& Member(const json& j, const char* key) {
  static const json kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Missing or null gives an empty string; any other non-string is an error naming the key.
Result<std::string> Text(const json& j, const char* key) {
  const json& v = Member(j, key);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Errorf("{} is not a string", key);
  return v.get<std::string>();
}

Result<Ticket> ReadTicket(const json& j) {
  Ticket t;
  // A null or missing ticket keeps a default Ticket.
  if (!j.is_null()) KX_TRY(t.FromJSON(j));
  return t;
}

Result<UserHolder> ReadHolder(const json& j) {
  if (!j.is_object()) return Error("user holder is not an object");
  UserHolder h;
  const json& su = Member(j, "ServerUser");
  if (su.is_object()) {
    KX_ASSIGN_OR_RETURN(h.ServerUser.ID, Text(su, "id"));
    KX_ASSIGN_OR_RETURN(h.ServerUser.Attributes, ReadAttrs(Member(su, "attributes")));
  }
  // The User copy is read when ServerUser is absent, is not an object or has no attributes.
  if (h.ServerUser.Attributes.empty()) {
    KX_ASSIGN_OR_RETURN(h.ServerUser.Attributes, ReadAttrs(Member(j, "User")));
  }
  if (const json& e = Member(j, "LmxEntitlements"); !e.is_null()) {
    KX_ASSIGN_OR_RETURN(models::LmxEntitlements ent, models::LmxEntitlements::FromJSON(e));
    h.LmxEntitlements = std::move(ent);
  }
  KX_ASSIGN_OR_RETURN(h.OpaqueSessionID, Text(j, "OpaqueSessionID"));
  KX_ASSIGN_OR_RETURN(h.LoginUsername, Text(j, "LoginUsername"));
  KX_ASSIGN_OR_RETURN(h.TeamUserId, Text(j, "TeamUserId"));
  // A missing or null Persistent keeps the holder's default.
  if (const json& p = Member(j, "Persistent"); !p.is_null()) {
    if (!p.is_boolean()) return Error("Persistent is not a boolean");
    h.Persistent = p.get<bool>();
  }
  KX_ASSIGN_OR_RETURN(h.UserStatus, Text(j, "UserStatus"));
  KX_ASSIGN_OR_RETURN(h.Ticket, ReadTicket(Member(j, "Ticket")));
  return h;
}

Result<std::vector<BrokeredLogin>> ReadLogins(const json& j, const char* key) {
  std::vector<BrokeredLogin> out;
  const json& a = Member(j, key);
  if (a.is_null()) return out;
  if (!a.is_array()) return Errorf("{} is not a list", key);
  for (const auto& e : a) {
    // Element errors are wrapped with the list's key, such as brokered_logins.
    if (!e.is_object()) return Errorf("{}: element is not an object", key);
    BrokeredLogin b;
    KX_ASSIGN_OR_WRAP(b.User, ReadHolder(Member(e, "User")), key);
    KX_ASSIGN_OR_WRAP(b.Ticket, ReadTicket(Member(e, "Ticket")), key);
    out.push_back(std::move(b));
  }
  return out;
}

Result<AccountState> FromStored(const json& j) {
  // Missing or null lists read as empty, and every other AccountState field keeps its default,
  // since Serialize stores nothing more.
  if (!j.is_object()) return Error("account state is not a JSON object");
  AccountState r;
  KX_ASSIGN_OR_RETURN(r.BrokeredLogins, ReadLogins(j, "brokered_logins"));
  KX_ASSIGN_OR_RETURN(r.DowngradedBrokeredLogins, ReadLogins(j, "downgraded_brokered_logins"));
  KX_ASSIGN_OR_RETURN(r.RemovedBrokeredLogins, ReadLogins(j, "removed_brokered_logins"));
  if (const json& n = Member(j, "server_sync_usernames"); !n.is_null()) {
    if (!n.is_array()) return Error("server_sync_usernames is not a list");
    for (const auto& e : n) {
      if (!e.is_string()) return Error("server_sync_usernames: element is not a string");
      r.PersistedServerSyncUsernames.push_back(e.get<std::string>());
    }
  }
  if (const json& s = Member(j, "revocation_states"); !s.is_null()) {
    if (!s.is_array()) return Error("revocation_states is not a list");
    for (const auto& e : s) {
      if (!e.is_object()) return Error("revocation_states: element is not an object");
      RevocationStateWrap w;
      KX_ASSIGN_OR_RETURN(w.Username, Text(e, "Username"));
      if (const json& b = Member(e, "RevokePreviousSessions"); !b.is_null()) {
        if (!b.is_boolean()) return Error("RevokePreviousSessions is not a boolean");
        w.RevokePreviousSessions = b.get<bool>();
      }
      if (const json& st = Member(e, "State"); !st.is_null()) {
        // Only non-negative integers are accepted, so -1 and 2.0 are both refused.
        if (!st.is_number_unsigned() && !(st.is_number_integer() && st.get<int64_t>() >= 0))
          return Error("State is not an unsigned integer");
        w.State = st.get<uint64_t>();
      }
      KX_ASSIGN_OR_RETURN(w.Ticket, ReadTicket(Member(e, "Ticket")));
      r.RevocationStates.push_back(std::move(w));
    }
  }
  return r;
}

}  // namespace

std::string Serialize(const AccountState& record, const typed::Logger& l) {
  // Stored names come from the live server objects, all statuses included, or from the persisted
  // list when there are none. A name error is only warned, and the readable names are still
  // stored.
  Names names = LoginUsernamesFromServerSync(record, false, true);
  if (names.err) l.Warn("error while obtaining login usernames", {typed::Err(*names.err)});
  ojson doc = ojson::object();
  doc["brokered_logins"] = LoginsJSON(record.BrokeredLogins);
  doc["downgraded_brokered_logins"] = LoginsJSON(record.DowngradedBrokeredLogins);
  doc["removed_brokered_logins"] = LoginsJSON(record.RemovedBrokeredLogins);
  doc["server_sync_usernames"] = names.names;
  ojson states = ojson::array();
  for (const auto& s : record.RevocationStates) {
    states.push_back(ojson{{"Username", s.Username},
                           {"RevokePreviousSessions", s.RevokePreviousSessions},
                           {"State", s.State},
                           {"Ticket", TicketJSON(s.Ticket)}});
  }
  doc["revocation_states"] = std::move(states);
  return DumpJSON(doc);
}

Result<void> PersistToStore(const typed::Logger& l, localstore::LocalStore& store, const AccountState& record) {
  return store.Set(kBucket, kKey, Serialize(record, l));
}

Result<AccountState> Deserialize(const typed::Logger& l, localstore::LocalStore& store, TicketDispenser& dispenser) {
  KX_ASSIGN_OR_RETURN(bool set, store.IsSet(kBucket, kKey));
  // An absent key is no error: the state starts empty.
  if (!set) {
    l.Info("No account state manager data in store");
    return AccountState{};
  }
  Result<std::string> text = store.Get(kBucket, kKey);
  if (!text) {
    l.Error("Error retrieving account state manager data from local store", {typed::Err(text.error())});
    return text.error();
  }
  // A discarded parse is reported as an "invalid JSON" error, logged and returned like a read
  // failure.
  json doc = ParseJSONOrDiscarded(*text);
  Result<AccountState> r = doc.is_discarded() ? Result<AccountState>(Error("invalid JSON")) : FromStored(doc);
  if (!r) {
    l.Error("Error deserializing account state manager data from local store", {typed::Err(r.error())});
    return r.error();
  }
  // Only after a successful parse, every ticket read back goes to the dispenser's
  // SetIncrementState: the login and holder tickets from all three lists, then the revocation
  // states' tickets.
  std::vector<Ticket> stored;
  for (const auto* list : {&r->BrokeredLogins, &r->DowngradedBrokeredLogins, &r->RemovedBrokeredLogins}) {
    for (const auto& b : *list) {
      stored.push_back(b.Ticket);
      stored.push_back(b.User.Ticket);
    }
  }
  for (const auto& s : r->RevocationStates) stored.push_back(s.Ticket);
  dispenser.SetIncrementState(stored);
  return r;
}

}  // namespace kx::osedit::account_state_manager
