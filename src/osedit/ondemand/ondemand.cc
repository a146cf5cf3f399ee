/*
 * Keeps one on-demand expiry per key in a local-store bucket and applies it to user status. Store
 * reads and writes encoded records. The manager from NewManager only moves an expiry later, and
 * marks a user deleted when the user's period is positive and the expiry has passed by the
 * injected clock. ExpiryAfter computes expiries with overflow clamped.
 */
#include "osedit/ondemand/ondemand.h"

#include <chrono>
#include <limits>

#include "svc/odstore/user_state.h"

namespace kx::osedit::ondemand {

SystemTime ExpiryAfter(SystemTime now, int64_t period_seconds) {
  constexpr int64_t kNanos = 1'000'000'000;
  int64_t delta;
  int64_t at;
  // Both the seconds-to-nanoseconds product and its sum with now are checked. For example, 2^40
  // seconds is about 1.1e21 ns, over INT64_MAX, so it clamps to SystemTime::max().
  if (__builtin_mul_overflow(period_seconds, kNanos, &delta) ||
      __builtin_add_overflow(now.time_since_epoch().count(), delta, &at)) {
    return period_seconds > 0 ? SystemTime::max() : SystemTime::min();
  }
  return SystemTime(std::chrono::nanoseconds(at));
}

Store::Store(std::shared_ptr<localstore::LocalStore> store, std::string bucket)
    : store_(std::move(store)), bucket_(std::move(bucket)) {}

Result<std::optional<SystemTime>> Store::GetExpiresAt(const std::string& key) const {
  auto value = store_->Get(bucket_, key);
  if (!value) {
    // A missing bucket means nothing was ever recorded, not a failure.
    if (value.error().Is(localstore::ErrNoDBBucket)) return std::optional<SystemTime>();
    return value.error();
  }
  return svc::odstore::DecodeUserState(*value);
}

Result<void> Store::SetExpiresAt(const std::string& key, SystemTime expiry) const {
  KX_ASSIGN_OR_RETURN(std::string value, svc::odstore::EncodeUserState(key, expiry));
  return store_->Set(bucket_, key, value);
}

namespace {

class onDemandManager final : public Manager {
 public:
  onDemandManager(Store store, const Clock& clock) : store_(std::move(store)), clock_(clock) {}

  Result<void> SetUserExpires(const std::string& key, SystemTime expiry) override {
    KX_ASSIGN_OR_RETURN(auto current, store_.GetExpiresAt(key));
    // An equal expiry is not rewritten. With no record, any expiry, even the epoch, is written.
    if (current && expiry <= *current) return Ok();
    return store_.SetExpiresAt(key, expiry);
  }

  Result<void> UpdateUserStatus(const std::string& key, models::User& user) override {
    // Users without a positive period return before the store is read, so they succeed even when
    // the store is closed.
    if (user.UserOnDemandPeriod() <= 0) return Ok();
    KX_ASSIGN_OR_RETURN(auto expires, store_.GetExpiresAt(key));
    // No record counts as expired. An expiry equal to now still counts as live.
    if (!expires || clock_.Now() > *expires) user.SetUserStatus(models::UserStatus::kDeleted);
    return Ok();
  }

 private:
  Store store_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::shared_ptr<localstore::LocalStore> store,
                                    const Clock& clock) {
  return std::make_unique<onDemandManager>(
      Store(std::move(store), std::string(svc::odstore::kBucket)), clock);
}

}  // namespace kx::osedit::ondemand
