/*
 * Builds the process-wide tracer and the span recorders behind it. On its first call, GetTracer
 * installs a recorder with cachedhttp. That is a combinedRecorder, which logs each span and
 * appends a JSON line to the file named by KXT_PROFILE_FILE, or a logRecorder alone when the
 * variable is unset or empty or the file cannot be opened. Finished spans reach RecordSpan through
 * that recorder, and SpanJSON turns a span into the line written to the file.
 */
#include "utils/tracing/tracing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/oserror.h"
#include "base/privatefile.h"
#include "base/text.h"
#include "lib/log/logger.h"

namespace kx::utils::tracing {
namespace {

// The low 64 bits of a hex id.
uint64_t HexID(const std::string& hex) {
  // Keeps the last 16 hex digits, the low 64 bits: a 32-digit trace id becomes the value of its
  // second half. An empty id gives 0, as for a root span with no parent.
  std::string tail = hex.size() > 16 ? hex.substr(hex.size() - 16) : hex;
  if (tail.empty()) return 0;
  return std::strtoull(tail.c_str(), nullptr, 16);
}

nlohmann::json TagJSON(const cachedhttp::TagValue& v) {
  // Each variant alternative maps to its own JSON type, so a bool tag stays a JSON bool and an
  // int64 stays a number.
  return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

std::string TagText(const cachedhttp::TagValue& v) {
  // Booleans become "true" or "false" and integers are written in decimal; anything else is read
  // as the string alternative.
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

std::once_flag tracerOnce;
Tracer* xtracer = nullptr;

}  // namespace

std::string SpanJSON(const cachedhttp::FinishedSpan& s) {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.tags) tags[k] = TagJSON(v);
  nlohmann::ordered_json j;
  // Sampled is always true and Baggage always null; the ids are written as numbers, not hex
  // strings.
  j["Context"] = {{"TraceID", HexID(s.span.trace_id)}, {"SpanID", HexID(s.span.span_id)}, {"Sampled", true},
                  {"Baggage", nullptr}};
  j["ParentSpanID"] = HexID(s.span.parent_span_id);
  j["Operation"] = s.span.name;
  j["Start"] = FormatRFC3339Nano(s.start);
  // Duration is written as whole nanoseconds.
  j["Duration"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(s.duration).count());
  j["Tags"] = tags;
  // null rather than an empty array when the span has no logs.
  j["Logs"] = nullptr;
  if (!s.logs.empty()) {
    // Fields encode as empty objects, one per field.
    j["Logs"] = nlohmann::ordered_json::array();
    for (const cachedhttp::SpanLog& l : s.logs) {
      nlohmann::ordered_json fields = nlohmann::ordered_json::array();
      for (size_t i = 0; i < l.fields.size(); ++i) fields.push_back(nlohmann::ordered_json::object());
      j["Logs"].push_back({{"Timestamp", FormatRFC3339Nano(l.time)}, {"Fields", fields}});
    }
  }
  return DumpJSON(j);
}

void logRecorder::RecordSpan(const cachedhttp::FinishedSpan& s) {
  std::string tags;
  // Space-separated key:value pairs in the tags' iteration order, wrapped as map[...]; for
  // example, two tags give map[a:true b:1].
  for (const auto& [k, v] : s.tags) tags += (tags.empty() ? "" : " ") + k + ":" + TagText(v);
  log::WithFields({{"t", "trace"},
                   {"operation", s.span.name},
                   {"start", s.start},
                   {"duration", s.duration},
                   {"traceID", s.span.trace_id},
                   {"spanID", s.span.span_id},
                   {"tags", "map[" + tags + "]"}})
      .Info("RecordSpan");
  // One RecordSpanLog entry per span log, after the span's own entry, with log.n as its index from
  // 0.
  for (size_t n = 0; n < s.logs.size(); ++n) {
    log::Fields f = {{"t", "trace"},
                     {"operation", s.span.name},
                     {"log.n", static_cast<int64_t>(n)},
                     {"log.time", s.logs[n].time},
                     {"traceID", s.span.trace_id},
                     {"spanID", s.span.span_id}};
    for (const auto& [k, v] : s.logs[n].fields) {
      // A log field with the same key as a fixed field, such as operation, replaces that field.
      f[k] = std::visit([](const auto& x) { return log::Value(x); }, v);
    }
    log::WithFields(std::move(f)).Info("RecordSpanLog");
  }
}

combinedRecorder::~combinedRecorder() = default;

void combinedRecorder::RecordSpan(const cachedhttp::FinishedSpan& s) {
  log_.RecordSpan(s);
  std::string line = SpanJSON(s) + "\n";
  // One write per span, so lines of concurrent spans never interleave;
  // failures are not reported.
  (void)!::write(fd_.get(), line.data(), line.size());
}

const Tracer& GetTracer() {
  // call_once makes concurrent first callers wait for a single initialisation. The environment is
  // read only then, so changing KXT_PROFILE_FILE later has no effect.
  std::call_once(tracerOnce, [] {
    std::shared_ptr<cachedhttp::SpanRecorder> rec;
    const char* path = std::getenv("KXT_PROFILE_FILE");
    if (path && *path) {
      // O_APPEND keeps what the file already holds. The recorder takes ownership of the released
      // descriptor.
      auto fd = OpenPrivateFile(path, O_APPEND);
      if (fd) {
        rec = std::make_shared<combinedRecorder>(fd->release());
      } else {
        log::WithFields({{"t", "trace"}, {"path", path}, {"error", fd.error()}})
            .Warn("could not open the profile file; spans are only logged");
      }
    }
    if (!rec) rec = std::make_shared<logRecorder>();
    cachedhttp::SetSpanRecorder(rec);
    xtracer = new Tracer();  // lives until the process ends
  });
  return *xtracer;
}

}  // namespace kx::utils::tracing
