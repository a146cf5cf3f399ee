/*
 * Implements the simulated Application event log. Sources are registered as keys under the
 * Application registry key, and events are appended as tab-separated lines to a file under the
 * host root. Report escapes source and text so that each record stays on one line with exactly
 * four separating tabs. Read splits on those four tabs and undoes the escaping. The file work runs
 * inside internal::Locked without the write flag, and the state it is handed is not used.
 */
#include "lib/winsim/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/errorf.h"
#include "base/oserror.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

namespace {

// Backslash is doubled, so a literal backslash followed by 'n' cannot be mistaken for an escaped
// newline. For example, a, tab, b becomes a\tb, and a\n written literally becomes a\\n.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char n = s[++i];
    // Any other escaped character stands for itself, which turns "\\\\" back into one backslash.
    out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
  }
  return out;
}

// Unknown type numbers are written as "Other", and TypeOf reads "Other" back as 0, so the original
// number is lost.
const char* TypeName(uint32_t t) {
  switch (t) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    default: return "Other";
  }
}

uint32_t TypeOf(std::string_view s) {
  if (s == "Error") return EVENTLOG_ERROR_TYPE;
  if (s == "Warning") return EVENTLOG_WARNING_TYPE;
  if (s == "Information") return EVENTLOG_INFORMATION_TYPE;
  return 0;
}

std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  // The milliseconds are the remainder after flooring to whole seconds, printed with three digits.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r gives UTC into a local tm rather than shared static storage.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

std::string EventLog::Path() const { return (host_.root() / "eventlog" / "Application.log").string(); }

// The existence check and the three value writes share one write-locked call, so no other writer
// can slip in between.
Result<void> EventLog::InstallAsEventCreate(std::string_view source, uint32_t types) {
  KX_TRY(internal::CheckFault(host_, "RegCreateKeyEx", source));
  std::string key = std::string(kEventLogApplicationKey) + "\\" + std::string(source);
  return internal::Locked(host_, true, [&](internal::State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::optional<internal::RegKeyRec> have, internal::RegFindKey(st, "HKLM", key));
    // Carries code 183 directly with its own text instead of going through SysError, so the
    // message names the key.
    if (have) return Error(key + " registry key already exists").WithPayload(WinCode{183});
    KX_TRY(internal::RegSetValue(st, "HKLM", key, "CustomSource", REG_DWORD, 1));
    KX_TRY(internal::RegSetValue(st, "HKLM", key, "EventMessageFile", REG_EXPAND_SZ,
                                 "%SystemRoot%\\System32\\EventCreate.exe"));
    return internal::RegSetValue(st, "HKLM", key, "TypesSupported", REG_DWORD, types);
  });
}

// Errors, including ERROR_FILE_NOT_FOUND for an absent key, come from Registry::DeleteKey.
Result<void> EventLog::RemoveSource(std::string_view source) {
  return Registry(host_).DeleteKey(HKEY_LOCAL_MACHINE, std::string(kEventLogApplicationKey) + "\\" + std::string(source));
}

Result<bool> EventLog::SourceExists(std::string_view source) const {
  Result<void> st = Registry(host_).OpenKey(HKEY_LOCAL_MACHINE, std::string(kEventLogApplicationKey) + "\\" + std::string(source));
  if (st) return true;
  // Only ERROR_FILE_NOT_FOUND means not registered; any other failure is passed on as an error.
  if (CodeOf(st) == ERROR_FILE_NOT_FOUND) return false;
  return st.error();
}

Result<void> EventLog::Report(std::string_view source, uint32_t type, uint32_t id, std::string_view text) {
  KX_TRY(internal::CheckFault(host_, "ReportEvent", source));
  // Source and text are escaped, but id and type are not: the id is a plain number, and the type
  // goes through TypeName.
  std::string line = fmt::format("{}\t{}\t{}\t{}\t{}\n", NowRfc3339(), TypeName(type), Escape(source), id, Escape(text));
  return internal::Locked(host_, false, [&](internal::State&) -> Result<void> {
    std::error_code ec;
    // A failure to create the directory is ignored here and surfaces as the open error below.
    std::filesystem::create_directories(host_.root() / "eventlog", ec);
    // O_APPEND and one write call per line put each record at the end of the file.
    int fd = open(Path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoError("winsim: open event log", errno);
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    // A short write is reported as a failure.
    if (n != static_cast<ssize_t>(line.size())) return Errorf("winsim: write event log");
    return Ok();
  });
}

Result<std::vector<Event>> EventLog::Read() const {
  std::vector<Event> out;
  KX_TRY(internal::Locked(host_, false, [&](internal::State&) -> Result<void> {
    // When no log file exists yet, the stream fails, the loop never runs, and an empty list is
    // returned.
    std::ifstream in(Path());
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string_view> parts;
      std::string_view rest = line;
      // Only the first four tabs split the line, so everything after them is the text. Tabs inside
      // the text were escaped by Report.
      for (int i = 0; i < 4; ++i) {
        size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) break;
        parts.push_back(rest.substr(0, tab));
        rest = rest.substr(tab + 1);
      }
      // A line with fewer than four tabs is skipped without an error.
      if (parts.size() != 4) continue;
      // strtoul yields 0 for an id field that is not a number.
      out.push_back(Event{std::string(parts[0]), TypeOf(parts[1]), Unescape(parts[2]),
                          static_cast<uint32_t>(std::strtoul(std::string(parts[3]).c_str(), nullptr, 10)),
                          Unescape(rest)});
    }
    return Ok();
  }));
  return out;
}

}  // namespace kx::winsim
