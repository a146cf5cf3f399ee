#include "base/threads.h"

#include <utility>

namespace kx {

namespace {
thread_local const ThreadGroup* current_group = nullptr;
}  // namespace

ThreadGroup::ThreadGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ThreadGroup::~ThreadGroup() {
  Cancel();
  Join();
}

void ThreadGroup::Go(std::function<void(const Context&)> fn) {
  MutexLock l(mu_);
  threads_.emplace_back([this, fn = std::move(fn), c = ctx_] {
    current_group = this;
    fn(c);
  });
}

void ThreadGroup::Cancel() { cancel_(); }

bool ThreadGroup::IsGroupThread() const { return current_group == this; }

void ThreadGroup::Join() {
  MutexLock j(join_mu_);
  // A thread of the group may start another while this waits: join in rounds.
  for (;;) {
    std::vector<std::thread> started;
    {
      MutexLock l(mu_);
      started.swap(threads_);
    }
    if (started.empty()) return;
    for (std::thread& t : started) t.join();
  }
}

}  // namespace kx
