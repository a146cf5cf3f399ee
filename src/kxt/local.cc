// Commands on the local machine: the configuration file (config, config
// edit), the device record, the dashboard, shell completion and support
// bundles.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "cachedhttp/url.h"
#include "kxt/config/config.h"
#include "kxt/entries.h"
#include "kxt/interaction/interaction.h"
#include "kxt/kxtui.h"
#include "kxt/local.h"
#include "lib/shellwords/shellwords.h"
#include "localkx/device/device.h"
#include "localkx/diag/diag.h"
#include "mkdirperms/mkdirperms.h"

namespace kx::kxt {

namespace {

// "section.key" split at the first point.
bool SplitName(const std::string& name, std::string* section, std::string* key) {
  size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  *section = name.substr(0, dot);
  *key = name.substr(dot + 1);
  return true;
}

}  // namespace

Result<void> displayValue(const std::string& path, const std::string& section, const std::string& key) {
  KX_ASSIGN_OR_RETURN(config::GetResult got, config::Get(path, section, key));
  if (got.value.empty()) {
    std::printf("# %s.%s is not set by \"%s\"\n", section.c_str(), key.c_str(), path.c_str());
  } else if (got.position.IsValid()) {
    std::printf("# %s.%s set by \"%s\" @ %lld:%lld\n", section.c_str(), key.c_str(), path.c_str(),
                static_cast<long long>(got.position.line), static_cast<long long>(got.position.column));
  }
  std::printf("%s\n", got.value.c_str());
  return Ok();
}

Result<void> configFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(std::string path, getConfigPath(c));
  const auto& args = c.Args();
  std::string section, key;
  switch (args.size()) {
    case 0: {
      KX_TRY(config::Print(path, std::cout));
      std::cout.flush();
      return Ok();
    }
    case 1:
      if (!SplitName(args[0], &section, &key)) return Error("invalid config name: " + args[0]);
      return displayValue(path, section, key);
    case 2: {
      if (!SplitName(args[0], &section, &key)) return Error("invalid config name: " + args[0]);
      std::string value = args[1];
      if (c.Bool("append")) {
        KX_ASSIGN_OR_RETURN(config::GetResult cur, config::Get(path, section, key));
        nlohmann::json list = ParseJSONOrDiscarded(cur.value.empty() ? "[]" : cur.value);
        if (list.is_null()) list = nlohmann::json::array();  // an unset list reads "null"
        if (list.is_discarded() || !list.is_array()) {
          return Error(fmt::format("{}.{}: current value is not a JSON list of strings", section, key));
        }
        for (const auto& v : list) {
          if (!v.is_string()) return Error(fmt::format("{}.{}: current value is not a JSON list of strings", section, key));
        }
        list.push_back(value);
        value = DumpJSON(list);
      }
      KX_TRY(config::Set(ctx, path, section, key, value));
      return displayValue(path, section, key);
    }
    default:
      return Error("usage: kxt config [section.key] [value]");
  }
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return ErrnoError(name, errno);
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error("exec: " + Quote(name) + ": executable file not found in $PATH");
}

Result<EditorCommand> findEditorPathAndArgs() {
  const char* env = std::getenv("EDITOR");
  std::string editor = env && *env ? env : "notepad.exe";
  auto words = shellwords::Split(editor);
  if (!words) return words.error().Embed("Error parsing EDITOR string '" + editor + "': " + words.error().Message());
  if (words->empty()) return Error("Error parsing EDITOR string '" + editor + "': no program named");
  auto found = lookPath(words->front());
  if (!found) {
    return found.error().Embed("Unable to find editor on PATH " + words->front() + ": " + found.error().Message());
  }
  return EditorCommand{*found, std::vector<std::string>(words->begin() + 1, words->end())};
}

Result<void> editConfigFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(std::string path, getConfigPath(c));
  KX_ASSIGN_OR_RETURN(EditorCommand ed, findEditorPathAndArgs());
  ProcessOptions opts;
  opts.argv.push_back(ed.path);
  opts.argv.insert(opts.argv.end(), ed.args.begin(), ed.args.end());
  opts.argv.push_back(path);
  opts.in = Stdio::kInherit;
  KX_ASSIGN_OR_RETURN(auto proc, Process::Start(ctx, std::move(opts)));
  ExitStatus st = proc->Wait();
  if (st.signal != 0) return Error(fmt::format("editor: signal: {}", st.signal));
  if (st.code != 0) return Error(fmt::format("editor: exit status {}", st.code));
  return Ok();
}

