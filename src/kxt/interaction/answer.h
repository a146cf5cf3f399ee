// A queue with room for exactly one answer: the prompt's task never blocks on
// delivering it, and the caller can wait on it and on its own context at once.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kx::kxt::interaction {

template <typename T>
class Answer {
 public:
  Answer() : s_(std::make_shared<State>()) {}

  // Sender side: at most one answer, then Close.
  void Put(T value) {
    MutexLock l(s_->mu);
    if (!s_->closed && !s_->value) s_->value = std::move(value);
    s_->cv.SignalAll();
  }
  void Close() {
    MutexLock l(s_->mu);
    s_->closed = true;
    s_->cv.SignalAll();
  }

  // The answer; none when the queue was closed without one; the context's
  // error when it ended first.
  Result<std::optional<T>> Wait(const Context& ctx) const {
    std::shared_ptr<State> s = s_;
    DoneRegistration reg = ctx.OnDone([s] {
      MutexLock l(s->mu);
      s->cv.SignalAll();
    });
    {
      MutexLock l(s->mu);
      s->cv.Wait(s->mu, [&] {
        s->mu.AssertHeld();
        return s->value.has_value() || s->closed || ctx.Done();
      });
      if (s->value) return std::optional<T>(std::move(*std::exchange(s->value, std::nullopt)));
      if (s->closed) return std::optional<T>();
    }
    return *ctx.Err();
  }

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    std::optional<T> value KX_GUARDED_BY(mu);
    bool closed KX_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace kx::kxt::interaction
