/*
 * Defines the shared flag descriptors, CliContext's value store and the parsers that turn the
 * output, columns and selector flags into typed values. CliContext keeps each flag's values as a
 * list, along with a separate set of names marked as explicitly set. String returns the last
 * value, so a repeated flag means the last one wins. Several descriptors share a name (project,
 * path, name, id, new-name) and differ only in alias or help text. ParseSelectorWithFlags starts
 * from --selector and adds one requirement per list flag, refusing a flag whose label key the
 * selector already constrains.
 */
#include "kxt/flag/flag.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kx::kxt::flag {

// The fields are the name (a comma list of aliases), kind, help text and environment variable,
// followed by optional further settings such as the default value.
const Flag Team{"team", Kind::kString, "Use specified team (optional)", "KXT_TEAM"};
const Flag Instance{"instance", Kind::kString, "Use specified instance (optional)", "KXT_INSTANCE"};
const Flag Account{"account", Kind::kString, "Use specified account (optional)", "KXT_ACCOUNT"};
const Flag ConfigFile{"config-file", Kind::kString, "Use specified configuration file (optional)"};
const Flag TokenFile{"token-file", Kind::kString, "Use the enrollment token file at the specified path (optional)",
                     "KXT_TOKEN_FILE"};
const Flag ResourceGroup{"resource-group", Kind::kString, "Use specified resource-group"};
const Flag ProjectName{"project", Kind::kStringList, "The name of a project"};
const Flag Project{"project, p", Kind::kStringList, "Filter by project name"};
const Flag Selector{"selector, l", Kind::kString, "Selector (label query) to filter on"};
const Flag Output{"output, o", Kind::kString, "Output format. One of: default|json|describe"};
const Flag Columns{"columns", Kind::kString, "Comma-delimited list of column names to display in default output"};
const Flag FileName{"filename, f", Kind::kString, "Path of file to direct output to"};
const Flag SecretPath{"path", Kind::kString, "The path to a secrets folder"};
const Flag SecretName{"name", Kind::kString, "The name of a secret"};
const Flag SecretID{"id", Kind::kString, "The UUID of the secret"};
const Flag SecretFolderPath{"path", Kind::kString, "The path to the parent folder of the secrets folder"};
const Flag SecretFolderName{"name", Kind::kString, "The name of a secret folder"};
const Flag SecretFolderID{"id", Kind::kString, "The UUID of the secret folder"};
const Flag ParentFolderID{"parent-folder-id", Kind::kString, "The UUID of the parent secret folder"};
const Flag SecretDescription{"description", Kind::kString, "An informative description"};
const Flag SecretNewName{"new-name", Kind::kString, "The new name to set for the secret"};
const Flag SecretFolderNewName{"new-name", Kind::kString, "The new name to set for the secret folder"};
const Flag SecretKey{"key", Kind::kStringList, "The key of a value within a secret"};
const Flag SecretValue{"value", Kind::kStringList, "The value associated with a given key within a secret"};
const Flag Force{"force", Kind::kBool, "Force an action to happen without interaction"};
const Flag LocalPortForward{"local-port-forward,L", Kind::kStringList,
                            "Forward a local port to a remote address (optional)"};
const Flag RemotePortForward{"remote-port-forward,R", Kind::kStringList,
                             "Forward a remote listener to a local address (optional)"};
const Flag RemoteCommand{"command", Kind::kString,
                         "If command is specified, it is executed in a terminal on the remote host instead of a "
                         "login shell (optional)"};
const Flag PrintTrafficInternal{"print-traffic", Kind::kBool, "print all traffic to stderr [Internal only]"};
const Flag LogTrafficInternal{"log-traffic", Kind::kString,
                              "logs all traffic to a file (mutually exclusive with print-traffic)", "", "", false,
                              true};
const Flag LogTrafficTextInternal{
    "log-text", Kind::kBool,
    "log-traffic will save in text format rather than serialized protobufs. Ignored if log-traffic is not set"};

// Built once, on the first call, and returned by reference for the life of the process.
const std::vector<Flag>& TeamFlags() {
  static const std::vector<Flag> flags = {Team, Instance, Account, ConfigFile};
  return flags;
}

