/*
 * Passes frames from one sender to one receiver through a single slot under mu_. Send waits while
 * the slot is full and Receive waits while it is empty. Each change, a Close, or the end of the
 * context wakes both sides through cv_.
 */
#include "kxt/gateways/frame_queue.h"

#include "svc/connection_log/connection_log.pb.h"

namespace kx::kxt::gateways {

void FrameDeleter::operator()(connection_log::Frame* f) const { delete f; }

bool FrameQueue::Send(const Context& ctx, FramePtr frame) {
  // Without this callback a waiter would sleep past the context's end, since only slot changes and
  // Close signal cv_.
  auto reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return !slot_ || closed_ || ctx.Done();
  });
  if (closed_ || ctx.Done()) return false;
  slot_ = std::move(frame);
  cv_.SignalAll();
  return true;
}

std::optional<FramePtr> FrameQueue::Receive(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.SignalAll();
  });
  MutexLock l(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return slot_ || closed_ || ctx.Done();
  });
  if (!slot_ || ctx.Done()) return std::nullopt;
  std::optional<FramePtr> out = std::move(slot_);
  slot_.reset();
  cv_.SignalAll();
  return out;
}

void FrameQueue::Close() {
  MutexLock l(mu_);
  closed_ = true;
  cv_.SignalAll();
}

void FrameQueue::Drain(const Context& ctx) {
  while (Receive(ctx)) {
  }
}

}  // namespace kx::kxt::gateways
