// Time sources. Code that waits or stamps takes a Clock so tests can use FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace kx {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  // Waits `d` of this clock's time; returns the context's error when it ends first.
  virtual Result<void> Sleep(const Context& ctx, Duration d) = 0;
  // A child of `parent` that ends with kErrDeadlineExceeded once this clock
  // reaches `deadline`. Context::Deadline() reports only real-time deadlines.
  virtual std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SystemTime deadline) = 0;
  std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
    return WithDeadline(parent, Now() + d);
  }
};

class RealClock final : public Clock {
 public:
  SystemTime Now() const override;
  Result<void> Sleep(const Context& ctx, Duration d) override;
  std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SystemTime deadline) override;
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told. Sleeps and deadlines are timers that
// Advance() and Set() fire in time order, the clock standing at each one's
// time as it fires: a sleeper woken at T sees every deadline up to T passed.
// With auto-advance Sleep() moves the time itself and returns at once.
// Sleeps and deadlines are counted so tests can wait for the code under test
// to arm them. Contexts may outlive the clock (they then never expire); the
// clock must not be moved from a context's OnDone callback.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1700000000)));
  ~FakeClock() override;
  SystemTime Now() const override;
  Result<void> Sleep(const Context& ctx, Duration d) override;
  std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SystemTime deadline) override;

  void Advance(Duration d);
  void Set(SystemTime t);
  void SetAutoAdvance(bool on);
  // Number of Sleep() calls begun so far, and blocks until at least n have begun.
  int Sleeps() const;
  bool WaitForSleeps(int n, Duration timeout) const;
  // Durations passed to Sleep(), in call order.
  std::vector<Duration> SleepLog() const;
  // Deadlines armed and not yet passed or ended otherwise, and blocks until
  // at least n are.
  int Deadlines() const;
  bool WaitForDeadlines(int n, Duration timeout) const;

 private:
  using TimerKey = std::pair<SystemTime, uint64_t>;
  struct Timer {
    bool* woken = nullptr;  // a sleeper's flag and context, or
    const Context* sleeper_ctx = nullptr;
    CancelFunc expire;      // a deadline's context
    DoneRegistration on_end;
  };
  void Move(Duration by, std::optional<SystemTime> to);
  int DeadlinesLocked() const;

  std::mutex move_mu_;  // one mover at a time
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SystemTime now_;                      // guarded by mu_
  bool auto_advance_ = false;           // guarded by mu_
  std::vector<Duration> sleeps_;        // guarded by mu_
  std::map<TimerKey, Timer> timers_;    // guarded by mu_
  uint64_t next_timer_ = 1;             // guarded by mu_
};

}  // namespace kx
