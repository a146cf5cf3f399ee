/*
 * Provides an in-memory, unbuffered, synchronous pair of Streams. SyncPipe creates two ends
 * sharing one pipeState, and bytes written on one end are read on the other. A Write publishes a
 * pointer to the caller's buffer and blocks until reads have taken all of it or either end closes,
 * so the pipe itself holds no copy. A single mutex and condition variable guard all shared state.
 * CloseWrite ends one direction, so reads there return 0, while Close shuts one end for both
 * directions.
 */
#include "localkx/gwclient/pipe.h"

#include <cstring>

#include "base/mutex.h"

namespace kx::localkx::gwclient {

namespace {

const Error kErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

struct pipeState {
  Mutex mu;
  CondVar cv;
  // Per direction (0: end A writes, end B reads; 1: the other way).
  struct dir {
    const uint8_t* data = nullptr;
    size_t len = 0;
    bool writeClosed = false;
    Mutex writeMu;  // one writer at a time
  } dirs[2];
  bool closed[2] = {false, false};  // by end
};

class pipeEnd final : public Stream {
 public:
  pipeEnd(std::shared_ptr<pipeState> st, int end) : st_(std::move(st)), end_(end) {}
  ~pipeEnd() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> out) override {
    auto& d = st_->dirs[1 - end_];
    MutexLock l(st_->mu);
    st_->cv.Wait(st_->mu, [&] {
      st_->mu.AssertHeld();
      // Wakes when there is data, when the writer has closed, or when either end has closed.
      return st_->closed[end_] || st_->closed[1 - end_] || d.len > 0 || d.writeClosed;
    });
    // Reading on an end that has itself been closed is an error. When no data is pending, the
    // peer's close or CloseWrite reads as 0 bytes.
    if (st_->closed[end_]) return kErrClosedPipe;
    if (d.len == 0) return size_t{0};
    size_t n = std::min(out.size(), d.len);
    std::memcpy(out.data(), d.data, n);
    d.data += n;
    d.len -= n;
    // Wakes the blocked writer only once its whole buffer has been consumed.
    if (d.len == 0) st_->cv.SignalAll();
    return n;
  }

  Result<void> Write(std::span<const uint8_t> data) override {
    auto& d = st_->dirs[end_];
    // writeMu is taken before mu, so a second writer on this end waits without holding mu and
    // without touching the first writer's published buffer.
    MutexLock w(d.writeMu);
    MutexLock l(st_->mu);
    if (st_->closed[end_] || st_->closed[1 - end_] || d.writeClosed) return kErrClosedPipe;
    if (data.empty()) return Ok();
    d.data = data.data();
    d.len = data.size();
    st_->cv.SignalAll();
    st_->cv.Wait(st_->mu, [&] {
      st_->mu.AssertHeld();
      return d.len == 0 || st_->closed[end_] || st_->closed[1 - end_];
    });
    // A buffer that was only partly read when an end closed is reported as a closed pipe. The
    // pointer is cleared before returning, so no later Read touches the caller's buffer.
    bool done = d.len == 0;
    d.data = nullptr;
    d.len = 0;
    if (!done) return kErrClosedPipe;
    return Ok();
  }

  Result<void> CloseWrite() override {
    MutexLock l(st_->mu);
    st_->dirs[end_].writeClosed = true;
    st_->cv.SignalAll();
    return Ok();
  }

  Result<void> Close() override {
    MutexLock l(st_->mu);
    st_->closed[end_] = true;
    st_->cv.SignalAll();
    return Ok();
  }

 private:
  std::shared_ptr<pipeState> st_;
  int end_;
};

}  // namespace

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> SyncPipe() {
  auto st = std::make_shared<pipeState>();
  return {std::make_shared<pipeEnd>(st, 0), std::make_shared<pipeEnd>(st, 1)};
}

}  // namespace kx::localkx::gwclient