void TabConfig(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  auto st = ui.State();
  if (!st) return;
  auto team = (*st)->Current();
  if (!team || !*team || !c.Args().empty()) return;
  for (const auto& t : (*st)->Teams) std::printf("%s\n", t->Name.c_str());
}

Result<void> deviceInfoFn(const Context& ctx, const flag::CliContext&) {
  auto dev = localkx::device::Current({});
  KX_TRY(dev->Gather(ctx, localkx::device::GatherMode::kClient));
  nlohmann::ordered_json j = ParseOrderedJSONOrDiscarded(dev->JSON());
  if (j.is_discarded()) return Error("device-info: the device record is not valid JSON");
  std::printf("%s\n", DumpJSON(j, 2).c_str());
  return Ok();
}

Result<void> dashFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  KX_ASSIGN_OR_RETURN(cachedhttp::URLParts u, cachedhttp::ParseURL(team->Url));
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  std::string url = u.scheme + "://" + host + (u.port.empty() ? "" : ":" + u.port) + "/t/" +
                    cachedhttp::PathSegment(team->Name) + (u.query.empty() ? "" : "?" + u.query);
  ui.OpenUrl(url, "visit the dashboard");
  return Ok();
}

const char* const kBashCompletionFile = "kxt_bash_autocomplete";
const char* const kZshCompletionFile = "kxt_zsh_autocomplete";

// Re-runs the words typed so far with the completion flag and offers the
// lines the program prints.
const char* const kBashCompletionScript = R"(# bash completion for a program built on the kxt command table.
# PROG names the program; by default this file's own name.
: "${PROG:=$(basename "${BASH_SOURCE[0]}")}"

_kxt_complete_words() {
  local cur="${COMP_WORDS[COMP_CWORD]}" candidates IFS=$'\n'
  if [[ "${COMP_WORDS[0]}" == source ]]; then
    return 0
  fi
  if [[ "$cur" == -* ]]; then
    candidates=$("${COMP_WORDS[@]:0:COMP_CWORD}" "$cur" --generate-bash-completion 2>/dev/null)
  else
    candidates=$("${COMP_WORDS[@]:0:COMP_CWORD}" --generate-bash-completion 2>/dev/null)
  fi
  COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
  return 0
}

complete -o bashdefault -o default -F _kxt_complete_words "$PROG"
)";

const char* const kZshCompletionScript = R"(#compdef kxt
# zsh completion for a program built on the kxt command table. PROG names
# the program. File names are offered when the program offers nothing.

