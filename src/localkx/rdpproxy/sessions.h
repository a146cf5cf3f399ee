// The agent-side table of brokered RDP sessions: each session enabled one
// Windows account, and the watch disables it again once the session expired
// and its user has no RDP session left on the host. Expiries are kept in
// bucket "Sessions", so a restarted agent disables what a lost table enabled.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "lib/log/typed.h"
#include "localstore/localstore.h"
#include "osedit/osrdp/osrdp.h"

namespace kx::localkx::rdpproxy {

inline constexpr Duration kHeartbeatExtension = std::chrono::minutes(5);
inline constexpr Duration kExpiryGrace = std::chrono::minutes(5);
inline constexpr Duration kFutureBound = std::chrono::hours(10);
inline constexpr Duration kWatchPeriod = std::chrono::seconds(30);

struct Session {
  std::string Id;
  std::string Username;
  SystemTime ExpireAt{};  // zero until the first heartbeat

  void Heartbeat(SystemTime now) { ExpireAt = now + kHeartbeatExtension; }
};

// 32 random bytes in padded standard base32: 56 characters ending "====".
Result<std::string> NewSessionId();
Result<Session> NewSessionForUser(const std::string& user);

struct SessionDeps {
  Clock* clock = nullptr;
  // RDP sessions of the user on the host; the Windows layer's when unset.
  std::function<Result<int>(const std::string&)> rdpSessionCount;
  std::optional<log::typed::Logger> logger;  // the process-wide one when unset
};

class SystemSessionManager {
 public:
  // Restores one session with zero expiry per user listed in "Sessions".
  static Result<std::unique_ptr<SystemSessionManager>> New(std::shared_ptr<osedit::osrdp::Manager> mgr,
                                                           std::shared_ptr<localstore::LocalStore> store,
                                                           SessionDeps deps = {});

  Result<Session> AddAndEnableNewSession(const Context& ctx, const std::string& user);
  Result<void> AddSession(const Session& s);
  Result<void> RemoveSession(const std::string& id);
  Result<void> HeartbeatSession(const std::string& id);
  // Checks every 30 s until the context ends; always returns no error.
  Result<void> Watch(const Context& ctx);
  // One check, as the watch makes it.
  Result<void> ExpireSessions(const Context& ctx);

  std::vector<Session> Snapshot() const;

 private:
  SystemSessionManager(std::shared_ptr<osedit::osrdp::Manager> mgr, localstore::SessionStore store, SessionDeps deps);
  // Ids to disable, ids to drop without disabling, the scan's errors.
  struct Scan {
    std::vector<std::string> expire;
    std::vector<std::string> drop;
    std::vector<Error> errors;
  };
  Scan expiredSessions();
  Result<void> expireSession(const Context& ctx, const Session& s);
  log::typed::Logger log() const { return deps_.logger ? *deps_.logger : log::typed::L(); }
  Result<void> removeLocked(const std::string& id, bool unset) KX_REQUIRES(mu_);

  std::shared_ptr<osedit::osrdp::Manager> mgr_;
  localstore::SessionStore store_;
  SessionDeps deps_;
  mutable Mutex mu_;
  std::map<std::string, Session> sessions_ KX_GUARDED_BY(mu_);
};

// The local Remote Desktop port from the registry, or 0 when none is usable
// (callers take 0 as 3389).
unsigned systemRDPPort();

}  // namespace kx::localkx::rdpproxy
