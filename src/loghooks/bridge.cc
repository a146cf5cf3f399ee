#include "loghooks/bridge.h"

#include <fmt/format.h>

namespace kx::loghooks {

using log::typed::Field;
namespace typed = log::typed;

namespace {
std::atomic<int8_t> bridge_level{static_cast<int8_t>(typed::Level::kDebug)};

log::Value ToValue(const Field& f) {
  switch (f.type) {
    case Field::Type::kString: return f.str;
    case Field::Type::kInt64: return f.i;
    case Field::Type::kUint64: return f.u;
    case Field::Type::kFloat64: return f.f;
    case Field::Type::kBool: return f.b;
    case Field::Type::kDuration: return f.d;
    case Field::Type::kTime: return f.t;
    case Field::Type::kError: return f.err ? f.err->Message() : std::string();
    case Field::Type::kStrings: return fmt::format("[{}]", fmt::join(f.strs, " "));
  }
  return std::string();
}
}  // namespace

log::Level BridgeLevel(typed::Level l) {
  switch (l) {
    case typed::Level::kDebug: return log::Level::kDebug;
    case typed::Level::kInfo: return log::Level::kInfo;
    case typed::Level::kWarn: return log::Level::kWarning;
    case typed::Level::kError: return log::Level::kError;
    case typed::Level::kDPanic:
    case typed::Level::kPanic: return log::Level::kPanic;
    case typed::Level::kFatal: return log::Level::kFatal;
  }
  return log::Level::kInfo;
}

typed::Level TypedLevel(log::Level l) {
  switch (l) {
    case log::Level::kPanic:
    case log::Level::kFatal:
    case log::Level::kError: return typed::Level::kError;
    case log::Level::kWarning: return typed::Level::kWarn;
    case log::Level::kInfo: return typed::Level::kInfo;
    case log::Level::kDebug: return typed::Level::kDebug;
    case log::Level::kTrace: break;
  }
  return typed::Level::kInfo;
}

typed::Level BridgeAtomicLevel() { return static_cast<typed::Level>(bridge_level.load()); }

LoggerBridgeCore::LoggerBridgeCore(log::Entry base, std::vector<Field> with)
    : base_(std::move(base)), with_(std::move(with)) {}

bool LoggerBridgeCore::Enabled(typed::Level l) const {
  return static_cast<int8_t>(l) >= bridge_level.load();
}

std::shared_ptr<typed::Core> LoggerBridgeCore::With(std::span<const Field> fields) const {
  std::vector<Field> w = with_;
  w.insert(w.end(), fields.begin(), fields.end());
  return std::make_shared<LoggerBridgeCore>(base_, std::move(w));
}

typed::Checked LoggerBridgeCore::Check(const typed::Entry& entry, typed::Checked checked) {
  if (Enabled(entry.level) && base_.logger()->IsLevelEnabled(BridgeLevel(entry.level))) {
    return typed::AddCore(std::move(checked), entry, shared_from_this());
  }
  return checked;
}

Result<void> LoggerBridgeCore::Write(const typed::Entry& entry, std::span<const Field> fields) {
  log::Fields data;
  for (const Field& f : with_) data.insert_or_assign(f.key, ToValue(f));
  for (const Field& f : fields) data.insert_or_assign(f.key, ToValue(f));
  log::Entry e = base_.WithFields(data).WithTime(entry.time);
  if (entry.relayed) e.Record(BridgeLevel(entry.level), entry.message);
  else e.Log(BridgeLevel(entry.level), entry.message);
  return Ok();
}

std::shared_ptr<LoggerBridgeCore> NewLoggerBridgeCore(log::Entry base) {
  return std::make_shared<LoggerBridgeCore>(std::move(base));
}

void SetLevel(log::Level level) {
  bridge_level.store(static_cast<int8_t>(TypedLevel(level)));
  log::StandardLogger().SetLevel(level);
}

void InitBridgeLogging(log::Entry entry) {
  typed::ReplaceGlobals(typed::Logger(NewLoggerBridgeCore(std::move(entry))));
}

}  // namespace kx::loghooks
