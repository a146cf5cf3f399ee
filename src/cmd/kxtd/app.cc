/*
 * Parses the agent program's command line and runs whichever action it picks: the agent itself,
 * the support collector, device diagnostics or control of its own service, or the broker when
 * started with the single argument _broker. Subcommand callbacks only store an `action`. Parsing
 * finishes first, then that one action runs, and HandleCLIError turns its result into the exit
 * code. ReadConfig builds the options from defaults, an optional file and the --debug flag. runc
 * hands the agent a closure over the parsed options, so each re-read repeats the same ReadConfig.
 */
#include "cmd/kxtd/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "base/interval.h"
#include "base/json.h"
#include "base/text.h"
#include "kxt/cli.h"
#include "lib/log/logger.h"
#include "lib/log/typed.h"
#include "localkx/broker/broker.h"
#include "localkx/winservice/winservice.h"
#include "loghooks/bridge.h"
#include "loghooks/proxyenv.h"
#include "loghooks/setup.h"
#include "svc/schemas.h"
#include "utils/utils.h"
#include "version/version.h"

namespace kx::cmd::kxtd {

namespace config = kx::kxtd::config;
using kx::kxtd::kxtd;

namespace {

// An action that already printed its failure ends with this: exit code 1,
// nothing more printed.
Error Reported() { return kxt::NewExitError("", 1); }

// Runs `fn` under a fresh context that carries the application directories.
Result<void> cliAction(const std::string& op, const std::function<Result<void>(const Context&)>& fn) {
  auto [ctx, cancel] = WithCancel(appdir::WithContext(Context::Background(), appdir::Current));
  Result<void> s = fn(ctx);
  // The failure is logged with the action's name and still returned, so the caller decides the
  // exit code.
  if (!s) log::WithFields({{"error", s.error()}, {"action", op}}).Error("CLI Action failed");
  // Cancelling after `fn` returns releases the context once the action is done.
  cancel();
  return s;
}

// Reads the configuration from the global options first; collect passes keep=true, submit=false
// and submit passes the reverse.
Result<void> supportRun(const Context& ctx, const CliContext& c, bool keep, bool submit) {
  KX_ASSIGN_OR_RETURN(config::Options opts, ReadConfig(c));
  return kx::kxtd::SupportRun(ctx, opts, keep, submit);
}

// Each step runs only if the one before succeeded, and any error is carried into `js`, so a single
// print site reports whichever step failed.
Result<void> printDeviceInfo(const Context& ctx, const config::Options& options) {
  auto dev = kx::kxtd::NewDeviceRecord(options, nullptr);
  Result<void> s = dev ? (*dev)->Gather(ctx) : Result<void>(dev.error());
  Result<std::string> js = s ? (*dev)->JSON() : Result<std::string>(s.error());
  if (js) {
    // The JSON is parsed again only to pretty-print it with an indent of 2; text that does not
    // parse becomes an error.
    auto j = ParseJSONOrDiscarded(*js);
    if (j.is_discarded()) {
      js = Error("invalid character in the device record's JSON");
    } else {
      std::cout << DumpJSON(j, 2) << "\n" << std::flush;
      return Ok();
    }
  }
  // The failure goes to standard output, and Reported() then gives exit code 1 without printing a
  // second message.
  std::fprintf(stdout, "error: %s\n", js.error().Message().c_str());
  std::fflush(stdout);
  return Reported();
}

}  // namespace

// Defaults are set before reading, so keys missing from the file keep them.
Result<config::Options> ReadConfig(const CliContext& c) {
  auto reader = std::make_shared<config::Reader>();
  config::SetConfigDefaults(*reader);
  // Only an explicit --conf names the file; otherwise the reader's own lookup is used.
  if (!c.conf.empty()) reader->SetConfigFile(c.conf);
  // A read failure is fatal only for a file named with --conf; without one, the agent warns and
  // runs on defaults.
  if (Result<void> s = reader->ReadInConfig(); !s) {
    if (!c.conf.empty()) {
      log::WithFields({{"err", s.error()}, {"filename", c.conf}}).Error("Failed to load configuration file");
      return s.error();
    }
    log::WithFields({{"err", s.error()}, {"path", reader->ConfigFileUsed()}})
        .Warn("Failed to load configuration file, continuing with defaults");
  }
  // --debug is applied after the file is read, so it wins over the file's LogLevel.
  if (c.debug) reader->Set("LogLevel", "debug");
  config::Options opts = config::NewOptionsFromConfig(reader);
  KX_TRY(opts.Validate());
  return opts;
}

// Reads the claims from the token file named in the agent's options and prints the team, server ID
// and local expiry time.
Result<void> printDeviceToken(const kxtd& agent) {
  KX_ASSIGN_OR_RETURN(utils::DeviceTokenClaims claims, utils::ParseDeviceTokenFile(agent.Opts().TokenFile));
  std::printf("Kestrix Team: %s\n", claims.TeamName.c_str());
  std::printf("   Server ID: %s\n", claims.ServerID.c_str());
  std::printf("  Expiration: %s\n", kx::kxtd::FormatLocalTime(claims.Expires).c_str());
  std::fflush(stdout);
  return Ok();
}

Result<void> runc(const CliContext& c) {
  loghooks::SetLevel(log::Level::kDebug);
  KX_ASSIGN_OR_RETURN(bool interactive, localkx::winservice::IsInteractive());
  KX_TRY(loghooks::OsLoggingHook(Context::Background(), interactive, "kxtd"));
  KX_ASSIGN_OR_RETURN(config::Options opts, ReadConfig(c));
  // Device info is printed and the program exits before the configured log level is checked.
  if (c.debug_device_info) return printDeviceInfo(Context::Background(), opts);
  auto level = log::ParseLevel(opts.LogLevel);
  // An unparsable LogLevel stops startup with this message.
  if (!level) return Error("invalid LogLevel, use one of WARN, INFO, or DEBUG");
  loghooks::SetLevel(*level);

  // Re-reads between passes see what this start saw of the command line.
  auto agent = std::make_unique<kxtd>([c] { return ReadConfig(c); }, opts);
  // Checked only after the agent exists, because the token file path is read from the agent's
  // options.
  if (c.debug_device_token) return printDeviceToken(*agent);

  // The start record carries the version and pid, plus whatever proxy environment fields
  // WithProxyEnv adds.
  log::Fields f{{"version", version::Version()}, {"pid", static_cast<int64_t>(::getpid())}};
  loghooks::WithProxyEnv(f);
  log::WithFields(f).Info("kxtd: Starting");
  opts.Log();
  return runService(*agent, kServiceName);
}

int RunApp(const std::vector<std::string>& args) {
  CLI::App app{"Kestrix daemon", "kxtd"};
  app.set_version_flag("-v,--version", "kxtd version " + version::Version());
  CliContext global;
  std::vector<std::string> positional;
  app.add_option("--conf", global.conf, "Path to configuration file");
  app.add_flag("--debug-device-info", global.debug_device_info, "Print device information as JSON and exit.");
  app.add_flag("--debug-device-token", global.debug_device_token,
               "Print debug information about the agent's auth token then exit.");
  app.add_flag("--debug", global.debug, "Run at DEBUG log level, overriding the config file");
  app.add_option("args", positional)->group("");

  std::function<Result<void>()> action;
  auto* help = app.add_subcommand("help", "Shows a list of commands or help for one command")->alias("h");
  // Setting `action` here rather than printing defers output until parsing has fully succeeded.
  help->callback([&] { action = [&] { std::cout << app.help(); return Ok(); }; });

  auto* support = app.add_subcommand("support", "Collect local system information for Ruvo support");
  // A parent with no chosen child prints its own help; the emptiness check keeps a child's action
  // whatever order the callbacks run in.
  support->callback([&, support] {
    if (support->get_subcommands().empty()) action = [&, support] { std::cout << support->help(); return Ok(); };
  });
  support->add_subcommand("submit", "Submit diagnostic data to Ruvo Support")->callback([&] {
    action = [&] {
      return cliAction("support-submit", [&](const Context& ctx) { return supportRun(ctx, global, false, true); });
    };
  });
  support->add_subcommand("collect", "Collect diagnostic data into a zip file for the Ruvo Support")->callback([&] {
    action = [&] {
      return cliAction("support-collect", [&](const Context& ctx) { return supportRun(ctx, global, true, false); });
    };
  });

  auto* sc = app.add_subcommand("sc", "Control Window Service");
  sc->callback([&, sc] {
    if (sc->get_subcommands().empty()) action = [&, sc] { std::cout << sc->help(); return Ok(); };
  });
  // The debug run gets an empty CliContext, so global options given alongside `sc` have no effect.
  sc->add_subcommand("debug")->callback([&] { action = [] { return runc(CliContext{}); }; });
  sc->add_subcommand("install")->callback([&] { action = [] { return installService(kServiceName, kServiceDisplayName); }; });
  sc->add_subcommand("remove")->callback([&] { action = [] { return removeService(kServiceName); }; });
  sc->add_subcommand("start")->callback([&] { action = [] { return startService(kServiceName); }; });
  sc->add_subcommand("stop")->callback([&] {
    // Sends the stop control and waits until the service reports the stopped state.
    action = [] { return controlService(kServiceName, xsys::xwin::SERVICE_CONTROL_STOP, xsys::xwin::SERVICE_STOPPED); };
  });
  sc->add_subcommand("status")->callback([&] { action = [] { return statusService(kServiceName); }; });

  // CLI11's vector overload of parse expects the arguments in reverse order, so the program name
  // ends up last and pop_back drops it.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  if (!rev.empty()) rev.pop_back();  // the program name
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text; help and version give 0, and any other code
    // is folded to 1.
    return app.exit(e) == 0 ? 0 : 1;
  }
  // With no subcommand chosen, the default action runs the agent with the global options,
  // rejecting leftover positional arguments, for example "expected 0 args, got: ..." followed by
  // the rejected words.
  if (!action) {
    action = [&]() -> Result<void> {
      if (!positional.empty()) return Errorf("expected 0 args, got: {}", StringListLiteral(positional));
      return runc(global);
    };
  }
  // HandleCLIError turns the action's result into the exit code.
  return kxt::HandleCLIError(action());
}

