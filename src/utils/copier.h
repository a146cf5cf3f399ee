// Stream plumbing for relays: a bidirectional copier with optional
// half-close, a first-error-wins holder, the test that tells a normal end of
// a connection from a failure, and context-bound readers and writers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "lib/log/logger.h"

namespace kx::utils {

// Read or write on a closed pipe ("io: read/write on closed pipe").
extern const Error kErrClosedPipe;

// Payload of socket errors: the operation ("read", "write"), the system call
// and its error number.
struct SocketOpError {
  std::string op;
  std::string syscall;
  int code;
};

// True when `err` means the connection ended rather than failed.
bool IsClosedConnError(const std::optional<Error>& err);

// Keeps the first error stored; safe from any thread, readers never block.
class OnceError {
 public:
  // The stored error, or none.
  std::optional<Error> If() const;
  // Stores `err` unless one is stored; returns the stored one.
  std::optional<Error> Return(std::optional<Error> err);

 private:
  mutable std::mutex mtx_;
  std::optional<Error> value_;  // guarded by mtx_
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
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;  // guarded by mu_
};

// Relays two streams in both directions. Create with NewCopier, start with
// CopyData, wait on WaitGroup, stop early with CopierClose.
class Copier : public std::enable_shared_from_this<Copier> {
 public:
  int64_t Id;
  log::Entry Log;
  Context Context_;
  CancelFunc CancelFunc_;
  OnceError OnceError_;
  WaitGroup WaitGroup_;    // both directions still running
  WaitGroup WaitGroupAB;   // A => B still running
  WaitGroup WaitGroupBA;   // B => A still running
  std::shared_ptr<Stream> A;
  std::shared_ptr<Stream> B;
  bool HalfClose;
  // Runs before B's write side is closed once A's data has ended (not after a
  // failed copy), so what A still owes B on another path (a session's
  // standard error, which ends with the same end-of-file) gets there first.
  std::function<void()> BeforeEndOfDataB;
  std::string chanType;
  // Owned by the SSH channel relay: raised before copying, lowered once it
  // forwarded "exit-status"; a "session" half-close waits up to 100 ms on it.
  WaitGroup WaitExitStatus;
  std::atomic<bool> WaitingDone{false};

  // Starts one thread per direction and returns at once.
  void CopyData();
  // Cancels the context and closes both ends; blocked copies return. Always Ok.
  Result<void> CopierClose();
  std::optional<Error> CopierGetError() const { return OnceError_.If(); }
  void CopierSaveError(const Error& err) { OnceError_.Return(err); }

  Copier(const Context& ctx, int64_t id, bool half_close, const std::string& name,
         std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, std::string chan_type);

 private:
  void copyData(Stream& dst, Stream& src, bool dst_is_a);
};

std::shared_ptr<Copier> NewCopier(const Context& ctx, int64_t id, bool half_close,
                                  const std::string& name, std::shared_ptr<Stream> a,
                                  std::shared_ptr<Stream> b, std::string chan_type);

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
