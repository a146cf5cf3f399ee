// Table entries of the tool commands, the --url rewrite, mirsker-init and the
// handler registration.
#include "kxt/extras.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "appdir/appdir.h"
#include "kxt/gateways/dm.h"
#include "kxt/kubeconfig.h"
#include "kxt/kxtui.h"
#include "kxt/mirsker.h"
#include "kxt/sessionlog.h"
#include "lib/log/logger.h"
#include "localkx/winreg/winreg.h"

namespace kx::kxt {

using flag::Flag;
using flag::Kind;

void RewriteURLInvocation(std::vector<std::string>& argv) {
  if (argv.size() < 2) return;
  if (argv[1] == "--url") {
    argv[1] = "_url_handler";
  } else if (argv[1].starts_with("--url=")) {
    std::string address = argv[1].substr(6);
    argv[1] = "_url_handler";
    argv.insert(argv.begin() + 2, std::move(address));
  }
}

// The state must load and have a current team; a null team returns errNoEnrolledTeam before any
// client is requested.
Result<std::shared_ptr<client::sdk::TeamClient>> newTeamClient(kxtui& ui) {
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  return ui.TeamClient(true);
}

Result<void> registerURLHandlerFn(const Context&, const flag::CliContext&) {
  KX_TRY(localkx::winreg::RegisterURLHandler());
  log::Info("Successfully registered URL handler.");
  return Ok();
}

// The config path is resolved before anything is written, so a bad --config-file aborts early. The
// user and host lookups are passed as functions, and output goes to stderr.
Result<void> mirskerInitFn(const Context& ctx, const flag::CliContext& c) {
  MirskerEnv env;
  env.config_dir = appdir::FromContext(ctx).Config;
  KX_ASSIGN_OR_RETURN(env.config_path, getConfigPath(c));
  env.current_user = CurrentUserName;
  env.host_name = HostName;
  return mirskerInit(ctx, env, FdWriter(STDERR_FILENO));
}

// Builds the kubernetes, log and hidden handler entries, then appends the gateway commands.
// Finally it stable-sorts the whole table by name, including entries added before this call, so
// equal names keep their insertion order.
void AddExtraCommands(std::vector<Command>& commands) {
  const Flag logStdin{"stdin", Kind::kBool, "Instead of reading session data from a file, read from stdin"};
  // The default comes from defaultKubeconfig() at each call and can be overridden through
  // KXT_KUBECONFIG.
  const Flag kubeconfigFilename{"filename", Kind::kString, "Name of the file to update (optional)", "KXT_KUBECONFIG",
                                defaultKubeconfig()};
  const Flag clusterID{"cluster-id", Kind::kString, "Specify a Kubernetes cluster by its UUID"};
  // "kubeconfig" has its own action (printing) as well as the children remove and update, which
  // both take the filename flag.
  commands.push_back(Command{
      .name = "kubernetes",
      .usage = "Connect Kubernetes tools to the team's clusters",
      .children = {
          {.name = "authenticate",
           .aliases = {"auth"},
           .usage = "Generate client authentication material (for use in kubeconfig)",
           .flags = {flag::Team, flag::Account, clusterID,
                     {"cluster-key", Kind::kString, "Specify a Kubernetes cluster by its cluster key"}},
           .action = cliAction("k8s-authenticate", k8sAuthenticateFn)},
          {.name = "kubeconfig",
           .usage = "Display a kubeconfig for your current account and team",
           .flags = {flag::Team, flag::Account},
           .children = {{.name = "remove",
                         .usage = "Remove changes related to the current team/account from your kubeconfig",
                         .flags = {flag::Team, flag::Account, kubeconfigFilename},
                         .action = cliAction("k8s-kubeconfig-update", k8sKubeconfigRemoveFn)},
                        {.name = "update",
                         .usage = "Update your kubeconfig",
                         .flags = {flag::Team, flag::Account, kubeconfigFilename},
                         .action = cliAction("k8s-kubeconfig-update", k8sKubeconfigUpdateFn)}},
           .action = cliAction("k8s-kubeconfig", k8sKubeconfigPrintFn)},
          {.name = "list-clusters",
           .usage = "List available Kubernetes clusters",
           .flags = {flag::Team, flag::Account, flag::Output, flag::Columns,
                     {"skip-kubeconfig", Kind::kBool, "Don't update kubeconfig with listed clusters"},
                     kubeconfigFilename},
           .action = cliAction("k8s-list-clusters", k8sListClustersFn)},
      }});
  // Both children take one logfile argument or, with --stdin, read stdin; export's format defaults
  // to json.
  commands.push_back(Command{
      .name = "log",
      .usage = "Verify and export gateway session logs",
      .children = {
          {.name = "verify",
           .usage = "Verify that a gateway log file has not been tampered with.",
           .usage_text = "\nVerify that a gateway log file has not been tampered with by checking a log file's "
                         "cryptographic signatures against\nthe signing keys that a gateway has registered with the "
                         "Halvex platform. Logs from an Halvex\nGateway should not be considered valid unless they "
                         "can be verified. Note that by default, the log export command\nverifies logs unless the "
                         "--insecure option is used.",
           .args_usage = "logfile",
           .flags = {logStdin},
           .action = cliAction("log-verify", logVerifyFn)},
          {.name = "export",
           .usage = "Convert gateway session logs into a specified format. Valid formats are json, asciinema & mkv",
           .usage_text =
               "\nExport session logs to a particular format. Valid formats are:\n\n\"json\" prints all captured SSH "
               "session data as a raw JSON file. Payloads are base64 encoded raw bytes.\n\"asciinema\" exports an "
               "asciinema recording for video playback.\n\"mkv\" exports an RDP recording for video playback.\n\nBy "
               "default, exporting logs also verifies the log's signature with the Halvex platform for integrity.\n"
               "This requires an authenticated client. If you wish to view logs without verifying the signature or "
               "authenticating your\nclient, you may use the --insecure option.",
           .args_usage = "logfile",
           .flags = {logStdin,
                     {"insecure", Kind::kBool,
                      "\nDo not validate log file signatures. This may print session data that may have been "
                      "corrupted by an attacker! Do not\ntrust that log files without valid signatures are accurate."},
                     {"format", Kind::kString, "Format to export logs to.", "", "json"},
                     {"output", Kind::kString,
                      "Send output to the specified file instead of stdout for json/asciinema format. Flag is "
                      "required for MKV format and value must be a directory path as there can be multiple output "
                      "video files."}},
           .action = cliAction("log-export", logExportFn)},
      }});
  // The target of RewriteURLInvocation, hidden from help listings; it accepts only --account.
  commands.push_back(Command{.name = "_url_handler",
                             .hidden = true,
                             .flags = {flag::Account},
                             .action = cliAction("_url_handler", urlHandlerFn)});
  commands.push_back(Command{.name = "register-url-handler",
                             .usage = "Register Kestrix to handle URLs",
                             .hidden = true,
                             .action = cliAction("register-url-handler", registerURLHandlerFn)});
  commands.push_back(Command{.name = "mirsker-init",
                             .usage = "Init settings common for Mirsk employees",
                             .hidden = true,
                             .action = cliAction("mirsker-init", mirskerInitFn)});
  // The gateway entries are moved in before the sort, so they are ordered along with the rest.
  for (Command& c : GatewayCommands()) commands.push_back(std::move(c));
  std::stable_sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
}

}  // namespace kx::kxt
