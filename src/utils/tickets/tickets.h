// Tickets put every change of the account state into one total order: the
// number decides the order, the time is kept for grace periods and for
// comparison with Windows logon times.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kx::utils::tickets {

// Two tickets with one number and different times: two dispensers, or a
// counter that went back.
inline const Error kErrInvalidDispensing =
    Error::Sentinel("invalid ticket dispensing.  two tickets have the same number, but not the same timestamp");

class Ticket {
 public:
  Ticket() = default;  // the zero ticket
  Ticket(uint64_t number, SystemTime time) : number_(number), time_(time) {}

  uint64_t Number() const { return number_; }
  SystemTime Time() const { return time_; }
  bool IsZero() const { return number_ == 0 && time_ == SystemTime{}; }

  Result<bool> Before(const Ticket& o) const;
  Result<bool> After(const Ticket& o) const;
  Result<bool> Equals(const Ticket& o) const;
  // The kErrInvalidDispensing check alone.
  Result<void> CheckPair(const Ticket& o) const;

  bool BeforeTime(SystemTime t) const { return time_ < t; }
  bool AfterTime(SystemTime t) const { return time_ > t; }
  // This time plus `grace` is strictly later than the other's time.
  bool AfterTicketedTimeWithGracePeriod(const Ticket& o, Duration grace) const { return time_ + grace > o.time_; }

  // {"number":N,"timestamp_nanos":T}; the zero time and the Unix epoch both write 0.
  nlohmann::json ToJSON() const;
  std::string MarshalJSON() const;
  // A timestamp of 0 leaves the time as it was; on error nothing changes.
  Result<void> FromJSON(const nlohmann::json& j);
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  uint64_t number_ = 0;
  SystemTime time_{};
};

class TicketDispenser {
 public:
  explicit TicketDispenser(const Clock& clock) : clock_(clock) {}
  // Number and time are taken together under the lock; the first is 1.
  Ticket GetTicket();
  // Raises the counter to the largest stored number; never lowers it.
  void SetIncrementState(const std::vector<Ticket>& tickets);

 private:
  Mutex mu_;
  uint64_t incrementer_ KX_GUARDED_BY(mu_) = 0;
  const Clock& clock_;
};

}  // namespace kx::utils::tickets
