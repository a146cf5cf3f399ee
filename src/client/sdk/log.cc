#include "client/sdk/log.h"

#include <mutex>

#include <fmt/format.h>

namespace kx::client::sdk {
namespace {

std::mutex g_mu;
LogSink& Sink() {
  static LogSink* s = new LogSink();
  return *s;
}

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
  }
  return "?";
}

}  // namespace

void Log(LogLevel level, std::string_view msg, std::vector<LogField> fields) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> l(g_mu);
    sink = Sink();
  }
  if (sink) {
    sink(level, msg, fields);
    return;
  }
  if (level < LogLevel::kWarning) return;
  std::string line = fmt::format("level={} msg=\"{}\"", LevelName(level), msg);
  for (const auto& f : fields) line += fmt::format(" {}=\"{}\"", f.key, f.value);
  fmt::print(stderr, "{}\n", line);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> l(g_mu);
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

}  // namespace kx::client::sdk
