/*
 * Forwards Application event log operations to winsim's event log. Registration, lookup, removal
 * and reporting pass their arguments through unchanged. Opening a source never looks the name up.
 */
#include "xsys/xwin/eventlog.h"

#include "lib/winsim/eventlog.h"

namespace kx::xsys::xwin {

// These keep the public type constants equal to winsim's, so a `type` passes through ReportEvent
// unconverted; any mismatch stops the build.
static_assert(EVENTLOG_ERROR_TYPE == winsim::EVENTLOG_ERROR_TYPE);
static_assert(EVENTLOG_WARNING_TYPE == winsim::EVENTLOG_WARNING_TYPE);
static_assert(EVENTLOG_INFORMATION_TYPE == winsim::EVENTLOG_INFORMATION_TYPE);

Result<void> InstallEventSource(std::string_view source, uint32_t types) {
  return winsim::EventLog().InstallAsEventCreate(source, types);
}

Result<bool> EventSourceExists(std::string_view source) { return winsim::EventLog().SourceExists(source); }

Result<void> RemoveEventSource(std::string_view source) { return winsim::EventLog().RemoveSource(source); }

// The name is ignored: the result is only whether the simulated host is available, so every name
// succeeds while it is.
Result<void> OpenEventSource(std::string_view) { return winsim::Host::Current().Ensure(); }

// The category argument is unnamed and dropped; only source, type, id and text reach the log.
Result<void> ReportEvent(std::string_view source, uint32_t type, uint16_t, uint32_t id, std::string_view text) {
  return winsim::EventLog().Report(source, type, id, text);
}

}  // namespace kx::xsys::xwin
