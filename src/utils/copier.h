// Stream plumbing for relays: a bidirectional copier with optional
// half-close, a first-error-wins holder, the test that tells a normal end of
// a connection from a failure, and context-bound readers and writers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/stream.h"
#include "base/threads.h"
#include "lib/log/logger.h"

namespace kx::utils {

// Read or write on a closed pipe ("io: read/write on closed pipe").
extern const Error kErrClosedPipe;

// True when `err` means the connection ended rather than failed: the
// end-of-data and closed sentinels (kErrClosed also wrapped), a cancelled or
// unavailable call, or a reset or aborted connection (by its errno).
bool IsClosedConnError(const std::optional<Error>& err);

// Keeps the first error stored; safe from any thread, readers never block.
class OnceError {
 public:
  // The stored error, or none.
  std::optional<Error> If() const;
  // Stores `err` unless one is stored; returns the stored one.
  std::optional<Error> Return(std::optional<Error> err);

 private:
  mutable Mutex mtx_;
  std::optional<Error> value_ KX_GUARDED_BY(mtx_);
};

// A counter threads can wait on until it falls to zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();
  // False when `d` passed first.
  bool WaitFor(Duration d);

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ KX_GUARDED_BY(mu_) = 0;
};

// Relays two streams in both directions on threads of its own. Create with
// NewCopier, set it up, start with CopyData, wait with Wait, stop early with
// CopierClose. Dropping it closes both streams and joins its threads.
class Copier {
 public:
  Copier(const Context& ctx, int64_t id, bool half_close, const std::string& name, std::shared_ptr<Stream> a,
         std::shared_ptr<Stream> b, std::string chan_type);
  ~Copier();
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  // Set up, before CopyData.
  void SetLog(log::Entry l) { log_ = std::move(l); }
  // Runs before B's write side is closed once A's data has ended (not after a
  // failed copy), so what A still owes B on another path (a session's
  // standard error, which ends with the same end-of-file) gets there first.
  void SetBeforeEndOfDataB(std::function<void()> fn) { beforeEndOfDataB_ = std::move(fn); }
  // For an SSH "session": its half-close waits up to 100 ms for
  // ExitStatusSent.
  void ExpectExitStatus();

  // Lowers what ExpectExitStatus raised; later calls do nothing.
  void ExitStatusSent();

  // Starts one thread per direction and returns at once. Once only.
  void CopyData();
  // Waits until both directions ended.
  void Wait() { both_.Wait(); }
  bool WaitFor(Duration d) { return both_.WaitFor(d); }
  // Waits until A => B ended.
  void WaitAB() { ab_.Wait(); }
  bool WaitABFor(Duration d) { return ab_.WaitFor(d); }
  // Ends with the first direction that ends, or on Cancel/CopierClose.
  const Context& Done() const { return ctx_; }
  void Cancel() { cancel_(); }
  // Cancels and closes both ends; blocked copies return. Always Ok.
  Result<void> CopierClose();
  std::optional<Error> CopierGetError() const { return onceError_.If(); }
  void CopierSaveError(const Error& err) { onceError_.Return(err); }
  const log::Entry& Log() const { return log_; }

 private:
  void copyData(Stream& dst, Stream& src, bool dst_is_a);

  log::Entry log_;
  Context ctx_;
  CancelFunc cancel_;
  OnceError onceError_;
  WaitGroup both_;  // both directions still running
  WaitGroup ab_;    // A => B still running
  WaitGroup ba_;    // B => A still running
  const std::shared_ptr<Stream> a_;
  const std::shared_ptr<Stream> b_;
  const bool halfClose_;
  const std::string chanType_;
  std::function<void()> beforeEndOfDataB_;
  Mutex exitMu_;
  bool exitStatusPending_ KX_GUARDED_BY(exitMu_) = false;
  WaitGroup exitStatus_;
  ThreadGroup threads_;  // last: joined first
};

std::shared_ptr<Copier> NewCopier(const Context& ctx, int64_t id, bool half_close, const std::string& name,
                                  std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, std::string chan_type);

// Streams that can bound their reads or writes by an instant.
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual Result<void> SetReadDeadline(SteadyTime t) = 0;
};
class WriteDeadliner {
 public:
  virtual ~WriteDeadliner() = default;
  virtual Result<void> SetWriteDeadline(SteadyTime t) = 0;
};

// A stream whose reads end with the context: a read after the context ended
// fails with its error and touches nothing; a read that succeeds as the
// context ends returns its bytes and the context's error (as an error, with
// the count lost — callers that need both use ReadSome). Writes, CloseWrite
// pass through; Close closes `r`.
class ContextReader final : public Stream {
 public:
  ContextReader(Context ctx, std::shared_ptr<Stream> r);
  // The count read and the context's error, separately.
  std::pair<size_t, std::optional<Error>> ReadSome(std::span<uint8_t> out);
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<void> Write(std::span<const uint8_t> data) override { return r_->Write(data); }
  Result<void> CloseWrite() override { return r_->CloseWrite(); }
  Result<void> Close() override { return r_->Close(); }

 private:
  Context ctx_;
  std::shared_ptr<Stream> r_;
};

// The same for writes.
class ContextWriter final : public Stream {
 public:
  ContextWriter(Context ctx, std::shared_ptr<Stream> w);
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t> out) override { return w_->Read(out); }
  Result<void> Write(std::span<const uint8_t> data) override;
  Result<void> CloseWrite() override { return w_->CloseWrite(); }
  Result<void> Close() override { return w_->Close(); }

 private:
  Context ctx_;
  std::shared_ptr<Stream> w_;
};

std::shared_ptr<ContextReader> Reader(const Context& ctx, std::shared_ptr<Stream> r);
std::shared_ptr<ContextWriter> Writer(const Context& ctx, std::shared_ptr<Stream> w);

}  // namespace kx::utils
