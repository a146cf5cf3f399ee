/*
 * Finds one event's hook files, puts them in order, and runs them one after another under a time
 * limit. New creates a HookSet. Its Scan lists each source directory for each pattern,
 * stable-sorts the paths by NumericFileLess on their base names, and stores them. Execute must
 * follow a Scan: it builds the environment once with HookEnvironment, then calls RunCommand on
 * each stored path and stops at the first error. RunCommand keeps only the end of a hook's output
 * in an OutputTail and logs it with any failure.
 */
#include "osedit/hooks/hooks.h"

#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/errorf.h"
#include "base/process.h"
#include "lib/log/logger.h"

namespace kx::osedit::hooks {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPatterns[] = {"*.ps1", "*.bat", "*.exe"};
// Matched as a bare prefix, so any agent variable whose name starts with these letters is dropped,
// not only "KXT_HOOK_" ones.
constexpr std::string_view kEnvPrefix = "KXT_HOOK";

// Finds the first run of digits that has at least one more character after it. For "10-b.ps1" the
// result is 10. Without such a run, or when the digits overflow int64_t (from_chars reports an
// error), it returns the maximum, which sorts the file after every numbered one.
int64_t FileNumber(std::string_view base) {
  static const RE2 re(R"((\d+)(.+))");
  std::string digits;
  if (!RE2::PartialMatch(base, re, &digits)) return std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::numeric_limits<int64_t>::max();
  return n;
}

// The last kOutputKept bytes of what it is given.
class OutputTail {
 public:
  // A chunk at least as long as the limit replaces the buffer with its own last kOutputKept bytes.
  // Otherwise just enough is cut from the front: 60 KiB held plus an 8 KiB chunk drops the first 4
  // KiB, leaving 64 KiB.
  void Append(std::string_view s) {
    if (s.size() >= kOutputKept) {
      buf_.assign(s.substr(s.size() - kOutputKept));
      return;
    }
    if (buf_.size() + s.size() > kOutputKept) buf_.erase(0, buf_.size() + s.size() - kOutputKept);
    buf_.append(s);
  }
  const std::string& str() const { return buf_; }

 private:
  std::string buf_;
};

class HookSet final : public Set {
 public:
  HookSet(models::Event event, std::vector<std::string> srcdirs, Duration limit)
      : event_(event), srcdirs_(std::move(srcdirs)), limit_(limit) {}

  Result<void> Scan(const Context& ctx) override {
    // Cleared first, so a failed Scan leaves no commands and a later Execute runs nothing.
    commands_.clear();
    std::vector<std::string> found;
    for (const auto& dir : srcdirs_) {
      for (const char* pattern : kPatterns) {
        // Checked before each listing, so a cancelled context stops the scan between directories.
        KX_TRY(ctx.Check());
        KX_ASSIGN_OR_RETURN(auto matches, List(dir, pattern));
        found.insert(found.end(), matches.begin(), matches.end());
      }
    }
    // NumericFileLess ties only on identical base names, such as the same file name in two source
    // directories. The stable sort keeps those in srcdirs order.
    std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
      return NumericFileLess(fs::path(a).filename().native(), fs::path(b).filename().native());
    });
    commands_ = std::move(found);
    return Ok();
  }

  Result<void> Execute(const Context& ctx, const std::map<std::string, std::string>& variables) override {
    // Returns before reading the agent's environment when there is nothing to run.
    if (commands_.empty()) return Ok();
    std::vector<std::string> env = HookEnvironment(Environ(), variables);
    auto event = models::String(event_);
    // An event with no known name is passed as its number.
    std::string event_text = event ? std::string(*event) : std::to_string(event_);
    // KX_TRY returns the first failure, so later hooks are not run.
    for (const auto& cmd : commands_) KX_TRY(RunCommand(ctx, cmd, env, event_text, limit_));
    return Ok();
  }

 private:
  // The directory's files whose names match `pattern`, sorted by name. The
  // pattern applies to names only, so the directory's own path is literal.
  static Result<std::vector<std::string>> List(const std::string& dir, const char* pattern) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A missing path, or one that is not a directory, holds no hooks rather than causing an error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    if (ec) return Errorf("list hooks in {}: {}", dir, ec.message());
    // increment(ec) puts failures into ec instead of throwing, and ec is checked after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().native();
      if (fnmatch(pattern, name.c_str(), 0) != 0) continue;
      // A directory whose name matches a pattern, such as "x.exe", is skipped.
      if (it->is_directory(ec)) continue;
      out.push_back(it->path().native());
    }
    if (ec) return Errorf("list hooks in {}: {}", dir, ec.message());
    std::sort(out.begin(), out.end());
    return out;
  }

  models::Event event_;
  std::vector<std::string> srcdirs_;
  Duration limit_;
  std::vector<std::string> commands_;
};

}  // namespace

