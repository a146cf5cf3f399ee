#include "cachedhttp/tracing.h"

#include <fmt/format.h>

#include "base/random.h"

namespace kx::cachedhttp {
namespace {

std::string RandomHex(size_t bytes) {
  std::string raw = GlobalRand().Bytes(bytes);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

Context StartSpan(const Context& ctx, std::string name) {
  SpanContext span;
  if (const SpanContext* parent = ctx.Value<SpanKey>()) {
    span.trace_id = parent->trace_id;
  } else {
    span.trace_id = RandomHex(16);
  }
  span.span_id = RandomHex(8);
  span.name = std::move(name);
  return WithValue<SpanKey>(ctx, std::move(span));
}

Result<Response> tracingTransport::RoundTrip(Request& req) {
  Context parent = req.ctx;
  Context ctx = StartSpan(parent, "HTTP " + req.method);
  const SpanContext* span = ctx.Value<SpanKey>();
  req.header.Set("traceparent", fmt::format("00-{}-{}-01", span->trace_id, span->span_id));
  req.ctx = ctx;
  auto r = base_->RoundTrip(req);
  req.ctx = parent;
  return r;
}

}  // namespace kx::cachedhttp
