// Signals that end a context instead of the process. The handler only writes
// the signal's number to a pipe (async-signal-safe); a thread of the watch
// reads it and cancels, so the program winds down in order.
#pragma once

#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/threads.h"
#include "base/unique_fd.h"

namespace kx {

// "signal watch already active": one watch per process at a time.
extern const Error kErrSignalWatchActive;

class SignalWatch {
 public:
  // Until the watch is dropped, each of `signals` ends ctx() instead of having
  // its earlier effect.
  static Result<std::unique_ptr<SignalWatch>> Start(const Context& parent, std::vector<int> signals);
  // Puts back each signal's earlier handling, then joins the waiting thread.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // A child of the parent; a watched signal cancels it.
  const Context& ctx() const { return ctx_; }
  // The first watched signal that arrived, or 0.
  int Received() const { return received_.load(); }

 private:
  SignalWatch(const Context& parent, std::vector<int> signals, UniqueFd stop);

  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int> received_{0};
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;  // for the first previous_.size() of signals_
  UniqueFd stop_;                           // an eventfd that ends the waiting thread
  ThreadGroup group_;
};

}  // namespace kx
