// The client program's command table and how each command runs: the action
// wrapper (context with the application directories and the keyring, a
// tracing span, error logging) and the exit-error handler that the agent's
// command line shares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kxt/flag/flag.h"

namespace kx::kxt::config {
struct Config;
}

namespace kx::kxt {

extern const Error ErrSingleTargetHostExpected;        // "single target host expected"
extern const Error ErrNoOutput;                        // "no output to print"
extern const Error ErrInvalidSessionLogForJSONFormat;  // session logs other than ssh as JSON
extern const Error errNoEnrolledTeam;                  // "you are not currently enrolled in any teams. ..."
extern const char* const simpleNameRegex;              // "^[\w\-_.]+$"
inline constexpr int ExitUnauthenticated = 126;
inline constexpr int ExitRedirectErr = 127;

// The payload of an error that ends the process with `code` after its text
// (nothing when the text is empty) is printed.
struct ExitCode {
  int code;
};
Error NewExitError(std::string text, int code);

// Prints `err` on standard error and gives the exit status: an exit-coded
// error its own text and code, any other error "error: <text>" and 1; none, 0.
int HandleCLIError(const Result<void>& err);

using CommandFunc = std::function<Result<void>(const Context&, const flag::CliContext&)>;
using CompleteFunc = std::function<void(const Context&, const flag::CliContext&)>;
using Action = std::function<Result<void>(const flag::CliContext&)>;
using Completion = std::function<void(const flag::CliContext&)>;

// One command entry. Hidden entries run but are not listed in help.
struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string usage_text;  // long help
  std::string args_usage;
  bool hidden = false;
  std::vector<flag::Flag> flags;
  std::vector<Command> children;
  Action action;          // none: the entry only groups its children
  Completion complete;    // optional
};

// Runs `fn` under a fresh context carrying the application directories and the
// chosen keyring, inside a span "cli.<label>". A keyring that cannot be
// provided fails before anything else; a pending access request counts as
// success.
Action cliAction(std::string label, CommandFunc fn);
Completion cliTabComplete(std::string label, CompleteFunc fn);

// kxt.conf in the configuration directory, or --config-file made absolute.
Result<std::string> getConfigPath(const flag::CliContext& c);
Result<config::Config> getConfig(const flag::CliContext& c);

// The top-level entries of the client, in help order.
std::vector<Command> Commands();

// Sends every log record at info and above to rotated files in `dir` (owner
// only), and none to standard error, which keeps what the user must read. When
// the files cannot be made, warnings and worse stay on standard error.
Result<void> LogToFiles(const std::string& dir);

// Parses `argv` (program name first) against `commands` and runs the chosen
// entry's action; returns the process exit status.
int RunApp(const std::string& name, const std::string& description, const std::vector<Command>& commands,
           const std::vector<std::string>& argv);

}  // namespace kx::kxt
