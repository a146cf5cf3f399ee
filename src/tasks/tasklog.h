// Structured log entries for the sync tasks until the process-wide logger is
// available: a message plus named fields, one line on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace kx::tasks::tasklog {

enum class Level { kError, kWarning, kInfo, kDebug };

// Entries at or above this level are written (kInfo by default).
void SetLevel(Level l);

// Tests capture entries (every level) with a sink; null restores the default.
using Sink = std::function<void(Level, std::string_view msg, const std::map<std::string, std::string>& fields)>;
void SetSinkForTest(Sink sink);

class Entry {
 public:
  Entry() = default;

  Entry WithField(const std::string& key, std::string value) const {
    Entry e = *this;
    e.fields_[key] = std::move(value);
    return e;
  }
  Entry WithField(const std::string& key, std::string_view value) const {
    return WithField(key, std::string(value));
  }
  Entry WithField(const std::string& key, const char* value) const { return WithField(key, std::string(value)); }
  Entry WithField(const std::string& key, const kx::Error& err) const { return WithField(key, err.Message()); }
  Entry WithField(const std::string& key, Duration d) const;
  template <typename T>
    requires std::is_arithmetic_v<T>
  Entry WithField(const std::string& key, T v) const {
    return WithField(key, fmt::format("{}", v));
  }
  Entry WithError(const kx::Error& err) const { return WithField("error", err); }

  void Log(Level level, std::string_view msg) const;
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }

 private:
  std::map<std::string, std::string> fields_;
};

// An entry carrying the field `task`.
inline Entry ForTask(std::string_view name) { return Entry().WithField("task", name); }

}  // namespace kx::tasks::tasklog
