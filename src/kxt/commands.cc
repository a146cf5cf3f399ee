// The command table: entries in help order, with their flags and labels.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "appdir/appdir.h"
#include "base/text.h"
#include "kxt/cli.h"
#include "kxt/commands.h"
#include "kxt/entries.h"
#include "version/version.h"

namespace kx::kxt {

// Writes to stderr, not stdout. The compiler version comes from the __VERSION__ macro, the os is
// the fixed text "linux", the arch is chosen at compile time, and LOGDIR is the Logs folder plus
// "kxt".
Result<void> versionFn(const Context&, const flag::CliContext&) {
  std::string logdir = (std::filesystem::path(appdir::Current.Logs) / "kxt").string();
  std::fprintf(stderr, "Version: %s\nBuild Info:\n\tcompiler=gcc %s\n\tos=%s\n\tarch=%s\nRuntime Info:\n\tLOGDIR=%s\n",
               version::Version().c_str(), __VERSION__, "linux",
#if defined(__x86_64__)
               "x86_64",
#elif defined(__aarch64__)
               "aarch64",
#else
               "unknown",
#endif
               logdir.c_str());
  return Ok();
}

// With no argument, prints all four folders tab-indented in the map's sorted order: CONFIG, DATA,
// LOGS, RUNTIME. With an argument, only the first is used; it is trimmed and upper-cased, so "
// logs\n" becomes "LOGS" and prints that folder's path alone.
Result<void> envFn(const Context&, const flag::CliContext& c) {
  const std::map<std::string, std::string> names = {{"CONFIG", appdir::Current.Config},
                                                    {"DATA", appdir::Current.Data},
                                                    {"LOGS", appdir::Current.Logs},
                                                    {"RUNTIME", appdir::Current.Runtime}};
  if (!c.Args().empty()) {
    std::string want = c.Args()[0];
    size_t b = want.find_first_not_of(" \t\r\n"), e = want.find_last_not_of(" \t\r\n");
    // An argument of only whitespace becomes empty, matches no name, and is refused below.
    want = b == std::string::npos ? "" : want.substr(b, e - b + 1);
    for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto it = names.find(want);
    // The message quotes the trimmed, upper-cased name rather than the text as typed.
    if (it == names.end()) return NewExitError("no env variable " + Quote(want), 1);
    std::printf("%s\n", it->second.c_str());
    return Ok();
  }
  for (const auto& [name, dir] : names) std::printf("\t%s=%s\n", name.c_str(), dir.c_str());
  return Ok();
}

namespace {

using flag::Flag;
using flag::Kind;

}  // namespace

std::vector<Command> Commands() {
  const Flag unenrollYes{"yes,y", Kind::kBool, "Automatically answer Yes to any prompts"};
  const Flag unenrollAll{"all", Kind::kBool, "Remove all team enrollments from this client"};
  // Kind::kBoolDefaultTrue reads as true unless the user passes --default=false.
  const Flag enrollDefault{"default", Kind::kBoolDefaultTrue, "Set new Team as default (default: true)"};
  // One of the two "enroll" entries is offered: the browser one, or with
  // KXT_ENROLL_WITH_TOKEN set, the one taking an enrollment policy token.
  const char* with_token = std::getenv("KXT_ENROLL_WITH_TOKEN");
  // An empty KXT_ENROLL_WITH_TOKEN counts as unset, so the browser form is chosen.
  Command enroll =
      with_token && *with_token
          ? Command{.name = "enroll",
                    .usage = "Enroll this Client into a Team with an Enrollment Policy Token",
                    .flags = {enrollDefault, {"token", Kind::kString, "The secret token with which to enroll."},
                              flag::TokenFile},
                    .action = cliAction("enroll", fleetEnrollTokenFn)}
          : Command{.name = "enroll",
                    .usage = "Enroll this Client into a Team",
                    .flags = {enrollDefault,
                              {"url", Kind::kString, "URL to Kestrix instance (default: Kestrix's public SaaS)"},
                              flag::Team, flag::ConfigFile,
                              {"force", Kind::kBool, "Enroll client even if duplicate detected (default: false)"}},
                    .action = cliAction("enroll", enrollFn)};
  std::vector<Command> all = {
      enroll,
      {.name = "env",
       .usage = "Print useful information about the local client",
       .hidden = true,
       .action = cliAction("env", envFn)},
      {.name = "list-accounts",
       .usage = "WARNING: this command is deprecated, please use 'list-teams' instead.",
       .flags = {flag::ConfigFile, flag::Selector, flag::Output, flag::Columns},
       .action = cliAction("list-accounts", listAccountsFn)},
      {.name = "list-teams",
       .usage = "List the teams this client is configured to be able to use",
       .flags = {flag::ConfigFile, flag::Selector, flag::Output, flag::Columns},
       .action = cliAction("list-teams", listTeamsFn)},
      {.name = "login", .usage = "If logged out, create a new session", .flags = flag::TeamFlags(), .action = cliAction("login", loginFn)},
      {.name = "logout", .usage = "Logout from current session", .flags = flag::TeamFlags(), .action = cliAction("logout", logoutFn)},
      {.name = "unenroll",
       .usage = "Remove this enrolled client from Kestrix",
       .flags = {unenrollYes, flag::Team, flag::Instance, flag::ConfigFile, unenrollAll},
       .action = cliAction("unenroll", unenrollfn)},
      {.name = "use",
       .usage = "Set an enrolled team as the current default",
       .flags = {flag::Instance, flag::ConfigFile},
       .action = cliAction("use", useFn),
       .complete = cliTabComplete("use", TabUse)},
      {.name = "version", .usage = "Print detailed version information", .action = cliAction("version", versionFn)},
  };
  // Entries from the three groups are appended after the core list, and each group's returned
  // vector is consumed by move.
  for (auto group : {LocalEntries, SecretsEntries, ServerEntries}) {
    for (Command& e : group()) all.push_back(std::move(e));
  }
  // Sorting by name gives help its alphabetical order. Because the sort is stable, two entries
  // with the same name keep their appended order, core entries first.
  std::stable_sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return all;
}

}  // namespace kx::kxt
