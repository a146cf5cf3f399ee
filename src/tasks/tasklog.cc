/*
 * Keeps a process-wide level and an optional test sink, and writes each entry to standard error as
 * one `level=... msg=...` line with its fields appended in key order.
 */
#include "tasks/tasklog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace kx::tasks::tasklog {
namespace {
std::atomic<Level> g_level{Level::kInfo};
std::mutex g_mu;
Sink g_sink;  // guarded by g_mu
constexpr std::string_view kNames[] = {"error", "warning", "info", "debug"};
}  // namespace

void SetLevel(Level l) { g_level = l; }

void SetSinkForTest(Sink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

Entry Entry::WithField(const std::string& key, Duration d) const { return WithField(key, FormatDuration(d)); }

void Entry::Log(Level level, std::string_view msg) const {
  {
    std::lock_guard lock(g_mu);
    if (g_sink) {
      // While a sink is set it receives every entry, whatever the level, and nothing is written to
      // standard error.
      g_sink(level, msg, fields_);
      return;
    }
  }
  // Example: with the default kInfo (2), a kDebug (3) entry is dropped, while kWarning (1) is
  // written.
  if (int(level) > int(g_level.load())) return;
  std::string line = fmt::format("level={} msg={}", kNames[int(level)], Quote(msg));
  for (const auto& [k, v] : fields_) line += fmt::format(" {}={}", k, Quote(v));
  // The line is built without the lock, which is then held only for the write, so entries logged
  // at once from several threads do not mix within a line.
  std::lock_guard lock(g_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace kx::tasks::tasklog
