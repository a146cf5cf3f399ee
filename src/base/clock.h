// Time sources. Code that waits or stamps takes a Clock so tests can use FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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
};

class RealClock final : public Clock {
 public:
  SystemTime Now() const override;
  Result<void> Sleep(const Context& ctx, Duration d) override;
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told. Sleep() blocks until Advance() has moved
// the time past its end (or, with auto-advance, moves the time itself and
// returns at once). Sleeps are counted so tests can wait for a sleeper.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1700000000)));
  SystemTime Now() const override;
  Result<void> Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  void Set(SystemTime t);
  void SetAutoAdvance(bool on);
  // Number of Sleep() calls begun so far, and blocks until at least n have begun.
  int Sleeps() const;
  bool WaitForSleeps(int n, Duration timeout) const;
  // Durations passed to Sleep(), in call order.
  std::vector<Duration> SleepLog() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SystemTime now_;                 // guarded by mu_
  bool auto_advance_ = false;      // guarded by mu_
  std::vector<Duration> sleeps_;   // guarded by mu_
};

}  // namespace kx
