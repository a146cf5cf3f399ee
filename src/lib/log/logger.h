// The process-wide structured logger: a message plus named fields at seven
// levels, hooks per level, one text line per entry.
//
//   log::WithFields({{"path", path}, {"err", err}}).Error("Unable to open file");
//   log::Info("Started");
//   log::WithField("task", name).Debugf("ran {} times", n);
//
// Hooks run in registration order under the logger's lock (so they never
// overlap); a hook must not log through the logger it serves — an entry logged
// from inside a hook goes straight to standard error. All methods are safe from
// any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace kx::log {

// Most severe first; an entry passes when its level <= the logger's level.
enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

inline constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                       Level::kInfo,  Level::kDebug, Level::kTrace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);
// Accepts the names above and "warn" (any case).
Result<Level> ParseLevel(std::string_view s);

// A field value. Texts are kept as given; other kinds are turned into their
// default text form when written.
class Value {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, SystemTime, kx::Error>;

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}            // NOLINT: implicit by design
  Value(std::string_view s) : v_(std::string(s)) {}     // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Value(bool b) : v_(b) {}                               // NOLINT
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  Value(double d) : v_(d) {}                     // NOLINT
  Value(float d) : v_(static_cast<double>(d)) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(SystemTime t) : v_(t) {}     // NOLINT
  Value(const kx::Error& e) : v_(e) {}   // NOLINT

  const Variant& get() const { return v_; }
  // The default text form: texts unchanged, numbers in decimal, durations as
  // "1h5m0s", times in RFC 3339, errors as their message.
  std::string Text() const;
  bool operator==(const Value& o) const { return Text() == o.Text(); }

 private:
  Variant v_;
};

// Sorted by key in byte order.
using Fields = std::map<std::string, Value, std::less<>>;

class Logger;

// One log entry; also the builder that carries fields to a log call. Cheap to
// copy; With* return new entries.
class Entry {
 public:
  explicit Entry(Logger* logger) : logger_(logger) {}

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(const Fields& fields) const;
  // The field "error".
  Entry WithError(const kx::Error& err) const;
  Entry WithTime(SystemTime t) const;

  void Log(Level level, std::string_view msg) const;
  // Log at `level` without ending the process at fatal or panic: an entry
  // relayed from another process.
  void Record(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Warning(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  // Writes, then ends the process with status 1.
  void Fatal(std::string_view msg) const { Log(Level::kFatal, msg); }
  // Writes, then aborts.
  void Panic(std::string_view msg) const { Log(Level::kPanic, msg); }

#define KX_LOG_FMT_(Name, Lvl)                                              \
  template <typename... Args>                                               \
  void Name##f(fmt::format_string<Args...> f, Args&&... args) const {       \
    if (Enabled(Lvl)) Log(Lvl, fmt::format(f, std::forward<Args>(args)...)); \
  }
  KX_LOG_FMT_(Trace, Level::kTrace)
  KX_LOG_FMT_(Debug, Level::kDebug)
  KX_LOG_FMT_(Info, Level::kInfo)
  KX_LOG_FMT_(Warn, Level::kWarning)
  KX_LOG_FMT_(Error, Level::kError)
  KX_LOG_FMT_(Fatal, Level::kFatal)
#undef KX_LOG_FMT_

  bool Enabled(Level l) const;

  Logger* logger() const { return logger_; }
  const Fields& data() const { return data_; }
  Level level() const { return level_; }
  const std::string& message() const { return message_; }
  SystemTime time() const { return time_; }
  bool has_time() const { return has_time_; }

 private:
  friend class Logger;
  Logger* logger_;
  Fields data_;
  SystemTime time_{};
  bool has_time_ = false;
  Level level_ = Level::kInfo;
  std::string message_;
};

// Called for each passing entry of its levels, outside the logger's lock: Fire may run on several threads at once.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Result<void> Fire(const Entry& entry) = 0;
};

// Where formatted lines go.
using Output = std::function<void(std::string_view line)>;
Output StderrOutput();
Output DiscardOutput();

// The text line: time, level, msg, then the fields sorted by key; quoted
// where needed; ends with "\n".
std::string FormatText(const Entry& entry);

class Logger {
 public:
  // Level info, output standard error, the real clock.
  Logger();

  void SetLevel(Level l) { level_.store(static_cast<uint32_t>(l)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool IsLevelEnabled(Level l) const { return static_cast<uint32_t>(l) <= level_.load(); }

  void SetOutput(Output out);
  void AddHook(std::shared_ptr<Hook> hook);
  // Drops every hook (tests and programs that rebuild their logging).
  void ClearHooks();
  void SetClock(Clock* clock);
  // How fatal entries end the process; tests replace it.
  void SetExitFunc(std::function<void(int)> fn);

  Entry WithField(std::string key, Value value) { return Entry(this).WithField(std::move(key), std::move(value)); }
  Entry WithFields(const Fields& f) { return Entry(this).WithFields(f); }
  Entry WithError(const kx::Error& e) { return Entry(this).WithError(e); }
  Entry NewEntry() { return Entry(this); }

  // Runs the hooks, writes the line and, for fatal and panic, ends the process.
  void Write(const Entry& e, Level level, std::string_view msg, bool may_exit = true);

 private:
  std::atomic<uint32_t> level_;
  std::mutex mu_;  // guards the settings and serializes output; not held while hooks run
  Output out_;                                         // guarded by mu_
  std::map<Level, std::vector<std::shared_ptr<Hook>>> hooks_;  // guarded by mu_
  std::atomic<Clock*> clock_;
  std::function<void(int)> exit_;  // guarded by mu_
};

// The process-wide logger.
Logger& StandardLogger();

inline Entry WithField(std::string key, Value value) { return StandardLogger().WithField(std::move(key), std::move(value)); }
inline Entry WithFields(const Fields& f) { return StandardLogger().WithFields(f); }
inline Entry WithError(const kx::Error& e) { return StandardLogger().WithError(e); }
inline void Trace(std::string_view m) { StandardLogger().NewEntry().Trace(m); }
inline void Debug(std::string_view m) { StandardLogger().NewEntry().Debug(m); }
inline void Info(std::string_view m) { StandardLogger().NewEntry().Info(m); }
inline void Warn(std::string_view m) { StandardLogger().NewEntry().Warn(m); }
inline void Error(std::string_view m) { StandardLogger().NewEntry().Error(m); }
inline void Fatal(std::string_view m) { StandardLogger().NewEntry().Fatal(m); }

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... a) { StandardLogger().NewEntry().Debugf(f, std::forward<Args>(a)...); }
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... a) { StandardLogger().NewEntry().Infof(f, std::forward<Args>(a)...); }
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... a) { StandardLogger().NewEntry().Warnf(f, std::forward<Args>(a)...); }
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... a) { StandardLogger().NewEntry().Errorf(f, std::forward<Args>(a)...); }

}  // namespace kx::log
