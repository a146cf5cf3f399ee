/*
 * Relays bytes between two streams in both directions, one thread per direction, and records how
 * the relay ended. Each copyData thread reads chunks from its source and writes them to its
 * destination until end of data or an error. An ordinary connection end is stored as kErrEOF in
 * the shared OnceError, and any other error is logged and stored as it is, with the first stored
 * error winning. Three WaitGroups count the running directions, and each thread cancels the
 * copier's context as it finishes, so Done() fires with the first direction to end. ContextReader
 * and ContextWriter wrap a stream so its reads or writes fail once a context has ended.
 */
#include "utils/copier.h"

#include <cerrno>
#include <vector>

#include "base/eof.h"
#include "base/oserror.h"
#include "svc/status.h"

namespace kx::utils {

const Error kErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

// Checks run in order: the four sentinels by SameAs, then a svc::StatusCode payload, then
// kErrClosed by Is, then the errno. A payload decides on its own, so an error carrying kUnknown
// returns false at the switch and never reaches the kErrClosed or errno checks.
bool IsClosedConnError(const std::optional<Error>& e) {
  // No error means no closed connection, so nullopt gives false.
  if (!e) return false;
  const Error& err = *e;
  // Only the errors themselves, not wrapped forms.
  for (const Error* s : {&kErrEOF, &kErrUnexpectedEOF, &kErrClosedPipe, &kErrCanceled}) {
    if (err.SameAs(*s)) return true;
  }
  if (const svc::StatusCode* g = err.As<svc::StatusCode>()) {
    switch (g->code) {
      case svc::Code::kCancelled: case svc::Code::kDeadlineExceeded: case svc::Code::kAborted:
      case svc::Code::kInternal: case svc::Code::kUnavailable:
        return true;
      default:
        return false;
    }
  }
  if (err.Is(kErrClosed)) return true;
  int code = ErrnoOf(err);
  return code == ECONNRESET || code == ECONNABORTED;
}

std::optional<Error> OnceError::If() const {
  MutexLock l(mtx_);
  return value_;
}

std::optional<Error> OnceError::Return(std::optional<Error> err) {
  MutexLock l(mtx_);
  // The first error wins: later calls get it back and theirs is dropped. A nullopt passed while
  // the holder is empty leaves it empty and returns nullopt.
  if (value_) return value_;
  value_ = std::move(err);
  return value_;
}

void WaitGroup::Add(int n) {
  MutexLock l(mu_);
  n_ += n;
  // The count is clamped at zero, so extra Done calls cannot drive it negative. Reaching zero
  // wakes every waiter.
  if (n_ <= 0) {
    n_ = 0;
    cv_.SignalAll();
  }
}

void WaitGroup::Wait() {
  MutexLock l(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return n_ == 0;
  });
}

bool WaitGroup::WaitFor(Duration d) {
  MutexLock l(mu_);
  // Returns the predicate's value, so true means n_ reached zero within d.
  return cv_.WaitFor(mu_, d, [&] {
    mu_.AssertHeld();
    return n_ == 0;
  });
}

