/*
 * Implements the field-typed logger. Field constructors fill one typed slot each. A Logger builds
 * an entry and asks its core to check it, and the resulting checked entry writes to each core that
 * accepted it. Fatal and panic end the process after writing. The process-wide logger sits in one
 * heap slot behind a mutex; readers get copies, and ReplaceGlobals returns an undo function.
 */
#include "lib/log/typed.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kx::log::typed {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

namespace {
// Only key and type are set and the other members keep their defaults, so readers must switch on
// type.
Field Make(std::string key, Field::Type t) {
  Field f;
  f.key = std::move(key);
  f.type = t;
  return f;
}
}  // namespace

Field String(std::string key, std::string_view v) {
  Field f = Make(std::move(key), Field::Type::kString);
  f.str = std::string(v);
  return f;
}
Field Int(std::string key, int64_t v) { return Int64(std::move(key), v); }
Field Int64(std::string key, int64_t v) {
  Field f = Make(std::move(key), Field::Type::kInt64);
  f.i = v;
  return f;
}
Field Uint64(std::string key, uint64_t v) {
  Field f = Make(std::move(key), Field::Type::kUint64);
  f.u = v;
  return f;
}
Field Float64(std::string key, double v) {
  Field f = Make(std::move(key), Field::Type::kFloat64);
  f.f = v;
  return f;
}
Field Bool(std::string key, bool v) {
  Field f = Make(std::move(key), Field::Type::kBool);
  f.b = v;
  return f;
}
Field Dur(std::string key, Duration v) {
  Field f = Make(std::move(key), Field::Type::kDuration);
  f.d = v;
  return f;
}
Field Time(std::string key, SystemTime v) {
  Field f = Make(std::move(key), Field::Type::kTime);
  f.t = v;
  return f;
}
Field Strings(std::string key, std::vector<std::string> v) {
  Field f = Make(std::move(key), Field::Type::kStrings);
  f.strs = std::move(v);
  return f;
}
Field Err(const kx::Error& e) { return NamedError("error", e); }
Field NamedError(std::string key, const kx::Error& e) {
  Field f = Make(std::move(key), Field::Type::kError);
  f.err = e;
  return f;
}

Result<void> CheckedEntry::Write(std::span<const Field> fields) {
  std::vector<kx::Error> errs;
  // Every core is tried even after one fails, so one failing sink does not silence the rest.
  for (auto& c : cores) {
    Result<void> s = c->Write(entry, fields);
    if (!s) errs.push_back(s.error());
  }
  if (errs.empty()) return Ok();
  // A single error is returned as it is; two or more are joined.
  if (errs.size() == 1) return errs[0];
  return kx::Error::Join(std::move(errs));
}

Checked AddCore(Checked checked, const Entry& entry, std::shared_ptr<Core> core) {
  // The first accepting core creates the checked entry; later ones only append to it.
  if (!checked) checked = std::make_shared<CheckedEntry>(entry);
  checked->AddCore(std::move(core));
  return checked;
}

namespace {
class NopCore final : public Core {
 public:
  bool Enabled(Level) const override { return false; }
  std::shared_ptr<Core> With(std::span<const Field>) const override { return std::make_shared<NopCore>(); }
  // The incoming entry passes through untouched, so this core never adds itself.
  Checked Check(const Entry&, Checked checked) override { return checked; }
  Result<void> Write(const Entry&, std::span<const Field>) override { return Ok(); }
  Result<void> Sync() override { return Ok(); }
};
}  // namespace

std::shared_ptr<Core> NewNopCore() { return std::make_shared<NopCore>(); }

Logger::Logger() : Logger(NewNopCore()) {}
Logger::Logger(std::shared_ptr<Core> core, Clock* clock) : core_(std::move(core)), clock_(clock) {}

Logger Logger::With(std::vector<Field> fields) const {
  // With no fields, the copy shares the same core.
  if (fields.empty()) return *this;
  return Logger(core_->With(fields), clock_);
}

Checked Logger::Check(Level level, std::string_view msg) const {
  Entry e;
  e.level = level;
  e.time = clock_->Now();
  e.message = std::string(msg);
  Checked ce = core_->Check(e, nullptr);
  // Panic and fatal end the process even when no core writes them.
  if (!ce && level >= Level::kPanic) ce = std::make_shared<CheckedEntry>(e);
  return ce;
}

void Logger::Log(Level level, std::string_view msg, std::vector<Field> fields) const {
  Checked ce = Check(level, msg);
  if (!ce) return;
  Result<void> s = ce->Write(fields);
  if (!s) std::fprintf(stderr, "write error: %s\n", s.error().Message().c_str());
  if (level == Level::kFatal) {
    // All stdio streams are flushed because _Exit runs no atexit handlers, destructors or flushes.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (level == Level::kPanic) {
    std::fflush(nullptr);
    std::abort();
  }
}

namespace {
std::mutex global_mu;
Logger& GlobalSlot() {
  static Logger* l = new Logger();  // guarded by global_mu; never destroyed
  return *l;
}
}  // namespace

Logger L() {
  // The copy is made under the lock, so a caller keeps its logger even if another thread replaces
  // the global afterwards.
  std::lock_guard l(global_mu);
  return GlobalSlot();
}

std::function<void()> ReplaceGlobals(Logger nl) {
  std::lock_guard l(global_mu);
  // The previous logger is captured by value, so the undo can reinstall it after the slot is
  // overwritten.
  Logger prev = GlobalSlot();
  GlobalSlot() = std::move(nl);
  return [prev]() {
    std::lock_guard l2(global_mu);
    // This overwrites whatever is installed at that moment, not only the logger this call
    // installed.
    GlobalSlot() = prev;
  };
}

}  // namespace kx::log::typed
