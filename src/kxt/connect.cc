// The connection commands: ssh (the system's ssh through a generated
// ssh_config), proxycommand (the SSH bridge on standard input and output),
// ssh-config, rdp (the RDP launcher), putty and winscp.
#include "kxt/connect.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <charconv>

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "kxt/config/config.h"
#include "base/oserror.h"
#include "base/privatefile.h"
#include "base/signals.h"
#include "base/text.h"
#include "kxt/kxtui.h"
#include "lib/log/logger.h"
#include "lib/log/typed.h"
#include "localkx/extcmd/extcmd.h"
#include "localkx/proxycommand/dialer.h"
#include "localkx/proxycommand/observer.h"
#include "localkx/rdpto/launcher.h"
#include "localkx/rdpto/wiring.h"
#include "localkx/rdpto/viewer.h"
#include "localkx/sshto/wrapper.h"
#include "sshutils/conf/config.h"
#include "utils/utils.h"

namespace kx::kxt {

namespace {

// Environment variables that count proxycommand nesting across processes. ssh runs the proxy
// command, which may run ssh again, and each level inherits the count.
const char* const kDepthVar = "KXT__PROXYCOMMAND_DEPTH";
const char* const kLimitVar = "KXT__PROXYCOMMAND_LIMIT_REACHED";

// Empty values are dropped, so an unset flag is never passed on as "--name" followed by an empty
// word.
void AppendPair(std::vector<std::string>& out, const flag::CliContext& c, const char* name) {
  std::string v = c.String(name);
  if (v.empty()) return;
  out.push_back(std::string("--") + name);
  out.push_back(std::move(v));
}

}  // namespace

// These are the flags the ssh_config lines pass back to kxt: the team selection plus traffic
// printing or logging. Bastions are not included.
std::vector<std::string> flagsToFlags(const flag::CliContext& c) {
  std::vector<std::string> out;
  for (const char* name : {"config-file", "instance", "team", "account"}) AppendPair(out, c, name);
  if (c.Bool("print-traffic")) out.push_back("--print-traffic");
  AppendPair(out, c, "log-traffic");
  return out;
}

// The same team selection as flagsToFlags, but with one "--via" pair per bastion and no traffic
// flags.
std::vector<std::string> generateFlags(const flag::CliContext& c) {
  std::vector<std::string> out;
  for (const char* name : {"config-file", "instance", "team", "account"}) AppendPair(out, c, name);
  for (const std::string& via : c.StringSlice("via")) {
    out.push_back("--via");
    out.push_back(via);
  }
  return out;
}

// The value is parsed as a signed 16-bit integer with an optional leading '+'. A text like "+-5"
// fails because stripping '+' exposes a '-' the original did not start with. If the variable is
// unset the depth is 0, so the child sees 1 and nothing is logged. If it is "2", the child sees 3
// and a warning is logged.
Result<void> proxyCommandLimit() {
  int depth = 0;
  const char* v = std::getenv(kDepthVar);
  if (v && *v) {
    std::string_view text(v);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int16_t parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || digits.starts_with('-') != text.starts_with('-') || ec == std::errc::invalid_argument ||
        end != digits.data() + digits.size()) {
      return Error(fmt::format("Failed parsing env:{}: parsing {}: invalid syntax", kDepthVar, Quote(text)));
    }
    if (ec == std::errc::result_out_of_range) {
      return Error(fmt::format("Failed parsing env:{}: parsing {}: value out of range", kDepthVar, Quote(text)));
    }
    depth = parsed;
  }
  // At depth 16 the limit flag is set but the call still succeeds and passes 17 on; only 17 or
  // more is refused.
  if (depth >= 16) ::setenv(kLimitVar, "1", 1);
  if (depth <= 16) {
    ::setenv(kDepthVar, std::to_string(depth + 1).c_str(), 1);
    if (depth + 1 > 1) log::WithField("depth", depth + 1).Warn("proxycommand recursion detected");
    return Ok();
  }
  log::WithField("depth", depth).Error("Reached proxycommand recursion limit");
  return Error(fmt::format("Detected proxycommand loop: reached max depth of {}", depth));
}

