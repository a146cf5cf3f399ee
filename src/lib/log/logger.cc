/*
 * Formats log entries as space-separated key=value lines and writes them, after passing each entry
 * to the hooks registered for its level. An Entry holds its fields, an optional fixed time and its
 * logger. Write fills in the level, message and time, runs the hooks without holding the lock,
 * then formats the line and writes it under the lock. Afterwards a fatal entry calls the exit
 * function and a panic entry aborts, except when written through Record.
 */
#include "lib/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "lib/log/text.h"

namespace kx::log {

namespace {
// Set while this thread runs hooks; an entry logged from a hook skips the
// hooks, which may hold locks of their own.
thread_local int hook_depth = 0;

// Returns true when any character falls outside letters, digits and - . _ / @ ^ +. An empty string
// needs no quoting and prints as a bare "key=".
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendKV(std::string& b, std::string_view key, const std::string& val) {
  // The space goes only between pairs, so a line never starts with one.
  if (!b.empty()) b += ' ';
  b += key;
  b += '=';
  if (NeedsQuoting(val)) {
    b += kx::Quote(val);
  } else {
    b += val;
  }
}
}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view s) {
  std::string l(s);
  // Case is folded first, so "WARN" and "Info" both parse, and "warn" is accepted as another name
  // for warning.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "warn") return Level::kWarning;
  for (Level lv : kAllLevels) {
    if (LevelName(lv) == l) return lv;
  }
  return kx::Error(fmt::format("not a valid log level: {}", kx::Quote(s)));
}

std::string Value::Text() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return kx::FormatDuration(d); }
    std::string operator()(SystemTime t) const { return internal::FormatLocalRFC3339(t, true); }
    std::string operator()(const kx::Error& e) const { return e.Message(); }
  };
  return std::visit(V{}, v_);
}

Entry Entry::WithField(std::string key, Value value) const {
  Entry e = *this;
  // insert_or_assign lets a repeated key replace the earlier value; the copy leaves the receiving
  // entry unchanged.
  e.data_.insert_or_assign(std::move(key), std::move(value));
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) e.data_.insert_or_assign(k, v);
  return e;
}

Entry Entry::WithError(const kx::Error& err) const { return WithField("error", err); }

Entry Entry::WithTime(SystemTime t) const {
  Entry e = *this;
  e.time_ = t;
  e.has_time_ = true;
  return e;
}

bool Entry::Enabled(Level l) const { return logger_->IsLevelEnabled(l); }

void Entry::Log(Level level, std::string_view msg) const {
  // A disabled level returns here, before any copying, hooks or formatting.
  if (!logger_->IsLevelEnabled(level)) return;
  logger_->Write(*this, level, msg);
}

// Writes just as Log does but with may_exit false, so fatal and panic entries are written without
// exiting or aborting.
void Entry::Record(Level level, std::string_view msg) const {
  if (!logger_->IsLevelEnabled(level)) return;
  logger_->Write(*this, level, msg, /*may_exit=*/false);
}

std::string FormatText(const Entry& entry) {
  std::string b;
  AppendKV(b, "time", internal::FormatLocalRFC3339(entry.time()));
  AppendKV(b, "level", std::string(LevelName(entry.level())));
  if (!entry.message().empty()) AppendKV(b, "msg", entry.message());
  // Fields named like the fixed keys move to "fields.<name>" and sort there.
  Fields data;
  for (const auto& [k, v] : entry.data()) {
    // E.g. a field "msg=x" is printed as fields.msg=x, so it can neither replace nor duplicate the
    // real message key.
    if (k == "time" || k == "msg" || k == "level") {
      data.insert_or_assign("fields." + k, v);
    } else {
      data.insert_or_assign(k, v);
    }
  }
  for (const auto& [k, v] : data) AppendKV(b, k, v.Text());
  b += '\n';
  return b;
}

Output StderrOutput() {
  return [](std::string_view line) {
    size_t off = 0;
    while (off < line.size()) {
      // write may take only part of the line, so the loop resumes at the offset. An error or a
      // zero-byte write drops the rest.
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
}

Output DiscardOutput() {
  return [](std::string_view) {};
}

Logger::Logger()
    : level_(static_cast<uint32_t>(Level::kInfo)),
      out_(StderrOutput()),
      clock_(&SystemClock()),
      exit_([](int code) {
        // _Exit skips atexit handlers and destructors, so stdio buffers are flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(code);
      }) {}

void Logger::SetOutput(Output out) {
  std::lock_guard l(mu_);
  out_ = std::move(out);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard l(mu_);
  for (Level lv : hook->Levels()) hooks_[lv].push_back(hook);
}

void Logger::ClearHooks() {
  std::lock_guard l(mu_);
  hooks_.clear();
}

// A null pointer restores the system clock, so clock_ never holds null and Write can call Now()
// unchecked.
void Logger::SetClock(Clock* clock) { clock_.store(clock ? clock : &SystemClock()); }

void Logger::SetExitFunc(std::function<void(int)> fn) {
  std::lock_guard l(mu_);
  exit_ = std::move(fn);
}

void Logger::Write(const Entry& base, Level level, std::string_view msg, bool may_exit) {
  Entry e = base;
  e.level_ = level;
  e.message_ = std::string(msg);
  // A time set by WithTime is kept. Otherwise the clock is read once here, before the hooks, so
  // the hooks and the output line see the same time.
  if (!e.has_time_) e.time_ = clock_.load()->Now();
  std::string line;
  std::function<void(int)> exit_fn;
  if (hook_depth > 0) {
    // Logged from inside a hook: no second hook run, no lock we already hold.
    line = FormatText(e);
    StderrOutput()(line);
  } else {
    std::vector<std::shared_ptr<Hook>> hooks;
    {
      std::lock_guard l(mu_);
      // The hook list is copied under the lock, so an AddHook or ClearHooks on another thread does
      // not change it while the hooks run.
      if (auto it = hooks_.find(level); it != hooks_.end()) hooks = it->second;
    }
    // Hooks run without the logger's lock: one may block (the event log waits
    // for the host's lock), and other threads' entries must not wait behind
    // it. Each hook guards its own state.
    ++hook_depth;
    for (const auto& h : hooks) {
      Result<void> s = h->Fire(e);
      // A failing hook must not cost the later hooks their entry.
      if (!s) std::fprintf(stderr, "Failed to fire hook: %s\n", s.error().Message().c_str());
    }
    --hook_depth;
    line = FormatText(e);
    std::lock_guard l(mu_);
    out_(line);
    // The exit function is copied under the lock and called after the lock is released, so an exit
    // handler that logs does not wait on mu_.
    exit_fn = exit_;
  }
  if (!may_exit) return;
  if (level == Level::kFatal) {
    if (exit_fn) exit_fn(1);
  } else if (level == Level::kPanic) {
    // A panic flushes stdio and aborts whatever exit function is set.
    std::fflush(nullptr);
    std::abort();
  }
}

Logger& StandardLogger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

}  // namespace kx::log
