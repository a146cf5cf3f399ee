// A mutex the thread-safety analysis knows about, its scoped lock, and a
// condition variable that waits on it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace kx {

class KX_CAPABILITY("mutex") Mutex {
 public:
  void Lock() KX_ACQUIRE() { mu_.lock(); }
  void Unlock() KX_RELEASE() { mu_.unlock(); }
  bool TryLock() KX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (in wait predicates).
  void AssertHeld() const KX_ASSERT_CAPABILITY(this) {}

  // BasicLockable, so CondVar can release and retake it.
  void lock() KX_ACQUIRE() { mu_.lock(); }
  void unlock() KX_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class KX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KX_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KX_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits release `mu` while blocked and hold it again on return; call them with
// `mu` held. Predicates run with `mu` held (call mu.AssertHeld() in them).
class CondVar {
 public:
  void Wait(Mutex& mu) KX_REQUIRES(mu) { cv_.wait(mu); }
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) KX_REQUIRES(mu) {
    cv_.wait(mu, pred);
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred pred) KX_REQUIRES(mu) {
    return cv_.wait_for(mu, d, pred);
  }
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> t, Pred pred) KX_REQUIRES(mu) {
    return cv_.wait_until(mu, t, pred);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace kx
