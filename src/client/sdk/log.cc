/*
 * Routes each structured entry to a replaceable sink kept under one mutex, or to the process-wide
 * logger when none is set. Log copies the sink under the lock and calls it outside, so a sink may
 * call SetLogSink without deadlocking.
 */
#include "client/sdk/log.h"


#include <fmt/format.h>

#include "base/mutex.h"
#include "lib/log/logger.h"

namespace kx::client::sdk {
namespace {

Mutex g_mu;
LogSink& Sink() KX_REQUIRES(g_mu) {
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
  // Reached only for a value outside the four enumerators.
  return log::Level::kInfo;
}

}  // namespace

void Log(LogLevel level, std::string_view msg, std::vector<LogField> fields) {
  LogSink sink;
  {
    MutexLock l(g_mu);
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
  MutexLock l(g_mu);
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

}  // namespace kx::client::sdk
