#include "client/sdk/log.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/log/logger.h"

namespace kx::client::sdk {
namespace {

std::mutex g_mu;
LogSink& Sink() {
  static LogSink* s = new LogSink();
  return *s;
}

log::Level ToLevel(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return log::Level::kDebug;
    case LogLevel::kInfo: return log::Level::kInfo;
    case LogLevel::kWarning: return log::Level::kWarning;
    case LogLevel::kError: return log::Level::kError;
  }
  return log::Level::kInfo;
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
  log::Fields f;
  for (auto& field : fields) f[field.key] = log::Value(std::move(field.value));
  log::WithFields(f).Log(ToLevel(level), msg);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> l(g_mu);
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

}  // namespace kx::client::sdk
