#include "loghooks/eventlog.h"

#include <cstdio>

#include "xsys/xwin/eventlog.h"

namespace kx::loghooks {

namespace {

class HostEventLogWriter final : public EventLogWriter {
 public:
  Result<void> RegisterSource(std::string_view source, uint32_t types) override {
    return xsys::xwin::InstallEventSource(source, types);
  }
  Result<void> OpenSource(std::string_view source) override { return xsys::xwin::OpenEventSource(source); }
  Result<void> Report(std::string_view source, uint32_t type, uint16_t category, uint32_t id,
                std::string_view text) override {
    return xsys::xwin::ReportEvent(source, type, category, id, text);
  }
};

}  // namespace

std::shared_ptr<EventLogWriter> HostEventLog() { return std::make_shared<HostEventLogWriter>(); }

Result<std::shared_ptr<EventLogHook>> NewEventLogHook(std::vector<log::Level> levels, std::string source,
                                                      std::shared_ptr<EventLogWriter> writer) {
  uint32_t types = 0;
  for (log::Level l : levels) {
    switch (l) {
      case log::Level::kPanic:
      case log::Level::kFatal:
      case log::Level::kError: types |= kEventError; break;
      case log::Level::kWarning: types |= kEventWarning; break;
      case log::Level::kInfo:
      case log::Level::kDebug: types |= kEventInformation; break;
      case log::Level::kTrace: break;
    }
  }
  if (Result<void> s = writer->RegisterSource(source, types); !s) {
    if (s.error().Message().find("key already exists") == std::string::npos) {
      std::fprintf(stderr, "Unable to register event source %s: %s\n", source.c_str(), s.error().Message().c_str());
      return s.error();
    }
  }
  if (Result<void> s = writer->OpenSource(source); !s) {
    std::fprintf(stderr, "Unable to open event source %s: %s\n", source.c_str(), s.error().Message().c_str());
    return s.error();
  }
  auto hook = std::make_shared<EventLogHook>();
  hook->Src = std::move(source);
  hook->ActiveLevels = std::move(levels);
  hook->Log = std::move(writer);
  return hook;
}

Result<void> EventLogHook::Fire(const log::Entry& entry) {
  std::lock_guard l(mtx);
  std::string line = log::FormatText(entry);
  if (++eid > 1000) eid = 1;
  uint32_t type;
  switch (entry.level()) {
    case log::Level::kPanic:
    case log::Level::kFatal:
    case log::Level::kError: type = kEventError; break;
    case log::Level::kWarning: type = kEventWarning; break;
    case log::Level::kInfo:
    case log::Level::kDebug: type = kEventInformation; break;
    default: return Ok();
  }
  return Log->Report(Src, type, 0, eid, line);
}

}  // namespace kx::loghooks
