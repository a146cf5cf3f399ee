/*
 * Creates span contexts with random ids, keeps the process-wide recorder behind a mutex, and times
 * spans until they are recorded. tracingTransport opens a ScopedSpan per request and writes a
 * traceparent header from the span's ids. It runs the base transport under the span's context,
 * then restores req.ctx and tags the outcome. The span is recorded when the ScopedSpan goes out of
 * scope at return.
 */
#include "cachedhttp/tracing.h"

#include <mutex>

#include <fmt/format.h>

#include "base/random.h"

namespace kx::cachedhttp {
namespace {

// Each byte becomes two lower-case hex digits, so 16 bytes give the 32-digit trace id and 8 give
// the 16-digit span id.
std::string RandomHex(size_t bytes) {
  std::string raw = GlobalRand().Bytes(bytes);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::mutex recorder_mu;
std::shared_ptr<SpanRecorder>& recorder() {
  // The shared_ptr lives on the heap and is never freed, so a span finishing during static
  // destruction still finds it.
  static auto* r = new std::shared_ptr<SpanRecorder>();  // never destroyed: spans may end during exit
  return *r;
}

}  // namespace

Context StartSpan(const Context& ctx, std::string name) {
  SpanContext span;
  // A child keeps its parent's trace id and records the parent's span id; without a parent span a
  // new trace id is drawn.
  if (const SpanContext* parent = ctx.Value<SpanKey>()) {
    span.trace_id = parent->trace_id;
    span.parent_span_id = parent->span_id;
  } else {
    span.trace_id = RandomHex(16);
  }
  span.span_id = RandomHex(8);
  span.name = std::move(name);
  return WithValue<SpanKey>(ctx, std::move(span));
}

void SetSpanRecorder(std::shared_ptr<SpanRecorder> r) {
  std::lock_guard<std::mutex> l(recorder_mu);
  recorder() = std::move(r);
}

std::shared_ptr<SpanRecorder> GetSpanRecorder() {
  std::lock_guard<std::mutex> l(recorder_mu);
  return recorder();
}

ScopedSpan::ScopedSpan(const Context& parent, std::string name)
    : ctx_(StartSpan(parent, std::move(name))), started_(std::chrono::steady_clock::now()) {
  rec_.span = *ctx_.Value<SpanKey>();
  rec_.start = std::chrono::system_clock::now();
}

void ScopedSpan::LogFields(std::vector<std::pair<std::string, TagValue>> fields) {
  // Log records arriving after Finish, or beyond kMaxSpanLogs, are silently dropped.
  if (finished_ || rec_.logs.size() >= kMaxSpanLogs) return;
  rec_.logs.push_back({std::chrono::system_clock::now(), std::move(fields)});
}

void ScopedSpan::Finish() {
  if (finished_) return;
  finished_ = true;
  rec_.duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started_);
  // The recorder is copied under the lock, then called with the lock released.
  if (auto r = GetSpanRecorder()) r->RecordSpan(rec_);
}

Result<Response> tracingTransport::RoundTrip(Request& req) {
  Context parent = req.ctx;
  ScopedSpan span(parent, "HTTP " + req.method);
  const SpanContext* sc = span.ctx().Value<SpanKey>();
  // Version 00 and trace-flags 01 (sampled) per W3C Trace Context; Set replaces any traceparent
  // already on the request.
  req.header.Set("traceparent", fmt::format("00-{}-{}-01", sc->trace_id, sc->span_id));
  span.SetTag("http.method", req.method);
  req.ctx = span.ctx();
  auto r = base_->RoundTrip(req);
  req.ctx = parent;
  if (r) span.SetTag("http.status_code", static_cast<int64_t>(r->StatusCode));
  // "error" is always set, false on success, unlike SetError, which only ever sets true.
  span.SetTag("error", !r.has_value());
  return r;
}

}  // namespace kx::cachedhttp
