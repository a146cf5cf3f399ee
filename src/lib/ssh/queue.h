// A closable blocking queue for handing messages from a connection's reader
// to the code that handles them. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace kx::ssh {

template <typename T>
class Queue {
 public:
  // False (and `v` dropped) once closed.
  bool Push(T v) {
    std::lock_guard l(mu_);
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // The next item; none once closed and drained, or when the context ends.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> TryPop() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Items already queued stay readable.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kx::ssh
