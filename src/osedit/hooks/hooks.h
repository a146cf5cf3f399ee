// Administrators' programs run after account changes: every "*.ps1", "*.bat"
// and "*.exe" file in an event's directory (hooks/<event>.d beside the agent's
// executable), one after another, each with the event and the account's name
// in its environment and a time limit.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "osedit/models/models.h"

namespace kx::osedit::hooks {

inline constexpr Duration kDefaultTimeLimit = std::chrono::seconds(60);
// The part of a hook's combined output kept for the log (the end of it).
inline constexpr size_t kOutputKept = 64 * 1024;

// One event's hooks. Used from one thread at a time.
class Set {
 public:
  virtual ~Set() = default;
  // Runs every hook found by the last Scan in order, stopping at the first
  // failure (logged with the hook's output), which it returns.
  virtual Result<void> Execute(const Context& ctx, const std::map<std::string, std::string>& variables) = 0;
  // Lists the hook files anew; a missing directory holds none.
  virtual Result<void> Scan(const Context& ctx) = 0;
};

std::unique_ptr<Set> New(models::Event event, std::vector<std::string> srcdirs,
                         Duration time_limit = kDefaultTimeLimit);

// "<dir of the running executable>/hooks".
Result<std::string> LocalHooksDir();

// Whether base name `a` runs before base name `b`: by the number of the first
// run of digits followed by at least one more character (none, or too large
// for 64 bits: after every numbered name), then in byte order.
bool NumericFileLess(std::string_view a, std::string_view b);

// The agent's environment without any entry beginning "KXT_HOOK", then
// "KXT_HOOK_<name>=<value>" for each variable.
std::vector<std::string> HookEnvironment(const std::vector<std::string>& agent_env,
                                         const std::map<std::string, std::string>& variables);

// Runs one hook file with no arguments, no standard input, the agent's working
// directory and standard output and error in one pipe. At the time limit, or
// when `ctx` ends, the hook's whole process group is killed; the call returns
// once the hook itself has ended (a background child left holding the pipe is
// not waited for). A failure is logged "event-hooks: Error running hook".
Result<void> RunCommand(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                  std::string_view event, Duration time_limit = kDefaultTimeLimit);

}  // namespace kx::osedit::hooks
