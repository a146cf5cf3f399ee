// The Application event log: event sources registered as EventCreate.exe
// registers them, and ReportEvent.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kx::xsys::xwin {

inline constexpr uint32_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint32_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint32_t EVENTLOG_INFORMATION_TYPE = 4;

// Registers `source` under the Application log (CustomSource,
// EventMessageFile, TypesSupported = `types`). A source that exists fails
// with a text containing "registry key already exists".
Result<void> InstallEventSource(std::string_view source, uint32_t types);
// Whether `source` is registered under the Application log.
Result<bool> EventSourceExists(std::string_view source);
// Deletes the source's registration; ERROR_FILE_NOT_FOUND when there is none.
Result<void> RemoveEventSource(std::string_view source);
// RegisterEventSource: a reporting handle is handed out for any name.
Result<void> OpenEventSource(std::string_view source);
Result<void> ReportEvent(std::string_view source, uint32_t type, uint16_t category, uint32_t id, std::string_view text);

}  // namespace kx::xsys::xwin