Copier::Copier(const Context& ctx, int64_t id, bool half_close, const std::string& name,
               std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, std::string chan_type)
    : log_(log::WithFields({{"cid", id}, {"copier", name}})),
      a_(std::move(a)),
      b_(std::move(b)),
      halfClose_(half_close),
      chanType_(std::move(chan_type)) {
  // ctx_ is derived from ctx so that cancel_ can end it; each copyData thread and CopierClose call
  // cancel_.
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

Copier::~Copier() {
  (void)CopierClose();
  threads_.Join();
}

std::shared_ptr<Copier> NewCopier(const Context& ctx, int64_t id, bool half_close, const std::string& name,
                                  std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, std::string chan_type) {
  return std::make_shared<Copier>(ctx, id, half_close, name, std::move(a), std::move(b), std::move(chan_type));
}

void Copier::ExpectExitStatus() {
  MutexLock l(exitMu_);
  // The pending flag keeps exitStatus_ at no more than 1, so repeated calls need only one
  // ExitStatusSent.
  if (exitStatusPending_) return;
  exitStatusPending_ = true;
  exitStatus_.Add(1);
}

void Copier::ExitStatusSent() {
  MutexLock l(exitMu_);
  // Without a pending expectation this does nothing, which keeps the count from dropping below
  // what was added.
  if (!exitStatusPending_) return;
  exitStatusPending_ = false;
  exitStatus_.Done();
}

void Copier::CopyData() {
  // The counters are raised before the threads start, so a Wait called right after CopyData cannot
  // see zero and return early.
  both_.Add(2);
  ab_.Add(1);
  ba_.Add(1);
  // The threads borrow this copier: the destructor joins them.
  threads_.Go([this](const Context&) { copyData(*a_, *b_, true); });
  threads_.Go([this](const Context&) { copyData(*b_, *a_, false); });
}

Result<void> Copier::CopierClose() {
  // Cancelling comes before closing, so Done() reports the end even if a Close fails. Close
  // results are dropped and Ok is always returned.
  cancel_();
  if (a_) (void)a_->Close();
  if (b_) (void)b_->Close();
  return Ok();
}

void Copier::copyData(Stream& dst, Stream& src, bool dst_is_a) {
  const char* label = dst_is_a ? "B => A" : "A => B";
  std::optional<Error> err;
  // Each read asks for up to 32 KiB, and only the n bytes it returned are written.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;  // end of the source's data
    if (Result<void> s = dst.Write(std::span<const uint8_t>(buf.data(), *n)); !s) {
      err = s.error();
      break;
    }
  }
  // Reset, cancel and end-of-file errors are not logged and are recorded as kErrEOF. Either way
  // OnceError keeps whichever error came first.
  if (err) {
    if (IsClosedConnError(err)) {
      onceError_.Return(kErrEOF);
    } else {
      log_.WithField("error", *err).Error("Copying data failed");
      onceError_.Return(err);
    }
  }
  // Every kx::Stream has a write side of its own; a stream that cannot close
  // it alone answers CloseWrite with an error, which is ignored.
  if (halfClose_) {
    log_.Debug("Half-closing dst");
    if (chanType_ == "session") {
      log_.WithField("chanType", chanType_).Debug("Waiting for exit-status");
      // WaitFor returns at once when ExpectExitStatus was never called, and otherwise gives up
      // after 100 ms. The half-close goes on in both cases, so a missing exit status delays it but
      // never blocks it.
      if (exitStatus_.WaitFor(std::chrono::milliseconds(100))) {
        log_.Debug("Half-Close: Got exit-status");
      } else {
        log_.Debug("Half-Close: exit-status timed out");
      }
      log_.WithField("chanType", chanType_).Debug("Done waiting for exit-status");
    }
    // dst is B here, so this is the A => B thread. The hook runs only after A's data ended
    // cleanly.
    if (!dst_is_a && !err && beforeEndOfDataB_) beforeEndOfDataB_();
    (void)dst.CloseWrite();
  }
  // A destination of A means this thread copied B => A, so it lowers ba_; the other thread lowers
  // ab_.
  if (dst_is_a) {
    ba_.Done();
  } else {
    ab_.Done();
  }
  log_.Debug(std::string(label) + " copyData complete");
  both_.Done();
  // The first thread to get here makes Done() fire, while the other direction keeps running until
  // its own read ends.
  cancel_();
}

ContextReader::ContextReader(Context ctx, std::shared_ptr<Stream> r)
    : ctx_(std::move(ctx)), r_(std::move(r)) {
  // The context's deadline is pushed down only to streams that implement ReadDeadliner, and the
  // result of setting it is ignored.
  if (auto d = ctx_.Deadline()) {
    if (auto* rd = dynamic_cast<ReadDeadliner*>(r_.get())) (void)rd->SetReadDeadline(*d);
  }
}

std::pair<size_t, std::optional<Error>> ContextReader::ReadSome(std::span<uint8_t> out) {
  // A context that has already ended returns its error without reading. After a read, the count is
  // kept and the context's error, if any, is returned alongside it.
  if (auto e = ctx_.Err()) return {0, e};
  auto n = r_->Read(out);
  if (!n) return {0, n.error()};
  return {*n, ctx_.Err()};
}

Result<size_t> ContextReader::Read(std::span<uint8_t> out) {
  auto [n, err] = ReadSome(out);
  // An error hides the count, so bytes read just as the context ended are lost to this caller.
  if (err) return *err;
  return n;
}

ContextWriter::ContextWriter(Context ctx, std::shared_ptr<Stream> w)
    : ctx_(std::move(ctx)), w_(std::move(w)) {
  if (auto d = ctx_.Deadline()) {
    if (auto* wd = dynamic_cast<WriteDeadliner*>(w_.get())) (void)wd->SetWriteDeadline(*d);
  }
}

Result<void> ContextWriter::Write(std::span<const uint8_t> data) {
  // The context is checked before and after the write, so a write that completes as the context
  // ends still reports the context's error.
  if (auto e = ctx_.Err()) return *e;
  KX_TRY(w_->Write(data));
  if (auto e = ctx_.Err()) return *e;
  return Ok();
}

std::shared_ptr<ContextReader> Reader(const Context& ctx, std::shared_ptr<Stream> r) {
  return std::make_shared<ContextReader>(ctx, std::move(r));
}

std::shared_ptr<ContextWriter> Writer(const Context& ctx, std::shared_ptr<Stream> w) {
  return std::make_shared<ContextWriter>(ctx, std::move(w));
}

}  // namespace kx::utils
