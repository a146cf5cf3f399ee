// Structured log entries of the platform API client, written to the
// process-wide logger unless a test replaced the sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::client::sdk {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

struct LogField {
  std::string key;
  std::string value;
};

using LogSink = std::function<void(LogLevel, std::string_view msg, const std::vector<LogField>&)>;

void Log(LogLevel level, std::string_view msg, std::vector<LogField> fields = {});

// Replaces the sink (tests); returns the previous one. An empty sink restores
// the process-wide logger.
LogSink SetLogSink(LogSink sink);

}  // namespace kx::client::sdk
