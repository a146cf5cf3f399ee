#include "utils/copier.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/eof.h"
#include "svc/status.h"

namespace kx::utils {

const Error kErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

bool IsClosedConnError(const std::optional<Error>& e) {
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
  if (err.Message().find(kErrClosed.Text()) != std::string::npos) return true;
  // A reset or aborted connection seen by a read.
  if (const SocketOpError* s = err.As<SocketOpError>()) {
    return s->op == "read" && (s->code == ECONNRESET || s->code == ECONNABORTED);
  }
  const std::string msg = err.Message();
  for (int code : {ECONNRESET, ECONNABORTED}) {
    if (msg == std::string("read: ") + std::strerror(code)) return true;
  }
  return false;
}

std::optional<Error> OnceError::If() const {
  std::lock_guard l(mtx_);
  return value_;
}

std::optional<Error> OnceError::Return(std::optional<Error> err) {
  std::lock_guard l(mtx_);
  if (value_) return value_;
  value_ = std::move(err);
  return value_;
}

void WaitGroup::Add(int n) {
  std::lock_guard l(mu_);
  n_ += n;
  if (n_ <= 0) {
    n_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return n_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return n_ == 0; });
}

Copier::Copier(const Context& ctx, int64_t id, bool half_close, const std::string& name,
               std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, std::string chan_type)
    : Id(id),
      Log(log::WithFields({{"cid", id}, {"copier", name}})),
      A(std::move(a)),
      B(std::move(b)),
      HalfClose(half_close),
      chanType(std::move(chan_type)) {
  auto [c, cancel] = WithCancel(ctx);
  Context_ = c;
  CancelFunc_ = cancel;
}

std::shared_ptr<Copier> NewCopier(const Context& ctx, int64_t id, bool half_close,
                                  const std::string& name, std::shared_ptr<Stream> a,
                                  std::shared_ptr<Stream> b, std::string chan_type) {
  return std::make_shared<Copier>(ctx, id, half_close, name, std::move(a), std::move(b),
                                  std::move(chan_type));
}

void Copier::CopyData() {
  WaitGroup_.Add(2);
  WaitGroupAB.Add(1);
  WaitGroupBA.Add(1);
  auto self = shared_from_this();
  std::thread([self] { self->copyData(*self->A, *self->B, true); }).detach();
  std::thread([self] { self->copyData(*self->B, *self->A, false); }).detach();
}

Result<void> Copier::CopierClose() {
  CancelFunc_();
  if (A) (void)A->Close();
  if (B) (void)B->Close();
  return Ok();
}

void Copier::copyData(Stream& dst, Stream& src, bool dst_is_a) {
  const char* label = dst_is_a ? "B => A" : "A => B";
  std::optional<Error> err;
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
  if (err) {
    if (IsClosedConnError(err)) {
      OnceError_.Return(kErrEOF);
    } else {
      Log.WithField("error", *err).Error("Copying data failed");
      OnceError_.Return(err);
    }
  }
  // Every kx::Stream has a write side of its own; a stream that cannot close
  // it alone answers CloseWrite with an error, which is ignored.
  if (HalfClose) {
    Log.Debug("Half-closing dst");
    if (chanType == "session") {
      Log.WithField("chanType", chanType).Debug("Waiting for exit-status");
      auto self = shared_from_this();
      auto got = std::make_shared<WaitGroup>();
      got->Add(1);
      std::thread([self, got] {
        self->WaitExitStatus.Wait();
        got->Done();
      }).detach();
      if (got->WaitFor(std::chrono::milliseconds(100))) {
        Log.Debug("Half-Close: Got exit-status");
      } else {
        Log.Debug("Half-Close: exit-status timed out");
      }
      Log.WithField("chanType", chanType).Debug("Done waiting for exit-status");
    }
    if (!dst_is_a && !err && BeforeEndOfDataB) BeforeEndOfDataB();
    (void)dst.CloseWrite();
  }
  if (dst_is_a) {
    WaitGroupBA.Done();
  } else {
    WaitGroupAB.Done();
  }
  Log.Debug(std::string(label) + " copyData complete");
  WaitGroup_.Done();
  CancelFunc_();
}

ContextReader::ContextReader(Context ctx, std::shared_ptr<Stream> r)
    : ctx_(std::move(ctx)), r_(std::move(r)) {
  if (auto d = ctx_.Deadline()) {
    if (auto* rd = dynamic_cast<ReadDeadliner*>(r_.get())) (void)rd->SetReadDeadline(*d);
  }
}

std::pair<size_t, std::optional<Error>> ContextReader::ReadSome(std::span<uint8_t> out) {
  if (auto e = ctx_.Err()) return {0, e};
  auto n = r_->Read(out);
  if (!n) return {0, n.error()};
  return {*n, ctx_.Err()};
}

Result<size_t> ContextReader::Read(std::span<uint8_t> out) {
  auto [n, err] = ReadSome(out);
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
