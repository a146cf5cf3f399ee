/*
 * Turns chosen signals into a context cancel: the handler writes the signal number as one byte
 * into a process-wide non-blocking pipe, made once, and each SignalWatch runs a thread that polls
 * that pipe together with the watch's stop eventfd, keeps the first number and cancels. Start
 * claims the single active slot before installing handlers, so a failed install is undone by the
 * destructor, which restores handlers, stops and joins the thread, cancels and frees the slot, in
 * that order.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/oserror.h"

namespace kx {

const Error kErrSignalWatchActive = Error::Sentinel("signal watch already active");

namespace {

// Process-wide and never closed: a handler running on another thread may still
// write to it after a watch has put the earlier handling back.
int g_pipe[2] = {-1, -1};
int g_pipe_errno = 0;
std::once_flag g_pipe_once;
std::atomic<bool> g_active{false};

// errno is saved and restored because the write may change it under the code the signal
// interrupted.
extern "C" void OnWatchedSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe already holds a wake-up.
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

Result<int> SignalPipe() {
  std::call_once(g_pipe_once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe_errno = errno;
  });
  if (g_pipe_errno != 0) return ErrnoError("signal pipe", g_pipe_errno);
  return g_pipe[0];
}

// Drops bytes left by signals that came after an earlier watch ended.
void Drain(int fd) {
  unsigned char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const Context& parent, std::vector<int> signals) {
  KX_ASSIGN_OR_RETURN(int rfd, SignalPipe());
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return ErrnoError("eventfd", errno);
  // The eventfd is made before the slot is claimed, so its failure leaves g_active false; a
  // failure after this point relies on the destructor of w to free the slot again.
  if (g_active.exchange(true)) return kErrSignalWatchActive;
  Drain(rfd);
  std::unique_ptr<SignalWatch> w(new SignalWatch(parent, std::move(signals), std::move(stop)));
  for (int sig : w->signals_) {
    struct sigaction sa {}, old {};
    sa.sa_handler = OnWatchedSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, &old) != 0) return ErrnoError("watch signal " + std::to_string(sig), errno);
    w->previous_.push_back(old);  // the destructor puts back exactly these
  }
  return w;
}

SignalWatch::SignalWatch(const Context& parent, std::vector<int> signals, UniqueFd stop)
    : signals_(std::move(signals)), stop_(std::move(stop)) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
  group_.Go([this, rfd = g_pipe[0], stopfd = stop_.get()](const Context&) {
    for (;;) {
      pollfd fds[2] = {{rfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop request wins over signal bytes still unread.
      if (fds[1].revents != 0) return;
      unsigned char buf[64];
      ssize_t n = ::read(rfd, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        int expected = 0;
        // Only a 0 is replaced, so the first watched signal stays the reason.
        received_.compare_exchange_strong(expected, buf[i]);
        cancel_();
      }
    }
  });
}

SignalWatch::~SignalWatch() {
  for (size_t i = 0; i < previous_.size(); ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  group_.Join();
  cancel_();
  g_active.store(false);
}

}  // namespace kx
