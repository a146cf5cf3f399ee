/*
 * Implements ticket comparison, JSON encoding and the dispenser. Each comparison first runs
 * CheckPair, so equal numbers with different times fail with kErrInvalidDispensing instead of
 * giving an answer; otherwise only the numbers are compared. The dispenser counts under its mutex,
 * and SetIncrementState lets stored tickets raise the counter so that new numbers follow them.
 */
#include "utils/tickets/tickets.h"

#include "base/json.h"

#include <nlohmann/json.hpp>

namespace kx::utils::tickets {

Result<void> Ticket::CheckPair(const Ticket& o) const {
  if (number_ == o.number_ && time_ != o.time_) return kErrInvalidDispensing;
  return Ok();
}

Result<bool> Ticket::Before(const Ticket& o) const {
  KX_TRY(CheckPair(o));
  return number_ < o.number_;
}

Result<bool> Ticket::After(const Ticket& o) const {
  KX_TRY(CheckPair(o));
  return number_ > o.number_;
}

Result<bool> Ticket::Equals(const Ticket& o) const {
  KX_TRY(CheckPair(o));
  return number_ == o.number_;
}

nlohmann::json Ticket::ToJSON() const {
  int64_t nanos = time_ == SystemTime{} ? 0 : time_.time_since_epoch().count();
  return nlohmann::json{{"number", number_}, {"timestamp_nanos", nanos}};
}

std::string Ticket::MarshalJSON() const { return DumpJSON(ToJSON()); }

Result<void> Ticket::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Error("ticket: not a JSON object");
  uint64_t number = 0;
  int64_t nanos = 0;
  if (auto it = j.find("number"); it != j.end() && !it->is_null()) {
    // Accepts an unsigned value, or a signed one that is not negative, so -1 is an error rather
    // than a wrap to a huge number.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
      return Error("ticket: number is not an unsigned integer");
    number = it->get<uint64_t>();
  }
  if (auto it = j.find("timestamp_nanos"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error("ticket: timestamp_nanos is not an integer");
    nanos = it->get<int64_t>();
  }
  // Both fields are validated before anything is assigned, so a failed parse leaves the ticket
  // unchanged. A missing or null number sets it to 0.
  number_ = number;
  // A timestamp that is 0, missing or null keeps the current time.
  if (nanos != 0) time_ = SystemTime(std::chrono::nanoseconds(nanos));
  return Ok();
}

Result<void> Ticket::UnmarshalJSON(std::string_view text) {
  nlohmann::json j = ParseJSONOrDiscarded(text);
  if (j.is_discarded()) return Error("ticket: invalid JSON");
  return FromJSON(j);
}

Ticket TicketDispenser::GetTicket() {
  MutexLock l(mu_);
  // Pre-increment: the first ticket is 1, so 0 stays the zero ticket's number.
  uint64_t n = ++incrementer_;
  return Ticket(n, clock_.Now());
}

void TicketDispenser::SetIncrementState(const std::vector<Ticket>& tickets) {
  MutexLock l(mu_);
  uint64_t max = 0;
  for (const auto& t : tickets) max = std::max(max, t.Number());
  // Only raises the counter. Stored numbers {4, 9, 2} over a counter of 0 give 9, so the next
  // ticket is 10; a counter of 5 over {3, 1} stays at 5.
  if (max != 0 && incrementer_ < max) incrementer_ = max;
}

}  // namespace kx::utils::tickets
