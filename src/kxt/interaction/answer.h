// A queue with room for exactly one answer: the prompt's task never blocks on
// delivering it, and the caller can wait on it and on its own context at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kx::kxt::interaction {

template <typename T>
class Answer {
 public:
  Answer() : s_(std::make_shared<State>()) {}

  // Sender side: at most one answer, then Close.
  void Put(T value) {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->closed && !s_->value) s_->value = std::move(value);
    s_->cv.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  // The answer; none when the queue was closed without one; the context's
  // error when it ended first.
  Result<std::optional<T>> Wait(const Context& ctx) const {
    std::shared_ptr<State> s = s_;
    DoneRegistration reg = ctx.OnDone([s] {
      std::lock_guard<std::mutex> l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(s->mu);
    s->cv.wait(l, [&] { return s->value.has_value() || s->closed || ctx.Done(); });
    if (s->value) return std::optional<T>(std::move(*std::exchange(s->value, std::nullopt)));
    if (s->closed) return std::optional<T>();
    l.unlock();
    return *ctx.Err();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;  // guarded by mu
    bool closed = false;     // guarded by mu
  };
  std::shared_ptr<State> s_;
};

}  // namespace kx::kxt::interaction
