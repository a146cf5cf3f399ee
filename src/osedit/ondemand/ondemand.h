// On-demand users exist on the host only for their period after they last
// connected: one expiry per user in the local store's "OnDemandStatus"
// bucket, applied to the user's status when the OS model is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "localstore/localstore.h"
#include "osedit/models/models.h"

namespace kx::osedit::ondemand {

// `now` plus `period_seconds`, held at the largest (or smallest) instant the
// clock can show instead of wrapping, so a huge period never expires early.
SystemTime ExpiryAfter(SystemTime now, int64_t period_seconds);

// Expiries by key: "team-user-id:<id>" for users of the account state
// manager, else the platform user id. Entries are never deleted.
class Store {
 public:
  Store(std::shared_ptr<localstore::LocalStore> store, std::string bucket);

  // nullopt when nothing is recorded (no bucket, or no value under the key);
  // the Unix epoch for a record without an expiry. Other store errors and
  // values that do not decode are returned.
  Result<std::optional<SystemTime>> GetExpiresAt(const std::string& key) const;
  Result<void> SetExpiresAt(const std::string& key, SystemTime expiry) const;

 private:
  std::shared_ptr<localstore::LocalStore> store_;
  std::string bucket_;
};

// Not locked: callers serialise it (the OS sync and the account state manager
// under their mutexes). Each store call is one transaction.
class Manager {
 public:
  virtual ~Manager() = default;
  // Records `expiry` only when it is strictly later than the stored one.
  virtual Result<void> SetUserExpires(const std::string& key, SystemTime expiry) = 0;
  // A user with a positive `user_on_demand_period` whose expiry has passed
  // (now strictly later, or none recorded) gets user_status "DELETED".
  virtual Result<void> UpdateUserStatus(const std::string& key, models::User& user) = 0;
};

// Over `store`'s "OnDemandStatus" bucket; `clock` must outlive the manager.
std::unique_ptr<Manager> NewManager(std::shared_ptr<localstore::LocalStore> store,
                                    const Clock& clock = SystemClock());

}  // namespace kx::osedit::ondemand
