#include "utils/ticker/ticker.h"

#include <algorithm>

namespace kx::utils::ticker {

namespace {
// A Reset from another thread is seen within this much of a long wait.
constexpr Duration kMaxSlice = std::chrono::seconds(1);
}  // namespace

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period > Duration::zero() ? period : std::chrono::seconds(1)) {
  next_ = clock_.Now() + period_;
}

Result<void> Ticker::Wait(const Context& ctx) {
  while (true) {
    if (ctx.Done()) return *ctx.Err();
    Duration left;
    {
      std::lock_guard l(mu_);
      SystemTime now = clock_.Now();
      if (now >= next_) {
        // One tick for however many periods passed.
        while (next_ <= now) next_ += period_;
        return Ok();
      }
      left = std::min<Duration>(next_ - now, kMaxSlice);
    }
    KX_TRY(clock_.Sleep(ctx, left));
  }
}

Result<void> Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) return Error("ticker: the period must be positive");
  std::lock_guard l(mu_);
  period_ = period;
  next_ = clock_.Now() + period;
  return Ok();
}

Duration Ticker::Period() const {
  std::lock_guard l(mu_);
  return period_;
}

}  // namespace kx::utils::ticker
