// The field-typed logging interface: loggers over cores, typed fields, and a
// process-wide logger (a no-op until a program installs one).
//
//   typed::L().Info("synced", {typed::String("user", name), typed::Int("count", n)});
//   typed::L().With({typed::String("task", "ossync")}).Error("failed", {typed::Err(err)});
//
// Cores are immutable after construction and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kx::log::typed {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

std::string_view LevelName(Level l);  // "debug", "info", "warn", "error", "dpanic", "panic", "fatal"

struct Field {
  enum class Type { kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kError, kStrings };
  std::string key;
  Type type = Type::kString;
  std::string str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Duration d{};
  SystemTime t{};
  std::optional<kx::Error> err;
  std::vector<std::string> strs;
};

Field String(std::string key, std::string_view v);
Field Int(std::string key, int64_t v);
Field Int64(std::string key, int64_t v);
Field Uint64(std::string key, uint64_t v);
Field Float64(std::string key, double v);
Field Bool(std::string key, bool v);
Field Dur(std::string key, Duration v);
Field Time(std::string key, SystemTime v);
Field Strings(std::string key, std::vector<std::string> v);
// Under "error".
Field Err(const kx::Error& e);
Field NamedError(std::string key, const kx::Error& e);

struct Entry {
  Level level = Level::kInfo;
  SystemTime time{};
  std::string logger_name;
  std::string message;
  // Relayed from another process: written at its level, never ends this one.
  bool relayed = false;
};

class Core;

// An entry that passed Check, with the cores that will write it.
class CheckedEntry {
 public:
  explicit CheckedEntry(Entry e) : entry(std::move(e)) {}
  void AddCore(std::shared_ptr<Core> core) { cores.push_back(std::move(core)); }
  // Writes to every core; errors are joined.
  Result<void> Write(std::span<const Field> fields);

  Entry entry;
  std::vector<std::shared_ptr<Core>> cores;
};
using Checked = std::shared_ptr<CheckedEntry>;

// Adds `core` to `checked`, making a new checked entry when there is none.
Checked AddCore(Checked checked, const Entry& entry, std::shared_ptr<Core> core);

class Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual std::shared_ptr<Core> With(std::span<const Field> fields) const = 0;
  virtual Checked Check(const Entry& entry, Checked checked) = 0;
  virtual Result<void> Write(const Entry& entry, std::span<const Field> fields) = 0;
  virtual Result<void> Sync() = 0;
};

std::shared_ptr<Core> NewNopCore();

class Logger {
 public:
  // A logger over the no-op core.
  Logger();
  explicit Logger(std::shared_ptr<Core> core, Clock* clock = &SystemClock());

  const std::shared_ptr<Core>& core() const { return core_; }
  Logger With(std::vector<Field> fields) const;
  // Builds the entry and asks the core; null when nothing would write it.
  Checked Check(Level level, std::string_view msg) const;

  void Log(Level level, std::string_view msg, std::vector<Field> fields = {}) const;
  void Debug(std::string_view msg, std::vector<Field> fields = {}) const { Log(Level::kDebug, msg, std::move(fields)); }
  void Info(std::string_view msg, std::vector<Field> fields = {}) const { Log(Level::kInfo, msg, std::move(fields)); }
  void Warn(std::string_view msg, std::vector<Field> fields = {}) const { Log(Level::kWarn, msg, std::move(fields)); }
  void Error(std::string_view msg, std::vector<Field> fields = {}) const { Log(Level::kError, msg, std::move(fields)); }
  void DPanic(std::string_view msg, std::vector<Field> fields = {}) const { Log(Level::kDPanic, msg, std::move(fields)); }
  // Writes, then aborts.
  void Panic(std::string_view msg, std::vector<Field> fields = {}) const { Log(Level::kPanic, msg, std::move(fields)); }
  // Writes, then ends the process with status 1.
  void Fatal(std::string_view msg, std::vector<Field> fields = {}) const { Log(Level::kFatal, msg, std::move(fields)); }
  Result<void> Sync() const { return core_->Sync(); }

 private:
  std::shared_ptr<Core> core_;
  Clock* clock_;
};

// The process-wide field-typed logger: every call on any thread gets the one
// installed last.
Logger L();
// Installs `l`; returns a function that puts the previous one back.
std::function<void()> ReplaceGlobals(Logger l);

}  // namespace kx::log::typed
