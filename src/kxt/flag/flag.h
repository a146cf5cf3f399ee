// The client's flag definitions and the parsed command line that command
// functions read, with the output, column and selector flags' parsers.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "lib/labels/selector.h"

namespace kx::kxt::flag {

enum class Kind { kString, kBool, kBoolDefaultTrue, kStringList };

struct Flag {
  std::string name;  // long name, then aliases after commas: "output, o"
  Kind kind = Kind::kString;
  std::string usage;
  std::string env;            // read when the flag is not given
  std::string default_value;  // kString only
  bool required = false;
  bool takes_file = false;  // a completion hint
  bool hidden = false;      // accepted, not listed in help
  // The long name and the aliases, trimmed.
  std::vector<std::string> Names() const;
  std::string Long() const { return Names().front(); }
};

// Shared definitions; every entry that lists one holds its own copy.
extern const Flag Team, Instance, Account, ConfigFile, TokenFile, ResourceGroup, ProjectName, Project, Selector,
    Output, Columns, FileName, SecretPath, SecretName, SecretID, SecretFolderPath, SecretFolderName, SecretFolderID,
    ParentFolderID, SecretDescription, SecretNewName, SecretFolderNewName, SecretKey, SecretValue, Force,
    LocalPortForward, RemotePortForward, RemoteCommand, PrintTrafficInternal, LogTrafficInternal,
    LogTrafficTextInternal;
// --team, --instance, --account and --config: what every team-bound entry takes.
const std::vector<Flag>& TeamFlags();
// `a` followed by `b`.
std::vector<Flag> Concat(std::vector<Flag> a, const std::vector<Flag>& b);

// One command's parsed command line. A flag the command does not declare
// reads as empty (false, no values).
class CliContext {
 public:
  CliContext() = default;
  CliContext(std::string command, std::vector<std::string> args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& Command() const { return command_; }
  const std::vector<std::string>& Args() const { return args_; }
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  std::vector<std::string> StringSlice(const std::string& name) const;
  // Given on the command line or through its environment variable.
  bool IsSet(const std::string& name) const { return set_.contains(name); }

  // Filled by the command table.
  void SetValues(const std::string& name, std::vector<std::string> values, bool set);
  void SetCommand(std::string command) { command_ = std::move(command); }
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }

 private:
  std::string command_;
  std::vector<std::string> args_;
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> set_;
};

enum class OutputFormat { OutputDefault = 0, OutputDescribe = 1, OutputJSON = 2 };

// "output": empty is the default; "default", "describe", "json" in any case.
Result<OutputFormat> ParseOutput(const CliContext& c);
// "columns" split at commas (not trimmed), later repeats dropped; empty: none.
Result<std::vector<std::string>> ParseColumns(const CliContext& c);
// "selector" in label-selector syntax; empty matches everything.
Result<labels::Selector> ParseSelector(const CliContext& c);
// ParseSelector, plus one requirement per non-empty list flag (flag name ->
// selector key); a key the selector names already is a conflict.
Result<labels::Selector> ParseSelectorWithFlags(const CliContext& c, const std::map<std::string, std::string>& flags);
std::set<std::string> SelectorToRequirementKeys(const labels::Selector& selector);
// One value: key=value; several: key in (values).
Result<labels::Requirement> RequirementFromValues(const std::vector<std::string>& values, const std::string& key);

}  // namespace kx::kxt::flag
