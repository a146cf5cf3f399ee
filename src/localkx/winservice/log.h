// The service wrapper's log: the Application event log under source
// "Kestrix" (service mode) or lines on standard output (console mode).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/error.h"

namespace kx::localkx::winservice {

inline constexpr const char* kEventSource = "Kestrix";

// Event ids.
inline constexpr uint32_t kEidServiceExited = 1;  // error: a child run failed
inline constexpr uint32_t kEidExecutable = 2;     // error: own path not found
inline constexpr uint32_t kEidPipe = 4;           // error: a pipe could not be made
inline constexpr uint32_t kEidOutput = 5;         // information: one line of the child

// Safe from any thread; each write is one entry. Writes after Close are
// dropped, and a failed write is ignored.
class Log {
 public:
  virtual ~Log() = default;
  virtual void Info(uint32_t eid, std::string_view text) = 0;
  virtual void Error(uint32_t eid, std::string_view text) = 0;
  virtual void Close() = 0;
  // Sends out entries the log held back; writers call it when they have
  // nothing more at hand.
  virtual void Flush() {}
};

// Lines "<name>.info(<eid>): <text>" and "<name>.error(<eid>): <text>" on
// `fd`, each written whole. Information lines may wait for Flush (or a
// full buffer); errors go out at once.
std::unique_ptr<Log> NewConsoleLog(std::string name, int fd = STDOUT_FILENO);

// Registers `source` in the Application log with the EventCreate message
// file, unless it is registered already.
Result<void> RegisterEventSource(std::string_view source);

// Entries of `source` (information or error, category 0, the text as the only
// insertion string).
Result<std::unique_ptr<Log>> OpenEventLog(std::string source);

}  // namespace kx::localkx::winservice
