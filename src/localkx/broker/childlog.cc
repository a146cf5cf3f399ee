/*
 * Installs the child's logging: entries of the standard logger, entries bridged through loghooks
 * and gRPC's own messages all end up as one JSON object per line on standard error, with level,
 * time and msg next to the entry's fields. The standard logger's own output is discarded, so the
 * JSON hook is the only place its entries are written. gRPC messages are re-logged as typed
 * entries marked grpc_log.
 */
#include <unistd.h>

#include <variant>

#include <grpc/support/log.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "localkx/broker/broker.h"
#include "loghooks/bridge.h"

namespace kx::localkx::broker {
namespace {

using json = nlohmann::json;

// Any level not listed here is written as "debug".
std::string_view LevelWord(log::Level l) {
  switch (l) {
    case log::Level::kPanic: return "panic";
    case log::Level::kFatal: return "fatal";
    case log::Level::kError: return "error";
    case log::Level::kWarning: return "warn";
    case log::Level::kInfo: return "info";
    default: return "debug";
  }
}

// One JSON line per entry on standard error, written with one call so lines
// of different threads never mix.
class jsonLinesHook final : public log::Hook {
 public:
  // Subscribes to every level the logger knows, so this hook does no filtering of its own.
  std::vector<log::Level> Levels() const override {
    return {std::begin(log::kAllLevels), std::end(log::kAllLevels)};
  }
  Result<void> Fire(const log::Entry& e) override {
    json j = json::object();
    for (const auto& [k, v] : e.data()) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Integers, booleans and doubles keep their JSON type, so an int64 of 5 stays 5. Every
            // other field kind becomes a quoted string from its text form.
            if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, bool> ||
                          std::is_same_v<T, double>) {
              j[k] = x;
            } else {
              j[k] = v.Text();
            }
          },
          v.get());
    }
    // These three keys are set after the fields, so a field named level, time or msg is
    // overwritten by them.
    j["level"] = LevelWord(e.level());
    // An entry that carries no time of its own is stamped with the current wall clock.
    j["time"] = FormatRFC3339Nano(e.has_time() ? e.time() : SystemClock().Now());
    j["msg"] = e.message();
    std::string line = DumpJSON(j) + "\n";
    // The line is built before the lock is taken, so only the write itself is serialized. A failed
    // write is dropped and never reported back to the logger.
    MutexLock l(mu_);
    (void)WriteAll(STDERR_FILENO, line, "stderr");
    return Ok();
  }

 private:
  Mutex mu_;
};

// gRPC's own messages become JSON lines too, marked "grpc_log".
void grpcLog(gpr_log_func_args* args) {
  namespace typed = log::typed;
  // Error and info severities map across; any other severity becomes debug. A null message or file
  // pointer is logged as an empty string.
  typed::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? typed::Level::kError
                       : args->severity == GPR_LOG_SEVERITY_INFO ? typed::Level::kInfo
                                                                 : typed::Level::kDebug;
  typed::L().Log(level, args->message ? args->message : "",
                 {typed::Bool("grpc_log", true), typed::String("file", args->file ? args->file : ""),
                  typed::Int("line", args->line)});
}

}  // namespace

Result<void> ChildLogHooks() {
  log::Logger& l = log::StandardLogger();
  // Hooks and output are reset first, so entries reach standard error only through the JSON hook,
  // and only once.
  l.ClearHooks();
  l.SetOutput(log::DiscardOutput());
  l.AddHook(std::make_shared<jsonLinesHook>());
  loghooks::SetLevel(log::Level::kDebug);
  loghooks::InitBridgeLogging(l.NewEntry());
  // From here on, gRPC's messages go through grpcLog instead of gRPC's default writer.
  gpr_set_log_function(grpcLog);
  return Ok();
}

}  // namespace kx::localkx::broker
