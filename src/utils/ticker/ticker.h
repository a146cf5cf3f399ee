// A ticker over a Clock whose period can be changed while it runs. Ticks
// never queue: a receiver that fell behind gets one tick, and the next one
// keeps the original phase.
#pragma once


#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kx::utils::ticker {

class Ticker {
 public:
  // The first tick is one period from now; a period of 0 or less is refused
  // by Reset and taken as one second here.
  Ticker(Clock& clock, Duration period);

  // Blocks until the next tick, in one sleep that a Reset ends early; the
  // context's error when it ends first. One thread waits at a time.
  Result<void> Wait(const Context& ctx);
  // The next tick is one new period from now, for a waiter too. A period of
  // 0 or less is an error and changes nothing.
  Result<void> Reset(Duration period);
  Duration Period() const;

 private:
  Clock& clock_;
  mutable Mutex mu_;
  Duration period_ KX_GUARDED_BY(mu_);
  SystemTime next_ KX_GUARDED_BY(mu_);
  CancelFunc wake_ KX_GUARDED_BY(mu_);  // ends the waiter's sleep
};

}  // namespace kx::utils::ticker