// This builds one Host block. Its Match exec runs "resolve" to decide whether kxt handles the
// host, and its ProxyCommand runs kxt with the given flags. Known host keys go to a separate file
// under the data directory.
Result<std::string> proxyCommandConfigBlock(const std::string& exe, const std::vector<std::string>& matchFlags,
                                            const std::vector<std::string>& proxyFlags, const std::string& header) {
  // Joins the words with single spaces; an empty list gives "".
  auto join = [](const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
  };
  auto h = std::make_shared<sshutils::conf::Host>();
  // "--": a host name that begins with "-" stays the operand.
  h->Match = std::vector<std::string>{"exec", fmt::format("{} resolve -q {} -- %h", exe, join(matchFlags))};
  h->ProxyCommand = fmt::format("\"{}\" proxycommand {} -- %h", exe, join(proxyFlags));
  h->UserKnownHostsFile = std::vector<std::string>{appdir::Current.Data + "/proxycommand_known_hosts"};
  KX_ASSIGN_OR_RETURN(std::string block, (sshutils::conf::Config{{h}}.String()));
  return header + "\n" + block + "\n";
}

namespace {

// Traffic printed as warning-level log entries.
class LogWriter final : public Stream {
 public:
  // Reading always reports zero bytes, and the close calls do nothing. Only Write matters, and
  // each chunk becomes its own warning entry.
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  Result<void> Write(std::span<const uint8_t> data) override {
    log::Warn(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    return Ok();
  }
  using Stream::Write;
  Result<void> CloseWrite() override { return Ok(); }
  Result<void> Close() override { return Ok(); }
};

// print-traffic wins over log-traffic. With neither set, the result is a null observer, which
// callers must check.
Result<localkx::proxycommand::RequestObserverPtr> TrafficObserver(const Context& ctx, const flag::CliContext& c) {
  namespace pc = localkx::proxycommand;
  if (c.Bool("print-traffic")) {
    log::Info("log: print-traffic enabled");
    return pc::NewRequestObserver(ctx, pc::NewPrintingRequestConsumer(std::make_shared<LogWriter>()));
  }
  const std::string file = c.String("log-traffic");
  if (file.empty()) return pc::RequestObserverPtr();
  log::WithField("filename", file).Info("log: log-traffic enabled, saving to file");
  // It holds everything typed in the session: the owner's alone.
  KX_ASSIGN_OR_RETURN(UniqueFd fd, OpenPrivateFile(file, O_TRUNC));
  // The descriptor is taken out of the UniqueFd and handed to the stream, which uses it for both
  // reading and writing.
  const int raw = fd.release();
  auto out = std::make_shared<FdStream>(raw, raw, true);
  // With log-text the file gets readable text; otherwise it gets serialized records.
  if (c.Bool("log-text")) return pc::NewRequestObserver(ctx, pc::NewPrintingRequestConsumer(out));
  return pc::NewRequestObserver(ctx, pc::NewSerializingRequestConsumer(out));
}

// The --config mode prints a block and returns before the recursion check, so printing never
// counts as a nesting level.
Result<void> proxyCommandFn(const Context& ctx, const flag::CliContext& c) {
  if (c.Bool("config")) {
    KX_ASSIGN_OR_RETURN(std::string exe, localkx::sshto::ExecutablePath());
    const std::vector<std::string> flags = flagsToFlags(c);
    KX_ASSIGN_OR_RETURN(std::string block,
                        proxyCommandConfigBlock(exe, flags, flags,
                                                "# To use Ruvo proxycommand, add this configuration block to your "
                                                "$HOME/.ssh/config"));
    std::fputs(block.c_str(), stdout);
    return Ok();
  }
  if (c.Args().size() != 1) return ErrSingleTargetHostExpected;
  KX_TRY(proxyCommandLimit());
  KX_ASSIGN_OR_RETURN(config::Config conf, getConfig(c));
  kxtui ui(c, ctx);
  // With service auth no enrolled team is needed, and team stays null in the bridge config.
  ui.ServiceAuth = conf.ServiceAuth.Enable.ValueBool();
  localkx::state::TeamPtr team;
  if (!ui.ServiceAuth) {
    KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
    KX_ASSIGN_OR_RETURN(team, st->Current());
    if (!team) return errNoEnrolledTeam;
  }
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
  // ssh hangs up its proxy command as it exits: a hangup or termination ends
  // the session in order, so the traffic log keeps its last records. Writes to
  // the ssh that went away fail instead of ending the process.
  KX_ASSIGN_OR_RETURN(auto hangup, SignalWatch::Start(ctx, {SIGHUP, SIGTERM}));
  KX_ASSIGN_OR_RETURN(auto observer, TrafficObserver(ctx, c));
  utils::IgnoreOSSignals({SIGINT, SIGPIPE});
  localkx::proxycommand::Config cfg;
  cfg.L = log::typed::L();
  cfg.Target = c.Args()[0];
  cfg.Bastions = c.StringSlice("via");
  // The team client must also implement the proxy-command view, or the bridge cannot be built.
  cfg.Client = std::dynamic_pointer_cast<client::sdk::ProxyCommandClient>(tc);
  if (!cfg.Client) return Error("proxycommand: the team client has no proxy-command view");
  cfg.Conf = conf;
  cfg.TeamState = team;
  cfg.Observer = observer;
  cfg.ProxyMode = false;
  cfg.AllowClientTrustForwarding = true;
  // The bridge runs under the signal watcher's context, so SIGHUP or SIGTERM cancels it.
  KX_ASSIGN_OR_RETURN(auto bridge, localkx::proxycommand::New2(hangup->ctx(), std::move(cfg)));
  auto stdio = std::make_shared<FdStream>(STDIN_FILENO, STDOUT_FILENO, false);
  Result<void> served = bridge->ListenAndServe(stdio, stdio);
  // Dropping the bridge first makes sure no task still reports to the observer when it closes.
  bridge.reset();
  // Every bridge task has ended: the log gets what they reported, then closes.
  if (observer) observer->CloseAndWait();
  // An ending caused by a signal counts as success, whatever ListenAndServe returned.
  if (int sig = hangup->Received()) {
    log::WithField("signal", sig).Info("proxycommand: session ended by signal");
    return Ok();
  }
  return served;
}

// The Match line gets the team flags only, while the ProxyCommand line also gets every --via, so
// bastions apply only when connecting.
Result<void> sshCfgFn(const Context&, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(std::string exe, localkx::sshto::ExecutablePath());
  KX_ASSIGN_OR_RETURN(std::string block,
                      proxyCommandConfigBlock(exe, flagsToFlags(c), generateFlags(c),
                                              "# To use Kestrix proxycommand, add this configuration block to your "
                                              "$HOME/.ssh/config"));
  std::fputs(block.c_str(), stdout);
  return Ok();
}

Result<void> sshfn(const Context& ctx, const flag::CliContext& c) {
  if (c.Args().size() != 1) return ErrSingleTargetHostExpected;
  KX_ASSIGN_OR_RETURN(config::Config conf, getConfig(c));
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  const bool serviceAuth = conf.ServiceAuth.Enable.ValueBool();
  // With service auth the state is saved and any save error is ignored. Otherwise an enrolled team
  // is required.
  if (serviceAuth) {
    (void)st->Save();
  } else {
    KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, st->Current());
    if (!team) return errNoEnrolledTeam;
  }
  const std::string target = c.Args()[0];
  const std::vector<std::string> bastions = c.StringSlice("via");
  std::string via;
  for (const auto& b : bastions) via += (via.empty() ? "" : ",") + b;
  log::WithFields({{"target", target}, {"bastions", via}, {"serviceAuth", serviceAuth ? "true" : "false"}})
      .Debug("v2 SSH Client Enabled");
  // SIGINT no longer ends kxt itself while the wrapped ssh runs.
  utils::IgnoreOSSignals({SIGINT});
  localkx::sshto::SSHCommandOptions opts;
  opts.RemoteCmd = c.String("command");
  opts.RemotePortForwards = c.StringSlice("remote-port-forward");
  opts.LocalPortForwards = c.StringSlice("local-port-forward");
  return localkx::sshto::SSHCommandWrapper(conf, target, bastions, flagsToFlags(c), opts, false);
}

// The team is checked before the config is read, so an unenrolled user gets that error first.
Result<void> rdpFn(const Context& ctx, const flag::CliContext& c) {
  if (c.Args().size() != 1) return ErrSingleTargetHostExpected;
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  KX_ASSIGN_OR_RETURN(config::Config conf, getConfig(c));
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(false));
  auto view = std::dynamic_pointer_cast<client::sdk::ProxyCommandClient>(tc);
  if (!view) return Error("rdp: the team client has no connection view");
  localkx::rdpto::defaultClientLauncher launcher;
  launcher.l = log::typed::L();
  launcher.state = "ready";
  launcher.teamClient = tc;
  launcher.rdpTargetServer = c.Args()[0];
  launcher.bastions = c.StringSlice("via");
  launcher.conf = conf;
  launcher.deps = localkx::rdpto::DefaultDeps(view);
  Result<void> launched = launcher.Launch(ctx);
  if (launched) return Ok();
  // A positive exit status from the launched program becomes kxt's exit code. For example, a
  // status of 3 gives 3, while 0 or a missing status gives 1.
  int code = 1;
  if (const auto* exit = launched.error().As<localkx::rdpto::ProgramExit>(); exit && exit->status.code > 0) {
    code = exit->status.code;
  }
  log::WithField("error", launched.error()).Error("Failed to execute RDP");
  return NewExitError(launched.error().Message(), code);
}

