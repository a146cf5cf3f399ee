// Trace context: a span per request, propagated as a W3C "traceparent" header.
#pragma once

#include <string>

#include "base/context.h"
#include "cachedhttp/http.h"

namespace kx::cachedhttp {

struct SpanContext {
  std::string trace_id;  // 32 lower-case hex digits
  std::string span_id;   // 16 lower-case hex digits
  std::string name;
};

struct SpanKey {
  using Type = SpanContext;
};

// A child span of the context's span (or a new trace), as a child context.
Context StartSpan(const Context& ctx, std::string name);

// Starts a client span for every request and adds the trace-context header.
class tracingTransport final : public RoundTripper {
 public:
  explicit tracingTransport(std::shared_ptr<RoundTripper> base) : base_(std::move(base)) {}
  Result<Response> RoundTrip(Request& req) override;

 private:
  std::shared_ptr<RoundTripper> base_;
};

}  // namespace kx::cachedhttp
