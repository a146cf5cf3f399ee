#include "kxt/cli.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "appdir/appdir.h"
#include "client/sdk/user_types.h"
#include "keyring/keyring.h"
#include "kxt/config/config.h"
#include "lib/log/logger.h"
#include "loghooks/rotatedfile.h"
#include "utils/tracing/tracing.h"
#include "xclient/app/app.h"

namespace kx::kxt {

const Error ErrSingleTargetHostExpected = Error::Sentinel("single target host expected");
const Error ErrNoOutput = Error::Sentinel("no output to print");
const Error errNoEnrolledTeam = Error::Sentinel(
    "you are not currently enrolled in any teams. Please run 'kxt enroll' to enroll in your team");
const char* const simpleNameRegex = R"(^[\w\-_.]+$)";

Error NewExitError(std::string text, int code) { return Error(std::move(text)).WithPayload(ExitCode{code}); }

int HandleCLIError(const Result<void>& err) {
  if (err) return 0;
  const Error& e = err.error();
  int code = 0;
  if (const ExitCode* ec = e.As<ExitCode>()) {
    code = ec->code;
  } else if (const keyring::SelfTestExit* st = e.As<keyring::SelfTestExit>()) {
    return st->code;  // the self test printed its outcome
  }
  std::string msg = e.Message();
  if (code != 0) {
    if (!msg.empty()) std::fprintf(stderr, "%s%s", msg.c_str(), msg.ends_with('\n') ? "" : "\n");
    return code;
  }
  if (!msg.empty()) std::fprintf(stderr, "error: %s\n", msg.c_str());
  return 1;
}

namespace {

// The pending access request that a command ends with, if any.
const client::sdk::ConditionalError* Conditional(const Error& e) { return e.As<client::sdk::ConditionalError>(); }

// Native-application detection does not exist here; nothing to launch.
void launchNativeApp() {
  auto found = xclient::app::DetectNativeApp();
  if (!found && !Is(found.error(), xclient::app::ErrNotImplemented)) {
    log::WithField("error", found.error()).Debug("failed to detect native app");
  }
}

}  // namespace

Action cliAction(std::string label, CommandFunc fn) {
  return [label = std::move(label), fn = std::move(fn)](const flag::CliContext& c) -> Result<void> {
    Context base = appdir::WithContext(Context::Background(), appdir::Current);
    KX_ASSIGN_OR_RETURN(keyring::KeyringPtr kr, keyring::ProvideKeyring());
    auto [ctx, cancel] = WithCancel(keyring::WithKeyring(base, std::move(kr)));
    launchNativeApp();
    auto span = utils::tracing::GetTracer().StartSpan(ctx, "cli." + label);
    Result<void> r = fn(span->ctx(), c);
    if (!r) {
      if (const auto* ce = Conditional(r.error())) {
        log::WithFields({{"message", ce->Err},
                         {"access_request_id", ce->AccessRequest.AccessRequestId},
                         {"status", ce->AccessRequest.Status}})
            .Info("Unmet conditional");
        span->Finish();
        cancel();
        return Ok();
      }
    }
    span->SetTag("error", !r.has_value());
    if (!r) log::WithFields({{"error", r.error()}, {"action", label}}).Error("CLI Action failed");
    span->Finish();
    cancel();
    return r;
  };
}

Result<void> LogToFiles(const std::string& dir) {
  log::Logger& l = log::StandardLogger();
  l.SetLevel(log::Level::kWarning);
  loghooks::RotatedLogFileOptions opts;
  opts.LogDir = dir;
  KX_ASSIGN_OR_RETURN(auto hook,
                      loghooks::NewRotatedFileLogHook(
                          std::vector<log::Level>(std::begin(log::kAllLevels), std::end(log::kAllLevels)), opts));
  l.AddHook(std::move(hook));
  l.SetOutput(log::DiscardOutput());
  l.SetLevel(log::Level::kInfo);
  return Ok();
}

Completion cliTabComplete(std::string label, CompleteFunc fn) {
  return [label = std::move(label), fn = std::move(fn)](const flag::CliContext& c) {
    Context ctx = Context::Background();
    auto span = utils::tracing::GetTracer().StartSpan(ctx, "cli-tab." + label);
    fn(span->ctx(), c);
  };
}

Result<std::string> getConfigPath(const flag::CliContext& c) {
  std::string given = c.String("config-file");
  if (given.empty()) return (std::filesystem::path(appdir::Current.Config) / "kxt.conf").string();
  std::error_code ec;
  auto abs = std::filesystem::absolute(given, ec);
  if (ec) return Error(ec.message()).Wrap("make " + given + " absolute");
  return abs.string();
}

Result<config::Config> getConfig(const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(std::string path, getConfigPath(c));
  return config::Load(path);
}

namespace {

// What the parser fills for one entry.
struct Bound {
  const Command* cmd = nullptr;
  CLI::App* app = nullptr;
  std::map<std::string, CLI::Option*> opts;  // by long name
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;
  std::map<std::string, std::vector<std::string>> lists;
  std::vector<std::string> args;
};

std::string OptionNames(const flag::Flag& f) {
  std::string out;
  for (const std::string& n : f.Names()) out += (out.empty() ? "" : ",") + std::string(n.size() == 1 ? "-" : "--") + n;
  return out;
}

// Help names an entry's arguments as its table gives them ("logfile") instead
// of the parser's placeholder, and an entry's usage line starts from the program.
class EntryFormatter final : public CLI::Formatter {
 public:
  std::string make_option_usage(const CLI::Option* opt) const override {
    if (opt->get_positional() && !opt->get_description().empty()) return opt->get_description();
    return CLI::Formatter::make_option_usage(opt);
  }
  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string path;
    for (const CLI::App* p = app; p != nullptr; p = p->get_parent()) path = p->get_name() + (path.empty() ? "" : " ") + path;
    return CLI::Formatter::make_usage(app, path);
  }
};

// The entry as its parent's help lists it.
CLI::App* BindName(CLI::App* parent, const Command& cmd) {
  CLI::App* app = parent->add_subcommand(cmd.name, cmd.usage);
  for (const std::string& a : cmd.aliases) app->alias(a);
  if (cmd.hidden) app->group("");
  if (!cmd.usage_text.empty()) app->footer(cmd.usage_text);
  return app;
}

void BindEntry(CLI::App* parent, const Command& cmd, std::vector<std::unique_ptr<Bound>>& all) {
  auto b = std::make_unique<Bound>();
  b->cmd = &cmd;
  CLI::App* app = BindName(parent, cmd);
  b->app = app;
  for (const flag::Flag& f : cmd.flags) {
    const std::string name = f.Long();
    CLI::Option* o = nullptr;
    switch (f.kind) {
      case flag::Kind::kString:
        b->strings[name] = f.default_value;
        o = app->add_option(OptionNames(f), b->strings[name], f.usage);
        if (!f.default_value.empty()) o->capture_default_str();
        break;
      case flag::Kind::kBool:
      case flag::Kind::kBoolDefaultTrue:
        b->bools[name] = f.kind == flag::Kind::kBoolDefaultTrue;
        o = app->add_flag(OptionNames(f), b->bools[name], f.usage);
        break;
      case flag::Kind::kStringList:
        o = app->add_option(OptionNames(f), b->lists[name], f.usage)->allow_extra_args(false);
        break;
    }
    if (!f.env.empty()) o->envname(f.env);
    if (f.required) o->required();
    if (f.hidden) o->group("");
    b->opts[name] = o;
  }
  for (const Command& child : cmd.children) BindEntry(app, child, all);
  // An entry with its own action takes arguments even beside children. Each
  // argument reaches the command as typed: a list option that allows extra
  // arguments would read "[a,b]" as two values, so this one takes any number
  // by expecting "at least" more than anyone types, and keeps what it got.
  if (cmd.children.empty() || cmd.action) {
    app->add_option("args", b->args, cmd.args_usage)
        ->group("")
        ->expected(CLI::detail::expected_max_vector_size, CLI::detail::expected_max_vector_size)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  all.push_back(std::move(b));
}

flag::CliContext ContextOf(const Bound& b) {
  flag::CliContext c(b.cmd->name, b.args);
  for (const auto& [name, o] : b.opts) {
    bool set = o->count() > 0;
    if (auto it = b.strings.find(name); it != b.strings.end()) {
      c.SetValues(name, {it->second}, set);
    } else if (auto bt = b.bools.find(name); bt != b.bools.end()) {
      c.SetValues(name, {bt->second ? "true" : "false"}, set);
    } else {
      c.SetValues(name, b.lists.at(name), set);
    }
  }
  return c;
}

}  // namespace

int RunApp(const std::string& name, const std::string& description, const std::vector<Command>& commands,
           const std::vector<std::string>& argv) {
  CLI::App app{description, name};
  app.formatter(std::make_shared<EntryFormatter>());
  app.require_subcommand(0, 1);
  std::vector<std::unique_ptr<Bound>> all;
  // Only the entry the command line names gets its flags and children bound
  // (binding every entry's options costs more than most commands run); the
  // rest are bound by name, which is all the program's help shows of them.
  // The program takes no options with values, so its first word that is not
  // an option names the entry.
  std::string named;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].starts_with("-")) {
      named = argv[i];
      break;
    }
  }
  for (const Command& cmd : commands) {
    bool chosen = cmd.name == named || std::find(cmd.aliases.begin(), cmd.aliases.end(), named) != cmd.aliases.end();
    if (chosen) {
      BindEntry(&app, cmd, all);
    } else {
      BindName(&app, cmd);
    }
  }

  // Shell completion asks with this flag last: candidates one per line.
  std::vector<std::string> args = argv;
  const bool completing = !args.empty() && args.back() == "--generate-bash-completion";
  if (completing) args.pop_back();
  std::vector<std::string> rev(args.rbegin(), args.rend());
  if (!rev.empty()) rev.pop_back();  // the program name
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    if (completing) return 0;
    if (e.get_exit_code() == 0) return app.exit(e);  // --help and the like
    // One line the user can act on, naming the help of the entry that refused.
    std::string path = name;
    for (const auto& b : all) {
      if (!b->app->parsed()) continue;
      std::string p;
      for (const CLI::App* a = b->app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent()) {
        p = a->get_name() + (p.empty() ? "" : " ") + p;
      }
      if (p.size() + name.size() + 1 > path.size()) path = name + " " + p;
    }
    std::cerr << "error: " << e.what() << " (run \"" << path << " --help\" for usage)\n";
    return 1;
  }
  // The deepest entry chosen.
  const Bound* chosen = nullptr;
  for (const auto& b : all) {
    if (b->app->parsed() && b->app->get_subcommands().empty()) chosen = b.get();
  }
  if (completing) {
    if (chosen && chosen->cmd->complete) {
      chosen->cmd->complete(ContextOf(*chosen));
      return 0;
    }
    const std::vector<Command>& list = chosen ? chosen->cmd->children : commands;
    for (const Command& c : list) {
      if (!c.hidden) std::cout << c.name << "\n";
    }
    return 0;
  }
  if (!chosen) {
    std::cout << app.help();
    return 0;
  }
  if (!chosen->cmd->action) {
    std::cout << chosen->app->help();
    return 0;
  }
  return HandleCLIError(chosen->cmd->action(ContextOf(*chosen)));
}

}  // namespace kx::kxt
