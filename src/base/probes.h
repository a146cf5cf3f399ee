// Several probes asked at once, where the first useful answer decides: each
// probe runs on its own thread under a child context; once the caller has
// what it needs (or its context ends), the rest are cancelled through that
// context and joined. No probe outlives the call, so probes may use anything
// the caller owns.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/context.h"
#include "base/mutex.h"

namespace kx {

template <typename T>
using Probe = std::function<T(const Context&)>;

// Calls `take` on the caller's thread with each answer as it comes, until
// `take` returns true, every probe has answered, or `ctx` ends. Returns only
// after every probe has returned: probes must end soon after their context does.
template <typename T, typename Take>
void RunProbes(const Context& ctx, const std::vector<Probe<T>>& probes, Take take) {
  auto child = WithCancel(ctx);
  Context pctx = child.first;
  CancelFunc cancel = child.second;
  struct Shared {
    Mutex mu;
    CondVar cv;
    std::deque<T> answers KX_GUARDED_BY(mu);
  };
  Shared sh;
  DoneRegistration wake = pctx.OnDone([&sh] {
    MutexLock l(sh.mu);
    sh.cv.SignalAll();
  });
  std::vector<std::jthread> threads;  // joined first on the way out, after `cancel`
  Cleanup cancel_rest([&cancel] { cancel(); });
  threads.reserve(probes.size());
  for (const Probe<T>& p : probes) {
    threads.emplace_back([&sh, &p, c = pctx] {
      T answer = p(c);
      MutexLock l(sh.mu);
      sh.answers.push_back(std::move(answer));
      sh.cv.SignalAll();
    });
  }
  for (size_t seen = 0; seen < probes.size(); ++seen) {
    std::optional<T> answer;
    {
      MutexLock l(sh.mu);
      sh.cv.Wait(sh.mu, [&] {
        sh.mu.AssertHeld();
        return !sh.answers.empty() || ctx.Done();
      });
      if (ctx.Done()) break;  // an answer that came with or after the end is not taken
      answer.emplace(std::move(sh.answers.front()));
      sh.answers.pop_front();
    }
    if (take(*answer)) break;
  }
  cancel_rest.Invoke();
  threads.clear();
}

// The first answer that holds a value, or none when no probe gave one (or
// `ctx` ended first).
template <typename T>
std::optional<T> FirstAnswer(const Context& ctx, const std::vector<Probe<std::optional<T>>>& probes) {
  std::optional<T> first;
  RunProbes<std::optional<T>>(ctx, probes, [&first](std::optional<T>& a) {
    if (!a) return false;
    first = std::move(a);
    return true;
  });
  return first;
}

}  // namespace kx
