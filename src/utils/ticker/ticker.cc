/*
 * Wait sleeps on the clock until next_ and stores a cancel function in wake_, so Reset can end
 * that sleep at once. Reset moves next_ under the same mutex, and Wait then loops and rereads it.
 */
#include "utils/ticker/ticker.h"


namespace kx::utils::ticker {

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period > Duration::zero() ? period : std::chrono::seconds(1)) {
  next_ = clock_.Now() + period_;
}

Result<void> Ticker::Wait(const Context& ctx) {
  while (true) {
    if (ctx.Done()) return *ctx.Err();
    // One sleep to the next tick, which Reset ends early.
    auto [sleep_ctx, wake] = WithCancel(ctx);
    Duration left;
    {
      MutexLock l(mu_);
      SystemTime now = clock_.Now();
      if (now >= next_) {
        // One tick for however many periods passed.
        while (next_ <= now) next_ += period_;
        return Ok();
      }
      left = next_ - now;
      wake_ = wake;
    }
    Result<void> slept = clock_.Sleep(sleep_ctx, left);
    {
      MutexLock l(mu_);
      wake_ = nullptr;
    }
    // Releases the per-sleep child context whether or not it was woken. A sleep ended by Reset
    // while the parent is still live just loops to reread next_.
    wake();
    if (!slept && ctx.Done()) return *ctx.Err();
  }
}

Result<void> Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) return Error("ticker: the period must be positive");
  CancelFunc wake;
  {
    MutexLock l(mu_);
    period_ = period;
    next_ = clock_.Now() + period;
    wake = wake_;
  }
  if (wake) wake();
  return Ok();
}

Duration Ticker::Period() const {
  MutexLock l(mu_);
  return period_;
}

}  // namespace kx::utils::ticker