// Compares the pair (number, name) in lexicographic order, which keeps a strict weak order.
// "2-b.ps1" runs before "10-a.ps1" because 2 < 10, even though byte order alone would put "10"
// first.
bool NumericFileLess(std::string_view a, std::string_view b) {
  int64_t na = FileNumber(a), nb = FileNumber(b);
  if (na != nb) return na < nb;
  return a < b;
}

std::vector<std::string> HookEnvironment(const std::vector<std::string>& agent_env,
                                         const std::map<std::string, std::string>& variables) {
  std::vector<std::string> env;
  env.reserve(agent_env.size() + variables.size());
  for (const auto& e : agent_env)
    if (!std::string_view(e).starts_with(kEnvPrefix)) env.push_back(e);
  // Variables follow the map's key order, after all the kept agent entries.
  for (const auto& [name, value] : variables) env.push_back(fmt::format("KXT_HOOK_{}={}", name, value));
  return env;
}

Result<void> RunCommand(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                  std::string_view event, Duration time_limit) {
  // cancel is called further down on every path, because the process work below returns into
  // result instead of leaving the function.
  auto [limited, cancel] = WithTimeout(ctx, time_limit);
  OutputTail output;
  // An immediately invoked lambda lets KX_ASSIGN_OR_RETURN bail out into result, so cancel and the
  // failure log still run.
  Result<void> result = [&]() -> Result<void> {
    ProcessOptions opts;
    opts.argv = {path};
    opts.env = env;
    opts.in = Stdio::kNull;
    opts.out = Stdio::kPipe;
    opts.err = Stdio::kStdout;
    // The hook gets its own session, so the time limit can kill its whole process group.
    opts.new_session = true;
    KX_ASSIGN_OR_RETURN(auto proc, Process::Start(limited, std::move(opts)));
    ExitStatus st = proc->WaitReading([&](std::string_view s) { output.Append(s); });
    if (st.Success()) return Ok();
    if (st.signal != 0) {
      // The caller's ctx is tested before the limited one, so a caller that ended the run is
      // reported as such rather than as the time limit.
      if (ctx.Done()) return ctx.Err()->Wrap("hook stopped");
      if (limited.Done())
        return Errorf("killed at the time limit of {}s",
                      std::chrono::duration_cast<std::chrono::duration<double>>(time_limit).count());
      return Errorf("killed by signal {}", st.signal);
    }
    // The hook ended on its own with a nonzero code.
    return Errorf("exit status {}", st.code);
  }();
  cancel();
  if (!result) {
    log::WithFields({{"command", path}, {"event", std::string(event)}, {"error", result.error()},
                     {"output", output.str()}})
        .Error("event-hooks: Error running hook");
  }
  return result;
}

Result<std::string> LocalHooksDir() {
  std::error_code ec;
  // On Linux, /proc/self/exe is a symlink to the running executable.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("locate the agent's executable: {}", ec.message());
  // An executable at "/a/b/agent" gives "/a/b/hooks".
  return (exe.parent_path() / "hooks").string();
}

std::unique_ptr<Set> New(models::Event event, std::vector<std::string> srcdirs, Duration time_limit) {
  return std::make_unique<HookSet>(event, std::move(srcdirs), time_limit);
}

}  // namespace kx::osedit::hooks
