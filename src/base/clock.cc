/*
 * RealClock maps Clock onto the system clock and the context package's steady-clock deadlines.
 * FakeClock keeps its own time and a map of timers ordered by (time, sequence number), each either
 * a blocked Sleep() or an armed deadline; only Move() advances the time, firing due timers in that
 * order. Sleepers wait on cv_ for their flag or their context's end, deadline timers call their
 * ExpiringContext's expire, and cv_ also wakes the test-side waits for sleep and deadline counts.
 */
#include "base/clock.h"

#include <algorithm>
#include <optional>

namespace kx {

SystemTime RealClock::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<void> RealClock::Sleep(const Context& ctx, Duration d) { return SleepFor(ctx, d); }

std::pair<Context, CancelFunc> RealClock::WithDeadline(const Context& parent, SystemTime deadline) {
  // The deadline keeps its distance from now on the steady clock: 5s ahead gives steady_now + 5s,
  // while a past one gives steady_now, which ends the child at once.
  const SystemTime now = Now();
  const auto steady_now = std::chrono::steady_clock::now();
  if (deadline <= now) return kx::WithDeadline(parent, steady_now);
  // Far enough to never come; also keeps the sum below from overflowing.
  if (deadline - now > std::chrono::hours(24 * 365 * 100)) return WithCancel(parent);
  return kx::WithDeadline(parent, steady_now + (deadline - now));
}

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
  // Every call, even a zero or negative one, is logged before anything else so WaitForSleeps sees
  // it.
  sleeps_.push_back(d);
  cv_.notify_all();
  if (auto_advance_) {
    l.unlock();
    Move(d, std::nullopt);
    return ctx.Check();
  }
  // Non-positive sleeps return without arming a timer.
  if (d <= Duration::zero()) return Ok();
  bool woken = false;
  // The sequence number keeps keys unique, so sleeps due at the same time fire in call order.
  const TimerKey key{now_ + d, next_timer_++};
  timers_.emplace(key, Timer{.woken = &woken, .sleeper_ctx = &ctx});
  cv_.wait(l, [&] { return woken || ctx.Done(); });
  if (woken) return Ok();
  // Only Move sets woken, after extracting the timer; otherwise the context ended and the timer,
  // which points at this frame's flag and context, must be taken out here.
  timers_.erase(key);
  return *ctx.Err();
}

std::pair<Context, CancelFunc> FakeClock::WithDeadline(const Context& parent, SystemTime deadline) {
  ExpiringContext e = WithExpiry(parent);
  TimerKey key;
  {
    std::unique_lock l(mu_);
    // A deadline already reached expires the context at once, without arming a timer.
    if (deadline <= now_) {
      l.unlock();
      e.expire();
      return {e.ctx, e.cancel};
    }
    key = {deadline, next_timer_++};
    timers_.emplace(key, Timer{.expire = e.expire});
    cv_.notify_all();
  }
  // Ending the context early takes its timer out. Runs at once when the timer
  // already fired or the parent had ended.
  DoneRegistration on_end = e.ctx.OnDone([this, key] {
    std::map<TimerKey, Timer>::node_type node;  // outlives the lock
    std::lock_guard l(mu_);
    node = timers_.extract(key);
  });
  {
    std::lock_guard l(mu_);
    // When the timer is already gone, on_end stays local and is dropped on return.
    if (auto it = timers_.find(key); it != timers_.end()) it->second.on_end = std::move(on_end);
  }
  return {e.ctx, e.cancel};
}

void FakeClock::Move(Duration by, std::optional<SystemTime> to) {
  std::lock_guard move(move_mu_);
  std::unique_lock l(mu_);
  const SystemTime target = to ? *to : now_ + by;
  // Advance(5s) with timers due at +2s and +3s leaves the clock at +2s, then +3s, then +5s.
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto node = timers_.extract(timers_.begin());
    now_ = std::max(now_, node.key().first);
    if (node.mapped().woken != nullptr) {
      // A context ended by an earlier deadline of this move loses to it.
      *node.mapped().woken = !node.mapped().sleeper_ctx->Done();
      cv_.notify_all();
      continue;
    }
    // expire() runs the context's OnDone callbacks, including the one that takes mu_ to remove its
    // timer, so mu_ must be released around it.
    l.unlock();
    node.mapped().expire();
    node = {};  // its registration goes without mu_ held
    l.lock();
  }
  // The clock ends exactly at the target even when no timer fell due.
  now_ = target;
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) { Move(d, std::nullopt); }

void FakeClock::Set(SystemTime t) { Move(Duration::zero(), t); }

FakeClock::~FakeClock() {
  std::map<TimerKey, Timer> timers;
  {
    std::lock_guard l(mu_);
    timers.swap(timers_);
  }
  // Dropping the registrations here waits for a callback that runs now.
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

int FakeClock::DeadlinesLocked() const {
  int n = 0;
  // Only deadline timers count, since a sleeper's timer has woken set; callers hold mu_.
  for (const auto& [key, t] : timers_) n += t.woken == nullptr ? 1 : 0;
  return n;
}

int FakeClock::Deadlines() const {
  std::lock_guard l(mu_);
  return DeadlinesLocked();
}

bool FakeClock::WaitForDeadlines(int n, Duration timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return DeadlinesLocked() >= n; });
}

}  // namespace kx
