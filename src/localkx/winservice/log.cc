/*
 * Two Log implementations behind one interface. ConsoleLog formats entries into a mutex-guarded
 * buffer and writes whole lines to a descriptor, flushing on errors, a full buffer, Flush or
 * Close. EventLog hands each entry to the event log with its text made valid UTF-8.
 * RegisterEventSource installs the source only when it is not already there, and OpenEventLog
 * opens it before any log is handed out.
 */
#include "localkx/winservice/log.h"

#include <atomic>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "xsys/xwin/eventlog.h"
#include "xsys/xwin/syscall.h"

namespace kx::localkx::winservice {

namespace xwin = xsys::xwin;

namespace {

constexpr uint32_t kErrorAlreadyExists = 183;

class ConsoleLog final : public Log {
 public:
  ConsoleLog(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  void Info(uint32_t eid, std::string_view text) override { add("info", eid, text, false); }
  void Error(uint32_t eid, std::string_view text) override { add("error", eid, text, true); }
  void Flush() override {
    MutexLock l(mu_);
    flush();
  }
  void Close() override {
    MutexLock l(mu_);
    flush();
    closed_ = true;
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;

  void add(std::string_view kind, uint32_t eid, std::string_view text, bool now) {
    MutexLock l(mu_);
    // Entries after Close are dropped without touching the buffer.
    if (closed_) return;
    fmt::format_to(std::back_inserter(buf_), "{}.{}({}): ", name_, kind, eid);
    buf_.append(text);
    buf_.push_back('\n');
    // Errors are written at once; information waits until the buffer reaches kBuffer bytes or
    // Flush is called.
    if (now || buf_.size() >= kBuffer) flush();
  }

  void flush() KX_REQUIRES(mu_) {
    (void)WriteAll(fd_, buf_, "console");  // a closed console drops what it can't take
    // Cleared even after a failed write, so a broken console can't make the buffer grow.
    buf_.clear();
  }

  const std::string name_;
  const int fd_;
  Mutex mu_;
  std::string buf_ KX_GUARDED_BY(mu_);  // whole lines not yet written
  bool closed_ KX_GUARDED_BY(mu_) = false;
};

// The event log takes UTF-16 text: bytes that are not UTF-8 arrive as U+FFFD.
std::string ValidText(std::string_view s) {
  // Valid text is copied unchanged; otherwise each decoded rune is re-encoded, advancing by its
  // width w.
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = DecodeRune(s, i, &w);
    AppendRune(out, r);
    i += w;
  }
  return out;
}

class EventLog final : public Log {
 public:
  explicit EventLog(std::string source) : source_(std::move(source)) {}

  void Info(uint32_t eid, std::string_view text) override { report(xwin::EVENTLOG_INFORMATION_TYPE, eid, text); }
  void Error(uint32_t eid, std::string_view text) override { report(xwin::EVENTLOG_ERROR_TYPE, eid, text); }
  // closed_ is atomic because EventLog has no mutex; Flush stays the base no-op since each report
  // goes out at once.
  void Close() override { closed_ = true; }

 private:
  void report(uint32_t type, uint32_t eid, std::string_view text) {
    if (closed_) return;
    (void)xwin::ReportEvent(source_, type, 0, eid, ValidText(text));
  }

  const std::string source_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Log> NewConsoleLog(std::string name, int fd) { return std::make_unique<ConsoleLog>(std::move(name), fd); }

Result<void> RegisterEventSource(std::string_view source) {
  // Looked up first: a registered source needs no key to be created.
  KX_ASSIGN_OR_RETURN(bool exists, xwin::EventSourceExists(source));
  if (exists) return Ok();
  Result<void> s = xwin::InstallEventSource(
      source, xwin::EVENTLOG_ERROR_TYPE | xwin::EVENTLOG_WARNING_TYPE | xwin::EVENTLOG_INFORMATION_TYPE);
  // An install failing with kErrorAlreadyExists counts as success, so a source registered after
  // the lookup isn't an error.
  if (!s && !xwin::IsErrno(s.error(), kErrorAlreadyExists)) return s;
  return Ok();
}

Result<std::unique_ptr<Log>> OpenEventLog(std::string source) {
  // The source is opened here so that a failure is returned before any log exists.
  KX_TRY(xwin::OpenEventSource(source));
  return std::unique_ptr<Log>(std::make_unique<EventLog>(std::move(source)));
}

}  // namespace kx::localkx::winservice
