/*
 * Keeps the agent's in-memory table of user sessions, mirrors each user's expiry time into a local
 * store under "Sessions", and enables or disables the user's account through the osrdp manager.
 * New rebuilds one session per user the store lists; AddAndEnableNewSession adds a session,
 * heartbeats it, stores its expiry and only then enables the account; HeartbeatSession moves the
 * expiry forward. Watch wakes every kWatchPeriod and runs ExpireSessions, which scans the table
 * under mu_ and then drops or disables sessions afterwards, retaking the lock for each one. mu_
 * guards sessions_; disabling and enabling accounts run with it released.
 */
#include "localkx/rdpproxy/sessions.h"

#include <array>

#include "base/random.h"
#include "base/text.h"
#include "xsys/xwin/registry.h"
#include "xsys/xwin/sessions.h"

namespace kx::localkx::rdpproxy {
namespace {

namespace typed = log::typed;

// Messages are joined with "; ", so errors "a" and "b" give "a; b".
std::string JoinErrors(const std::vector<Error>& errs) {
  std::string out;
  for (const Error& e : errs) {
    if (!out.empty()) out += "; ";
    out += e.Message();
  }
  return out;
}

}  // namespace

Result<std::string> NewSessionId() {
  std::array<uint8_t, 32> b{};
  // A failed random fill is returned as the error, with no id made.
  KX_TRY(CryptoRand().TryFill(b));
  return Base32Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Result<Session> NewSessionForUser(const std::string& user) {
  KX_ASSIGN_OR_RETURN(std::string id, NewSessionId());
  return Session{std::move(id), user, SystemTime{}};
}

SystemSessionManager::SystemSessionManager(std::shared_ptr<osedit::osrdp::Manager> mgr,
                                           localstore::SessionStore store, SessionDeps deps)
    : mgr_(std::move(mgr)), store_(std::move(store)), deps_(std::move(deps)) {
  // Unset dependencies default to the system clock and the per-user RDP session count from the OS.
  if (!deps_.clock) deps_.clock = &SystemClock();
  if (!deps_.rdpSessionCount) {
    deps_.rdpSessionCount = [](const std::string& u) { return xsys::xwin::GetRdpSessionCountForUser(u); };
  }
}

Result<std::unique_ptr<SystemSessionManager>> SystemSessionManager::New(
    std::shared_ptr<osedit::osrdp::Manager> mgr, std::shared_ptr<localstore::LocalStore> store, SessionDeps deps) {
  std::unique_ptr<SystemSessionManager> m(
      new SystemSessionManager(std::move(mgr), localstore::SessionStore{std::move(store), "Sessions"}, std::move(deps)));
  // Every stored user gets a fresh session id; the first failure aborts New.
  KX_ASSIGN_OR_RETURN(std::vector<std::string> users, m->store_.ListUsers());
  for (const std::string& u : users) {
    KX_ASSIGN_OR_RETURN(Session s, NewSessionForUser(u));
    KX_TRY(m->AddSession(s));
  }
  return m;
}

Result<Session> SystemSessionManager::AddAndEnableNewSession(const Context& ctx, const std::string& user) {
  KX_ASSIGN_OR_RETURN(Session s, NewSessionForUser(user));
  KX_TRY(AddSession(s));
  {
    MutexLock l(mu_);
    // The heartbeat is applied to the stored copy and copied back so s carries its expiry; if the
    // entry is already gone, s keeps the value it was made with.
    auto it = sessions_.find(s.Id);
    if (it != sessions_.end()) {
      it->second.Heartbeat(deps_.clock->Now());
      s = it->second;
    }
  }
  // Written before the account is enabled: an agent that dies in between
  // still finds the user to disable when it comes back.
  KX_TRY(store_.SetUserExpireAt(user, s.ExpireAt));
  KX_TRY(mgr_->EnableUser(ctx, user));
  return s;
}

Result<void> SystemSessionManager::AddSession(const Session& s) {
  MutexLock l(mu_);
  // A duplicate id is refused and the table is left unchanged.
  if (sessions_.contains(s.Id)) return Error("Already seen session with ID: " + s.Id);
  sessions_.emplace(s.Id, s);
  return Ok();
}

Result<void> SystemSessionManager::removeLocked(const std::string& id, bool unset) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Error("Error: No session with ID: " + id);
  // With unset, a failure to remove the user from the store keeps the session in the table.
  if (unset) KX_TRY(store_.UnsetUser(it->second.Username));
  sessions_.erase(it);
  return Ok();
}

Result<void> SystemSessionManager::RemoveSession(const std::string& id) {
  MutexLock l(mu_);
  return removeLocked(id, true);
}

Result<void> SystemSessionManager::HeartbeatSession(const std::string& id) {
  std::string user;
  SystemTime at;
  {
    MutexLock l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("Session ID not found: " + id);
    it->second.Heartbeat(deps_.clock->Now());
    user = it->second.Username;
    at = it->second.ExpireAt;
  }
  // A store failure is only logged; the in-memory heartbeat still counts and the call succeeds.
  if (Result<void> st = store_.SetUserExpireAt(user, at); !st) {
    log().Warn("failed to store the session expiry", {typed::Err(st.error()), typed::String("username", user)});
  }
  return Ok();
}

std::vector<Session> SystemSessionManager::Snapshot() const {
  MutexLock l(mu_);
  std::vector<Session> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

SystemSessionManager::Scan SystemSessionManager::expiredSessions() {
  Scan scan;
  MutexLock l(mu_);
  SystemTime now = deps_.clock->Now();
  // Expired means more than kExpiryGrace past ExpireAt, or ExpireAt more than kFutureBound ahead
  // of now.
  auto expired = [&](const Session& s) { return now - s.ExpireAt > kExpiryGrace || s.ExpireAt - now > kFutureBound; };
  for (const auto& [id, s] : sessions_) {
    if (!expired(s)) continue;
    // Another live session of the same user keeps the account enabled.
    bool live_sibling = false;
    for (const auto& [oid, o] : sessions_) {
      if (oid != id && o.Username == s.Username && !expired(o)) live_sibling = true;
    }
    // Such a session is only dropped from the table; its account stays enabled for the sibling.
    if (live_sibling) {
      scan.drop.push_back(id);
      continue;
    }
    // Called with mu_ held; a failed count keeps the session and records the error.
    Result<int> n = deps_.rdpSessionCount(s.Username);
    if (!n) {
      log().Error("Error in GetRdpSessionCountForUser", {typed::Err(n.error()), typed::String("session", id)});
      scan.errors.push_back(n.error());
      continue;
    }
    // A user still in an RDP session is left for a later scan.
    if (*n == 0) scan.expire.push_back(id);
  }
  return scan;
}

Result<void> SystemSessionManager::expireSession(const Context& ctx, const Session& s) {
  if (Result<void> st = mgr_->DisableUser(ctx, s.Username); !st) {
    // The name no longer gives an account of the agent's: nothing of ours is
    // left to disable, and trying again would not change that.
    if (!Is(st.error(), osedit::osrdp::kErrNotManaged)) return st;
    log().Error("the session's account is not one the agent manages; left as it is",
                {typed::Err(st.error()), typed::String("session", s.Id), typed::String("username", s.Username)});
  }
  return RemoveSession(s.Id);
}

Result<void> SystemSessionManager::ExpireSessions(const Context& ctx) {
  Scan scan = expiredSessions();
  std::vector<Error> errs = std::move(scan.errors);
  for (const std::string& id : scan.drop) {
    MutexLock l(mu_);
    // The id is checked again because the lock was released after the scan; the store entry is
    // kept, since a sibling still uses it.
    if (sessions_.contains(id)) (void)removeLocked(id, false);
  }
  for (const std::string& id : scan.expire) {
    std::optional<Session> s;
    {
      MutexLock l(mu_);
      // Copied under the lock and acted on outside it; a session removed meanwhile is skipped.
      if (auto it = sessions_.find(id); it != sessions_.end()) s = it->second;
    }
    if (!s) continue;
    if (Result<void> st = expireSession(ctx, *s); !st) {
      log().Error("Error in ExpireSession", {typed::Err(st.error()), typed::String("session", id)});
      errs.push_back(st.error());
    }
  }
  // All scan and expiry errors come back as one combined error.
  if (!errs.empty()) return Error("ExpireSessions errors: " + JoinErrors(errs));
  return Ok();
}

Result<void> SystemSessionManager::Watch(const Context& ctx) {
  while (true) {
    // Sleep returns false once ctx is done, which ends Watch with Ok; failed passes are logged and
    // the loop goes on.
    if (!deps_.clock->Sleep(ctx, kWatchPeriod)) return Ok();
    if (Result<void> st = ExpireSessions(ctx); !st) log().Error("Error in ExpireSessions!", {typed::Err(st.error())});
  }
}

unsigned systemRDPPort() {
  Result<uint64_t> v = xsys::xwin::ReadIntegerValue(xsys::xwin::RdpPortNumber);
  if (!v) {
    typed::L().Debug("failed to read RDP Port number from registry", {typed::Err(v.error())});
    return 0;
  }
  // Values outside 2..65534 give 0, as a failed registry read does; e.g. 3389 is returned as is, 1
  // or 65535 give 0.
  if (*v < 2 || *v > 65534) {
    typed::L().Debug("failed to read RDP Port number: got weird number", {typed::Uint64("port", *v)});
    return 0;
  }
  return static_cast<unsigned>(*v);
}

}  // namespace kx::localkx::rdpproxy
