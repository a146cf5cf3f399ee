#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kx {

const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace internal {

// Cancellation lives in "cancel nodes"; value nodes point at the nearest one.
struct ContextState {
  std::shared_ptr<ContextState> parent;  // for value lookup
  std::shared_ptr<ContextState> cancel;  // self (null) or the node that cancels
  bool never_done = false;
  std::optional<std::type_index> key;
  std::any value;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;                                 // guarded by mu
  std::optional<SteadyTime> deadline;                       // immutable after creation
  std::map<uint64_t, std::function<void()>> callbacks;      // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  DoneRegistration parent_reg;                              // guarded by mu

  ContextState* CancelNode() { return cancel ? cancel.get() : this; }

  // The callback Cancel is running now (0: none) and on which thread, so
  // that DoneRegistration::Reset can wait for it.
  uint64_t running = 0;                                     // guarded by mu
  std::thread::id running_on;                               // guarded by mu

  void Cancel(const Error& e) {
    DoneRegistration reg;
    {
      std::lock_guard l(mu);
      if (err) return;
      err = e;
      reg = std::move(parent_reg);
    }
    cv.notify_all();
    reg.Reset();
    // One at a time, each taken out under mu: a registration dropped before
    // its turn never runs, one dropped during its run waits for it.
    std::unique_lock l(mu);
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      running_on = std::this_thread::get_id();
      l.unlock();
      node.mapped()();
      node.mapped() = nullptr;  // captures released before the waiter goes on
      l.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

namespace {

// One thread ends contexts whose deadline passed. The timer and its thread
// are leaked on purpose, so they outlive every static context; the thread
// uses nothing but the timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void Add(SteadyTime when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard l(mu_);
      q_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : loop_([this] { Loop(); }) {}
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(l, it->first);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(it->second);
      q_.erase(it);
      l.unlock();
      if (auto s = w.lock()) s->Cancel(kErrDeadlineExceeded);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<ContextState>> q_;  // guarded by mu_
  std::thread loop_;  // last: starts once the rest is made
};

std::shared_ptr<ContextState> NewCancelNode(const Context& parent_ctx,
                                            const std::shared_ptr<ContextState>& parent,
                                            std::optional<SteadyTime> deadline);

}  // namespace
}  // namespace internal

using internal::ContextState;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock l(s->mu);
    // A callback calling Reset on itself must not wait for itself.
    if (s->callbacks.erase(id_) == 0 && s->running_on != std::this_thread::get_id()) {
      s->cv.wait(l, [&] { return s->running != id_; });
    }
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> bg = [] {
    auto s = std::make_shared<ContextState>();
    s->never_done = true;
    return s;
  }();
  return Context(bg);
}

Context::Context() : Context(Background()) {}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  ContextState* c = state_->CancelNode();
  if (c->never_done) return std::nullopt;
  std::lock_guard l(c->mu);
  return c->err;
}

Result<void> Context::Check() const {
  if (auto e = Err()) return *e;
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const { return state_->CancelNode()->deadline; }

bool Context::WaitFor(Duration d) const {
  ContextState* c = state_->CancelNode();
  if (c->never_done) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock l(c->mu);
  return c->cv.wait_for(l, d, [c] { return c->err.has_value(); });
}

void Context::Wait() const {
  ContextState* c = state_->CancelNode();
  if (c->never_done) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock l(c->mu);
  c->cv.wait(l, [c] { return c->err.has_value(); });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  ContextState* c = state_->CancelNode();
  if (c->never_done) return reg;
  std::shared_ptr<ContextState> owner = state_->cancel ? state_->cancel : state_;
  {
    std::lock_guard l(c->mu);
    if (!c->err) {
      reg.id_ = c->next_id++;
      reg.state_ = owner;
      c->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context Context::WithValueAny(const Context& parent, std::type_index key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->cancel = parent.state_->cancel ? parent.state_->cancel : parent.state_;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

const std::any* Context::FindValue(std::type_index key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key && *s->key == key) return &s->value;
  }
  return nullptr;
}

namespace internal {
namespace {

std::shared_ptr<ContextState> NewCancelNode(const Context& parent_ctx,
                                            const std::shared_ptr<ContextState>& parent,
                                            std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent;
  std::optional<SteadyTime> pd = parent_ctx.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<ContextState> w = s;
  // Weak on both sides: the parent's callback table must not keep either alive.
  std::weak_ptr<ContextState> pw = parent->cancel ? parent->cancel : parent;
  DoneRegistration reg = parent_ctx.OnDone([w, pw] {
    Error e = kErrCanceled;
    if (auto p = pw.lock()) {
      std::lock_guard l(p->mu);
      if (p->err) e = *p->err;
    }
    if (auto c = w.lock()) c->Cancel(e);
  });
  {
    std::lock_guard l(s->mu);
    if (!s->err) s->parent_reg = std::move(reg);
  }
  if (deadline) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      s->Cancel(kErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, w);
    }
  }
  return s;
}

}  // namespace
}  // namespace internal

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = internal::NewCancelNode(parent, parent.state_, std::nullopt);
  std::weak_ptr<ContextState> w = s;
  return {Context(s), [w] {
            if (auto c = w.lock()) c->Cancel(kErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = internal::NewCancelNode(parent, parent.state_, deadline);
  std::weak_ptr<ContextState> w = s;
  return {Context(s), [w] {
            if (auto c = w.lock()) c->Cancel(kErrCanceled);
          }};
}

ExpiringContext WithExpiry(const Context& parent) {
  auto s = internal::NewCancelNode(parent, parent.state_, std::nullopt);
  std::weak_ptr<ContextState> w = s;
  return {Context(s),
          [w] {
            if (auto c = w.lock()) c->Cancel(kErrCanceled);
          },
          [w] {
            if (auto c = w.lock()) c->Cancel(kErrDeadlineExceeded);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->never_done = true;
  return Context(s);
}

Result<void> SleepFor(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return *ctx.Err();
  return Ok();
}

}  // namespace kx