// a is taken by value, so the caller's list is unchanged; b is appended after it and duplicates
// are kept.
std::vector<Flag> Concat(std::vector<Flag> a, const std::vector<Flag>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Splits on commas, trims spaces and drops empty parts: "project, p" gives {"project","p"} and
// "local-port-forward,L" gives {"local-port-forward","L"}. If nothing is left, as with "" or ",",
// the result is {""}, so there is always at least one name.
std::vector<std::string> Flag::Names() const {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = name.find(',', start);
    std::string part = name.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.empty()) out.push_back("");
  return out;
}

// A name that is unknown or holds an empty list reads as "".
std::string CliContext::String(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? "" : it->second.back();
}

// A missing value or one ParseBool cannot read counts as false.
bool CliContext::Bool(const std::string& name) const { return ParseBool(String(name)).value_or(false); }

std::vector<std::string> CliContext::StringSlice(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// Replaces the previous values rather than appending to them. The set mark is independent of the
// values, so a flag can hold values while being reported as unset.
void CliContext::SetValues(const std::string& name, std::vector<std::string> values, bool set) {
  values_[name] = std::move(values);
  if (set) {
    set_.insert(name);
  } else {
    set_.erase(name);
  }
}

// Matching ignores case, so "JSON" selects JSON; an empty value means the default format. The
// error keeps the user's original spelling.
Result<OutputFormat> ParseOutput(const CliContext& c) {
  std::string v = c.String("output");
  if (v.empty()) return OutputFormat::OutputDefault;
  std::string lower = v;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "default") return OutputFormat::OutputDefault;
  if (lower == "describe") return OutputFormat::OutputDescribe;
  if (lower == "json") return OutputFormat::OutputJSON;
  return Error(fmt::format("unknown output format: {}", v));
}

// Splits on commas without trimming and keeps only the first occurrence of each name: "a,b,a"
// gives {"a","b"}, while "a,,b" keeps an empty column and "a, b" keeps " b". An empty flag gives
// an empty list, and this never fails.
Result<std::vector<std::string>> ParseColumns(const CliContext& c) {
  std::string v = c.String("columns");
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::set<std::string> seen;
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    std::string col = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (seen.insert(col).second) out.push_back(col);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// An empty flag yields an empty selector. On a parse failure the parser's message is repeated
// inside the new one.
Result<labels::Selector> ParseSelector(const CliContext& c) {
  std::string v = c.String("selector");
  if (v.empty()) return labels::Selector{};
  auto sel = labels::Parse(v);
  if (!sel) return sel.error().Embed(fmt::format("the provided selector {} is not valid: {}", Quote(v), sel.error().Message()));
  return *sel;
}

std::set<std::string> SelectorToRequirementKeys(const labels::Selector& selector) {
  std::set<std::string> keys;
  for (const auto& r : selector.Requirements()) keys.insert(r.Key());
  return keys;
}

// One value gives key=value; more than one gives "key in (values)".
Result<labels::Requirement> RequirementFromValues(const std::vector<std::string>& values, const std::string& key) {
  if (values.size() == 1) return labels::NewRequirement(key, labels::Operator::kEquals, values);
  return labels::NewRequirement(key, labels::Operator::kIn, values);
}

// flags maps each flag name to the label key it constrains, and is walked in flag-name order. For
// example, with {"project":"project"} and "--project a --project b" the requirement "project in
// (a,b)" is added, but the call fails if --selector already names the key "project". Flags without
// values are skipped, and two flags mapping to the same key are not checked against each other.
Result<labels::Selector> ParseSelectorWithFlags(const CliContext& c, const std::map<std::string, std::string>& flags) {
  KX_ASSIGN_OR_RETURN(labels::Selector sel, ParseSelector(c));
  const std::set<std::string> keys = SelectorToRequirementKeys(sel);
  for (const auto& [name, key] : flags) {
    std::vector<std::string> values = c.StringSlice(name);
    if (values.empty()) continue;
    if (keys.contains(key)) return Error(fmt::format("conflicting flag '{}' and selector '{}'", name, key));
    KX_ASSIGN_OR_RETURN(labels::Requirement r, RequirementFromValues(values, key));
    sel.Add(std::move(r));
  }
  return sel;
}

}  // namespace kx::kxt::flag
