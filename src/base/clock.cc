#include "base/clock.h"

namespace kx {

SystemTime RealClock::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<void> RealClock::Sleep(const Context& ctx, Duration d) { return SleepFor(ctx, d); }

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

Result<void> FakeClock::Sleep(const Context& ctx, Duration d) {
  // Registered before taking mu_: an already-ended context runs it at once.
  DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  sleeps_.push_back(d);
  cv_.notify_all();
  if (auto_advance_) {
    now_ += d;
    cv_.notify_all();
    return ctx.Check();
  }
  SystemTime end = now_ + d;
  // Advance() and the context's end both notify.
  cv_.wait(l, [&] { return now_ >= end || ctx.Done(); });
  if (now_ >= end) return Ok();
  return *ctx.Err();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard l(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(SystemTime t) {
  {
    std::lock_guard l(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard l(mu_);
  auto_advance_ = on;
}

int FakeClock::Sleeps() const {
  std::lock_guard l(mu_);
  return static_cast<int>(sleeps_.size());
}

bool FakeClock::WaitForSleeps(int n, Duration timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return static_cast<int>(sleeps_.size()) >= n; });
}

std::vector<Duration> FakeClock::SleepLog() const {
  std::lock_guard l(mu_);
  return sleeps_;
}

}  // namespace kx
