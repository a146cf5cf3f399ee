// The event-log hook: entries at its levels become events of one source in
// the host's Application event log, as the text line, with ids 1..1000
// cycling.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/log/logger.h"

namespace kx::loghooks {

inline constexpr uint32_t kEventError = 1;
inline constexpr uint32_t kEventWarning = 2;
inline constexpr uint32_t kEventInformation = 4;

// What the hook needs of an event log.
class EventLogWriter {
 public:
  virtual ~EventLogWriter() = default;
  // Registers `source` in the Application log (CustomSource, EventMessageFile,
  // TypesSupported). A source that exists fails with a text containing
  // "registry key already exists".
  virtual Result<void> RegisterSource(std::string_view source, uint32_t types_supported) = 0;
  // Opens the source for reporting.
  virtual Result<void> OpenSource(std::string_view source) = 0;
  virtual Result<void> Report(std::string_view source, uint32_t type, uint16_t category, uint32_t id,
                        std::string_view text) = 0;
};

// The event log of the host the process runs on.
std::shared_ptr<EventLogWriter> HostEventLog();

class EventLogHook final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return ActiveLevels; }
  // Reports the entry's text line (error, warning or information by level);
  // the report's error is returned.
  Result<void> Fire(const log::Entry& entry) override;

  std::string Src;
  std::vector<log::Level> ActiveLevels;

 private:
  friend Result<std::shared_ptr<EventLogHook>> NewEventLogHook(std::vector<log::Level>, std::string,
                                                               std::shared_ptr<EventLogWriter>);
  std::shared_ptr<EventLogWriter> Log;
  std::mutex mtx;    // serializes Fire
  uint32_t eid = 0;  // guarded by mtx; the last id used
};

// Registers (unless already registered) and opens `source`.
Result<std::shared_ptr<EventLogHook>> NewEventLogHook(std::vector<log::Level> levels, std::string source,
                                                      std::shared_ptr<EventLogWriter> writer = HostEventLog());

}  // namespace kx::loghooks