Result<void> puttyfn(const Context& ctx, const flag::CliContext& c) {
  if (c.Args().size() != 1) return ErrSingleTargetHostExpected;
  // The config is loaded only so that a broken file fails the command; the result itself is not
  // passed on.
  KX_TRY(getConfig(c));
  return localkx::extcmd::PuTTYCommandWrapper(ctx, c.Args()[0], c.StringSlice("via"), flagsToFlags(c));
}

Result<void> winscpfn(const Context& ctx, const flag::CliContext& c) {
  if (c.Args().size() != 1) return ErrSingleTargetHostExpected;
  KX_TRY(getConfig(c));
  return localkx::extcmd::WinSCPCommandWrapper(ctx, c.Args()[0], c.StringSlice("via"), flagsToFlags(c));
}

}  // namespace

// These entries are the connection commands' table. Each names its flags and wraps its handler
// with cliAction.
std::vector<Command> ConnectionEntries() {
  using flag::Flag;
  using flag::Kind;
  const std::vector<Flag>& tiac = flag::TeamFlags();
  const auto& cat = flag::Concat;
  const Flag via{"via,bastion", Kind::kStringList, "Specify hosts to act as bastions (optional)"};
  // The traffic observer's switches: internal, so hidden.
  Flag printTraffic = flag::PrintTrafficInternal, logTraffic = flag::LogTrafficInternal,
       logText = flag::LogTrafficTextInternal;
  // Copies of the shared traffic flags, hidden here. ssh takes two of them and only proxycommand
  // also takes the log-text switch.
  printTraffic.hidden = logTraffic.hidden = logText.hidden = true;
  return {
      {.name = "proxycommand",
       .usage = "Used with openssh's ProxyCommand to enable transparent use of kxt with ssh/scp/sftp/etc",
       .flags = cat(tiac, {via, {"config", Kind::kBool, "Print configuration to be added to ~/.ssh/config and exit"},
                           printTraffic, logTraffic, logText}),
       .action = cliAction("proxycommand", proxyCommandFn)},
      {.name = "putty",
       .usage = "Connect via SSH to an instance using PuTTY",
       .flags = cat({via}, tiac),
       .action = cliAction("putty", puttyfn)},
      {.name = "rdp", .usage = "Connect to RDP", .flags = cat({via}, tiac), .action = cliAction("rdp", rdpFn)},
      {.name = "ssh",
       .usage = "Connect via SSH to an instance",
       .flags = cat(cat({via}, tiac),
                    {flag::LocalPortForward, flag::RemotePortForward, flag::RemoteCommand, printTraffic, logTraffic}),
       .action = cliAction("ssh", sshfn)},
      {.name = "ssh-config",
       .usage = "Print an OpenSSH client configuration that utilizes kxt proxycommand",
       .flags = cat(tiac, {{"via,bastion", Kind::kStringList, "Specify bastions to be used for all Kestrix SSH connections"}}),
       .action = cliAction("ssh-config", sshCfgFn)},
      {.name = "winscp",
       .usage = "Connect via SSH to an instance using WinSCP",
       .flags = cat({via}, tiac),
       .action = cliAction("winscp", winscpfn)},
  };
}

}  // namespace kx::kxt
