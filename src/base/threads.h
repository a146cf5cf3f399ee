// Threads that end together. Each thread of a group runs under the group's
// context; Cancel ends that context and Join waits for every thread, and the
// destructor does both, so no thread outlives the object that owns the group.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace kx {

class ThreadGroup {
 public:
  ThreadGroup() : ThreadGroup(Context::Background()) {}
  // The threads' context is a child of `parent`: its end cancels them too.
  explicit ThreadGroup(const Context& parent);
  ~ThreadGroup();  // Cancel(), then Join()

  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `fn` on a new thread; it should return soon after its context ends.
  void Go(std::function<void(const Context&)> fn);
  void Cancel();
  // Waits for every thread started so far, and for those they start while it
  // waits; a Join that overlaps another also waits for its threads. Not from
  // one of the group's threads.
  void Join();
  // Whether the calling thread is one of the group's; such a thread must not
  // Join (or destroy) the group.
  bool IsGroupThread() const;

 private:
  Context ctx_;
  CancelFunc cancel_;
  Mutex join_mu_;  // one Join at a time
  Mutex mu_;
  std::vector<std::thread> threads_ KX_GUARDED_BY(mu_);
};

}  // namespace kx
