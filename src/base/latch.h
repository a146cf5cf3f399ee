// A count of workers still running that others wait on for a bounded time.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace kx {

class Latch {
 public:
  explicit Latch(int n) : n_(n) {}
  void Done() {
    MutexLock l(mu_);
    if (--n_ == 0) cv_.SignalAll();
  }
  // True when the count reached zero within `d`.
  bool WaitFor(std::chrono::nanoseconds d) {
    MutexLock l(mu_);
    return cv_.WaitFor(mu_, d, [&] {
      mu_.AssertHeld();
      return n_ <= 0;
    });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ KX_GUARDED_BY(mu_);
};

}  // namespace kx
