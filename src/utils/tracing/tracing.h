// The client's process-wide tracer: every finished span is logged at info
// level ("RecordSpan") and, when KXT_PROFILE_FILE names a file, appended to it
// as one JSON line. Spans the platform API client starts are recorded too.
#pragma once

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "cachedhttp/tracing.h"

namespace kx::utils::tracing {

class Tracer {
 public:
  // A span named `name`, child of the context's span.
  std::unique_ptr<cachedhttp::ScopedSpan> StartSpan(const Context& ctx, std::string name) const {
    return std::make_unique<cachedhttp::ScopedSpan>(ctx, std::move(name));
  }
};

// Built on first use (safe from any thread) and kept for the process. A
// profile file that cannot be opened leaves spans only logged, with a warning.
const Tracer& GetTracer();

// The JSON line the profile file gets for one span, without its line feed.
std::string SpanJSON(const cachedhttp::FinishedSpan& span);

// Logs each span ("RecordSpan").
class logRecorder : public cachedhttp::SpanRecorder {
 public:
  void RecordSpan(const cachedhttp::FinishedSpan& span) override;
};

// Logs each span, then appends its JSON line to `fd` (owned).
class combinedRecorder : public cachedhttp::SpanRecorder {
 public:
  explicit combinedRecorder(int fd) : fd_(fd) {}
  ~combinedRecorder() override;
  void RecordSpan(const cachedhttp::FinishedSpan& span) override;

 private:
  logRecorder log_;
  UniqueFd fd_;
};

}  // namespace kx::utils::tracing