_kxt_complete_words() {
  local -a candidates
  local typed="${words[CURRENT]}"
  if [[ "$typed" == -* ]]; then
    candidates=("${(@f)$(${words[@]:0:$((CURRENT-1))} "$typed" --generate-bash-completion 2>/dev/null)}")
  else
    candidates=("${(@f)$(${words[@]:0:$((CURRENT-1))} --generate-bash-completion 2>/dev/null)}")
  fi
  candidates=("${(@)candidates:#}")
  if (( ${#candidates} > 0 )); then
    candidates=("${(@)candidates//:/\\:}")
    _describe 'values' candidates
  else
    _files
  fi
}

compdef _kxt_complete_words "$PROG"
)";

namespace {

std::string DataDir(const Context& ctx) {
  return appdir::FromContext(ctx).Data;
}

Result<void> WriteCompletionFile(const std::string& path, const std::string& text) {
  return WriteFileInPlace(DefaultFileSystem(), path, text, 0700);
}

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Error("$HOME is not defined");
}

Result<void> Confirm(const Context& ctx, const std::string& question) {
  auto r = interaction::User().ConfirmWithWarning(ctx, question).Wait(ctx);
  if (!r) return r.error();
  if (!*r) return interaction::ErrChannelClosed;
  if ((*r)->Err) return *(*r)->Err;
  if (!(*r)->Result) return Error("User cancelled operation.");
  return Ok();
}

struct shellSetup {
  bool looksRight;
  std::string wrongShellQuestion;
  const char* file;
  const char* script;
  const char* rcName;
  bool escapeBlanks;
};

Result<void> setupAutocomplete(const Context& ctx, const shellSetup& s) {
  if (!s.looksRight) KX_TRY(Confirm(ctx, s.wrongShellQuestion));
  // On a fresh client nothing has made the data folder yet.
  KX_TRY(mkdirperms::MkdirAll(DataDir(ctx), 0700, 0755));
  const std::string file = DataDir(ctx) + "/" + s.file;
  KX_TRY(WriteCompletionFile(file, s.script));
  auto home = HomeDir();
  if (!home) {
    return Error("Couldn't determine HOME dir. Please set $HOME in your environment to continue: " +
                 home.error().Message());
  }
  const std::string rc = *home + "/" + s.rcName;
  KX_TRY(Confirm(ctx, "Append autocomplete script activation to " + Quote(rc)));
  UniqueFd fd(::open(rc.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return PathError("open", rc, errno);
  std::string shown = file;
  if (s.escapeBlanks) {
    shown.clear();
    for (char ch : file) shown += ch == ' ' ? std::string("\\ ") : std::string(1, ch);
  }
  const std::string lines = "# Next three lines automatically added by \"kxt autocomplete\"\nexport PROG=kxt\nsource " +
                            shown + "\nunset PROG\n";
  KX_TRY(WriteAll(fd.get(), lines, rc));
  if (fd.Close() != 0) return PathError("close", rc, errno);
  std::printf("Success! Restart your shell or source %s to enable autocomplete for kxt!\n", rc.c_str());
  return Ok();
}

}  // namespace

Result<void> setupBashAutocomplete(const Context& ctx, const flag::CliContext&) {
  const char* shell = std::getenv("SHELL");
  std::string sh = shell ? shell : "";
  return setupAutocomplete(ctx, {sh.find("bash") != std::string::npos,
                                 "Your shell does not appear to be bash (SHELL is " + Quote(sh) +
                                     "), are you sure you want to continue",
                                 kBashCompletionFile, kBashCompletionScript, ".bashrc", false});
}

Result<void> setupZshAutocomplete(const Context& ctx, const flag::CliContext&) {
  return setupAutocomplete(ctx, {std::getenv("FPATH") != nullptr,
                                 "Your shell does not appear to be zsh (FPATH is unset), are you sure you want to continue",
                                 kZshCompletionFile, kZshCompletionScript, ".zshrc", true});
}

Result<void> supportCollectFn(const Context& ctx, const flag::CliContext&) {
  return localkx::diag::Run(ctx, true, false, localkx::diag::DiagMode::Kxt, "", nullptr);
}

Result<void> supportSubmitFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(config::Config conf, getConfig(c));
  return localkx::diag::Run(ctx, false, true, localkx::diag::DiagMode::Kxt, conf.Network.ForwardProxy.ValueString(),
                            nullptr);
}

std::vector<Command> LocalEntries() {
  const std::vector<flag::Flag>& tiac = flag::TeamFlags();
  return {
      {.name = "autocomplete",
       .usage = "Setup shell auto-complete for kxt",
       .children = {{.name = "bash",
                     .usage = "Setup bash auto-complete for kxt",
                     .usage_text = "This will setup autocompletion for use with the bash shell",
                     .action = cliAction("bash", setupBashAutocomplete)},
                    {.name = "zsh",
                     .usage = "Setup zsh auto-complete for kxt",
                     .usage_text = "This will setup autocompletion for use with the zsh shell",
                     .action = cliAction("zsh", setupZshAutocomplete)}}},
      {.name = "config",
       .usage = "Get and set kxt configuration",
       .args_usage = "[section.key] [value]",
       .flags = {flag::ConfigFile, {"append", flag::Kind::kBool, "Add a value to an array"}},
       .children = {{.name = "edit",
                     .usage = "Edit the config file in an external editor",
                     .usage_text = "This will edit the config file using the EDITOR env var if set, defaulting to "
                                   "nano if available, or notepad on windows.",
                     .action = cliAction("edit", editConfigFn)}},
       .action = cliAction("config", configFn),
       .complete = cliTabComplete("config", TabConfig)},
      {.name = "dash", .usage = "Open your team's Dashboard", .flags = tiac, .action = cliAction("dash", dashFn)},
      {.name = "device-info", .usage = "Print device-info as JSON", .action = cliAction("device-info", deviceInfoFn)},
      {.name = "support",
       .usage = "Collect or submit diagnostic data",
       .children = {{.name = "submit",
                     .usage = "Submit diagnostic data to Ruvo Support",
                     .action = cliAction("support-submit", supportSubmitFn)},
                    {.name = "collect",
                     .usage = "Collect diagnostic data into a zip file for the Ruvo Support",
                     .action = cliAction("support-collect", supportCollectFn)}}},
  };
}

}  // namespace kx::kxt
