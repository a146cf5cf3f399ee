// The Application event log of the simulated host. Event sources are
// registered under SYSTEM\CurrentControlSet\Services\EventLog\Application;
// events are appended, one line each, to <root>/eventlog/Application.log:
// "<RFC 3339 UTC time>\t<type>\t<source>\t<id>\t<text, \n and \t escaped>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr uint32_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint32_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint32_t EVENTLOG_INFORMATION_TYPE = 4;

inline constexpr const char* kEventLogApplicationKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

struct Event {
  std::string time;  // RFC 3339, UTC
  uint32_t type = EVENTLOG_INFORMATION_TYPE;
  std::string source;
  uint32_t id = 0;
  std::string text;
};

class EventLog {
 public:
  explicit EventLog(Host host = Host::Current()) : host_(std::move(host)) {}

  // Registers `source` as EventCreate.exe does: the key <Application>\<source>
  // with CustomSource = 1, EventMessageFile = %SystemRoot%\System32\EventCreate.exe
  // (REG_EXPAND_SZ) and TypesSupported = `types`. A key left from before is an
  // error ("... registry key already exists", ERROR_ALREADY_EXISTS).
  Result<void> InstallAsEventCreate(std::string_view source, uint32_t types);
  // Deletes the source's key; ERROR_FILE_NOT_FOUND when it is not there.
  Result<void> RemoveSource(std::string_view source);
  // Whether a source is registered (its key exists).
  Result<bool> SourceExists(std::string_view source) const;
  // ReportEvent. Windows takes events of unregistered sources too.
  Result<void> Report(std::string_view source, uint32_t type, uint32_t id, std::string_view text);
  Result<std::vector<Event>> Read() const;
  std::string Path() const;

 private:
  Host host_;
};

}  // namespace kx::winsim
