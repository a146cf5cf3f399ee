// Trace context: a span per request, propagated as a W3C "traceparent" header.
// Spans made with ScopedSpan are handed, once finished, to the process-wide
// recorder (none until a program sets one).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cachedhttp/http.h"

namespace kx::cachedhttp {

struct SpanContext {
  std::string trace_id;  // 32 lower-case hex digits
  std::string span_id;   // 16 lower-case hex digits
  std::string name;
  std::string parent_span_id;  // empty for a root span
};

struct SpanKey {
  using Type = SpanContext;
};

// A child span of the context's span (or a new trace), as a child context.
Context StartSpan(const Context& ctx, std::string name);

using TagValue = std::variant<bool, int64_t, std::string>;

// One timed record of key/value fields inside a span.
struct SpanLog {
  SystemTime time{};
  std::vector<std::pair<std::string, TagValue>> fields;
};

struct FinishedSpan {
  SpanContext span;
  SystemTime start{};
  Duration duration{};
  std::map<std::string, TagValue> tags;
  std::vector<SpanLog> logs;
};

// Records beyond this many per span are dropped.
inline constexpr size_t kMaxSpanLogs = 1024;

// Called from whatever thread finishes a span.
class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  virtual void RecordSpan(const FinishedSpan& span) = 0;
};

// Process-wide; null stops recording. Safe from any thread.
void SetSpanRecorder(std::shared_ptr<SpanRecorder> recorder);
std::shared_ptr<SpanRecorder> GetSpanRecorder();

// A span that is recorded once, at Finish or when it goes out of scope.
class ScopedSpan {
 public:
  ScopedSpan(const Context& parent, std::string name);
  ~ScopedSpan() { Finish(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  // Carries this span; children started from it name it as their parent.
  const Context& ctx() const { return ctx_; }
  void SetTag(const std::string& key, TagValue value) { rec_.tags[key] = std::move(value); }
  // Tags "error" true when `failed`, as every span that ends in a failure is.
  void SetError(bool failed) {
    if (failed) SetTag("error", true);
  }
  void LogFields(std::vector<std::pair<std::string, TagValue>> fields);
  void Finish();

 private:
  Context ctx_;
  FinishedSpan rec_;
  SteadyTime started_;
  bool finished_ = false;
};

// Starts a client span for every request and adds the trace-context header.
class tracingTransport final : public RoundTripper {
 public:
  explicit tracingTransport(std::shared_ptr<RoundTripper> base) : base_(std::move(base)) {}
  Result<Response> RoundTrip(Request& req) override;

 private:
  std::shared_ptr<RoundTripper> base_;
};

}  // namespace kx::cachedhttp