int Main(int argc, char** argv) {
  // The application directories are set before any command or the broker reads them.
  appdir::Current = appdir::New("Kestrix");
  // End-to-end tests shorten the program's own intervals; never set in production.
  if (Result<void> s = SetIntervalScaleFromEnv("KXTD_DEBUG_INTERVAL_SCALE"); !s) {
    std::fprintf(stderr, "error: %s\n", s.error().Message().c_str());
    return 1;
  }
  // The broker mode is taken only when _broker is the sole argument, and it runs before schema
  // registration and CLI parsing. Its lifeline ends when standard input closes.
  if (argc == 2 && std::string_view(argv[1]) == "_broker") {
    localkx::broker::RunDeps deps;
    deps.lifeline = [](const Context& ctx) { return WaitForClose(ctx, STDIN_FILENO); };
    Result<void> r = localkx::broker::Run(std::move(deps));
    if (!r) {
      // A broker error is both logged and printed to stderr before exiting with 1.
      log::typed::L().Error("Broker: error", {log::typed::Err(r.error())});
      std::fprintf(stderr, "error: %s\n", r.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  // Schemas are registered before any command runs; a failure exits with 1.
  if (Result<void> s = svc::RegisterSchemas(); !s) {
    std::fprintf(stderr, "error: %s\n", s.error().Message().c_str());
    return 1;
  }
  return RunApp(std::vector<std::string>(argv, argv + argc));
}

}  // namespace kx::cmd::kxtd
