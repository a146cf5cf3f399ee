/*
 * Implements a stream that copies its current receivers under the lock and calls them after
 * releasing it. It also implements a watcher that only ever closes its stream. Each subscription
 * holds a weak pointer to its stream, taken from the self pointer that NewEvents sets. A
 * subscription that outlives its stream therefore resets without doing anything.
 */
#include "sshutils/keywatch/keywatch.h"

#include <vector>


namespace kx::sshutils::keywatch {

std::shared_ptr<Events> NewEvents() {
  std::shared_ptr<Events> e(new Events());
  // The constructor is private, so every stream is made here and every subscription gets a usable
  // owner.
  e->self_ = e;
  return e;
}

Events::Subscription Events::Subscribe(std::function<void(const Event&)> fn) {
  Subscription s;
  MutexLock lock(mu_);
  s.owner_ = self_;
  s.id_ = next_id_++;
  receivers_.emplace(s.id_, std::move(fn));
  return s;
}

bool Events::Send(const Event& ev) {
  std::vector<std::function<void(const Event&)>> fns;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    // Copying the functions lets them run without mu_ held.
    for (const auto& [id, fn] : receivers_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(ev);
  return true;
}

void Events::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  receivers_.clear();
}

bool Events::IsClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

void Events::Unsubscribe(uint64_t id) {
  MutexLock lock(mu_);
  receivers_.erase(id);
}

void Events::Subscription::Reset() {
  // If the stream is already destroyed, lock yields null and nothing is erased.
  if (auto o = owner_.lock()) o->Unsubscribe(id_);
  owner_.reset();
}

void noop::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  out_->Close();
}

bool noop::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

std::unique_ptr<Keywatcher> NewNoop() { return std::make_unique<noop>(); }

}  // namespace kx::sshutils::keywatch
