// Cancellable contexts: cancellation, deadlines and typed values flow from a
// parent to its children. A Context is a cheap shared handle; every operation
// is safe from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace kx {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Sentinels returned by Context::Err().
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
struct ExpiringContext;
using CancelFunc = std::function<void()>;

namespace internal {
struct ContextState;
}

// Keeps an OnDone callback registered; dropping it waits for a running one (hold no lock it takes).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Background().
  Context();
  // A context that never ends; use it at the top of a program and in tests.
  static Context Background();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Null while running; kErrCanceled or kErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // Err() as a Result<void>: Ok() while running.
  Result<void> Check() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until done, or until `d` passed; returns Done().
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Calls `fn` once when the context ends (at once when already done), on the
  // thread that ends it. Dropping the registration waits while `fn` runs.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // The value stored under key type K by WithValue<K>, searching up the parents.
  template <typename K>
  const typename K::Type* Value() const {
    const std::any* a = FindValue(typeid(K));
    return a ? std::any_cast<typename K::Type>(a) : nullptr;
  }

  // Identity of the underlying context (for tests).
  bool SameAs(const Context& o) const { return state_ == o.state_; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);
  friend ExpiringContext WithExpiry(const Context&);
  template <typename K>
  friend Context WithValue(const Context&, typename K::Type);
  static Context WithValueAny(const Context& parent, std::type_index key, std::any value);
  const std::any* FindValue(std::type_index key) const;

  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);

// A child whose deadline another clock keeps (Clock::WithDeadline): `expire`
// ends it with kErrDeadlineExceeded, `cancel` with kErrCanceled.
struct ExpiringContext {
  Context ctx;
  CancelFunc cancel;
  CancelFunc expire;
};
ExpiringContext WithExpiry(const Context& parent);

// Keys are types with a nested `Type`: `struct UserKey { using Type = std::string; };`
template <typename K>
Context WithValue(const Context& parent, typename K::Type value) {
  return Context::WithValueAny(parent, typeid(K), std::any(std::move(value)));
}

// Sleeps for `d`; returns the context's error at once when it ends first.
Result<void> SleepFor(const Context& ctx, Duration d);

}  // namespace kx
