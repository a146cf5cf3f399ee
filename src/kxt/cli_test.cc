/*
 * Exercises the command-line front end through RunApp, using a small fixture table whose actions
 * all feed one recording lambda. Each test can then inspect the parsed context the action
 * received, whether a keyring was attached, and exactly what reached standard output and standard
 * error. HandleCLIError is checked on its own for how results map to exit codes and printed text.
 * The fixture points the data and config folders at the test temp directory and clears KXT_KEYRING
 * and KXT_TEAM around every test, so environment settings cannot leak between tests. Further tests
 * drive the real local entries (config, autocomplete) and the file logger.
 */
#include "kxt/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "appdir/appdir.h"
#include "base/cleanup.h"
#include "base/unique_fd.h"
#include "client/sdk/user_types.h"
#include "keyring/keyring.h"
#include "kxt/entries.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/logger.h"
#include "lib/winsim/testing.h"
#include "terminal/prompter.h"

namespace kx::kxt {
namespace {

// Each case pairs a result with its exit code and exact stderr text. Ok gives 0 and nothing. A
// plain error gets one "error: " prefix and a newline. An empty message prints nothing. A joined
// error prints its parts on separate lines under one prefix. An exit error keeps its own code and
// text, and only gains a newline when its text lacks one.
TEST(HandleCLIError, PlainAndExitCodedErrors) {
  struct Case {
    Result<void> err;
    int code;
    std::string printed;
  };
  std::vector<Case> cases;
  cases.push_back({Ok(), 0, ""});
  cases.push_back({Error("boom"), 1, "error: boom\n"});
  cases.push_back({Error(""), 1, ""});
  cases.push_back({Error::Join({Error("a"), Error("b")}), 1, "error: a\nb\n"});
  cases.push_back({NewExitError("error: gone\n", 1), 1, "error: gone\n"});
  // ExitUnauthenticated is expected to come out as exit code 126.
  cases.push_back({NewExitError("unauthenticated", ExitUnauthenticated), 126, "unauthenticated\n"});
  cases.push_back({NewExitError("", 127), 127, ""});
  for (const Case& c : cases) {
    // Capture is restarted for every case, so each comparison sees only that call's output.
    testing::internal::CaptureStderr();
    int code = HandleCLIError(c.err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_EQ(code, c.code);
  }
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that values from the surrounding environment cannot choose the team or keyring
    // for these tests.
    unsetenv("KXT_KEYRING");
    unsetenv("KXT_TEAM");
    // appdir::Current is process-wide; it is saved here and restored in TearDown so that later
    // tests see the real folders again.
    saved_ = appdir::Current;
    appdir::Current.Data = dir_;
    appdir::Current.Config = dir_;
  }
  void TearDown() override {
    appdir::Current = saved_;
    unsetenv("KXT_KEYRING");
    unsetenv("KXT_TEAM");
  }
  // Runs the table, returning the exit code; the command's context is kept.
  int Run(std::vector<std::string> argv) {
    // The program name is put in front as argv[0], as a real main would pass it.
    argv.insert(argv.begin(), "kxt");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both streams are captured around the whole run, so out_ and err_ hold only this run's output
    // and overwrite the previous run's.
    int code = RunApp("kxt", "test client", table_, argv);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return code;
  }
  winsim::ScopedHost sim_;
  std::string dir_ = testing::TempDir();
  appdir::Appdir saved_;
  // A copy of the last context any action received. It is not cleared between Run calls within a
  // test, so an empty value after several runs proves that none of them reached an action.
  std::optional<flag::CliContext> got_;
  bool keyring_seen_ = false;
  Result<void> answer_ = Ok();
  // Shared by every fixture entry. It returns answer_, so a test chooses the action's result by
  // setting answer_ before Run.
  CommandFunc record_ = [this](const Context& ctx, const flag::CliContext& c) -> Result<void> {
    got_ = c;
    keyring_seen_ = keyring::GetKeyring(ctx).has_value();
    return answer_;
  };
  // show has a required --type, a default-true bool and the team/output/project flags. secret-cmd
  // is hidden. group has a single child, leaf.
  std::vector<Command> table_ = {
      {.name = "show",
       .usage = "Show things",
       .flags = {flag::Team, flag::Output, flag::Project,
                 {.name = "default", .kind = flag::Kind::kBoolDefaultTrue, .usage = "Set default"},
                 {.name = "type", .usage = "ssh or rdp", .required = true}},
       .action = cliAction("show", record_)},
      {.name = "secret-cmd", .usage = "Not listed", .hidden = true, .action = cliAction("hidden", record_)},
      {.name = "group",
       .usage = "A group",
       .children = {{.name = "leaf", .usage = "A leaf", .action = cliAction("leaf", record_)}}},
  };
  std::string out_, err_;
};

// A hidden entry is left out of the help listing, yet it still runs when named directly.
TEST_F(CliTest, HelpListsVisibleEntriesOnly) {
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_NE(out_.find("show"), std::string::npos) << out_;
  EXPECT_NE(out_.find("group"), std::string::npos);
  EXPECT_EQ(out_.find("secret-cmd"), std::string::npos) << out_;
  EXPECT_EQ(Run({"secret-cmd"}), 0);
  EXPECT_TRUE(got_.has_value());
}

// The usage line ends with the entry's args_usage text verbatim, and no "..." placeholder appears
// anywhere.
TEST_F(CliTest, HelpNamesTheArgumentsAndTheWholeCommand) {
  table_.push_back({.name = "log",
                    .usage = "Session logs",
                    .children = {{.name = "verify",
                                  .usage = "Verify a log",
                                  .args_usage = "logfile",
                                  .action = cliAction("log-verify", record_)}}});
  table_.push_back({.name = "resolve", .args_usage = "HOSTNAME | IDENTIFIER", .action = cliAction("resolve", record_)});
  struct Case {
    std::vector<std::string> argv;
    std::string usage;
  };
  // Naming the group "log" alone, without --help, still prints its usage and exits 0.
  const Case cases[] = {
      {{"log"}, "Usage: kxt log [OPTIONS] [SUBCOMMAND]\n"},
      {{"log", "verify", "--help"}, "Usage: kxt log verify [OPTIONS] logfile\n"},
      {{"resolve", "--help"}, "Usage: kxt resolve [OPTIONS] HOSTNAME | IDENTIFIER\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.argv), 0);
    EXPECT_NE(out_.find(c.usage), std::string::npos) << out_;
    EXPECT_EQ(out_.find("..."), std::string::npos) << out_;
  }
  EXPECT_FALSE(got_.has_value());
}

// The required-flag check happens before dispatch: exit 1, and the recording action is never
// called.
TEST_F(CliTest, MissingRequiredFlagRefusedBeforeTheAction) {
  EXPECT_EQ(Run({"show"}), 1);
  EXPECT_FALSE(got_.has_value());
  EXPECT_NE(err_.find("--type is required"), std::string::npos) << err_;
}

// A parse mistake yields exactly one stderr line. Its hint names the help of the deepest command
// reached, for example "kxt group leaf --help", and stdout stays empty.
TEST_F(CliTest, CommandLineMistakeIsOneErrorLineNamingTheHelp) {
  struct Case {
    std::vector<std::string> argv;
    std::string printed;
  };
  const Case cases[] = {
      {{"--bogus"}, "error: The following argument was not expected: --bogus (run \"kxt --help\" for usage)\n"},
      {{"show"}, "error: --type is required (run \"kxt show --help\" for usage)\n"},
      {{"group", "leaf", "--nope"},
       "error: The following argument was not expected: --nope (run \"kxt group leaf --help\" for usage)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.argv), 1) << c.argv[0];
    EXPECT_EQ(err_, c.printed);
    EXPECT_EQ(out_, "");
  }
  EXPECT_FALSE(got_.has_value());
}

// KXT_TEAM supplies --team, and IsSet reports it as set. The -o and -p short forms bind output and
// project. Repeating project accumulates {"a","b"}. --default=false overrides the true default,
// and trailing words become Args in order. The second run gets a fresh context, so default is true
// again and output is unset.
TEST_F(CliTest, FlagsAliasesEnvironmentAndArguments) {
  setenv("KXT_TEAM", "from-env", 1);
  EXPECT_EQ(Run({"show", "--type", "ssh", "-o", "json", "-p", "a", "--project", "b", "--default=false", "x", "y"}), 0)
      << err_;
  ASSERT_TRUE(got_.has_value());
  // The action's context carries a keyring even though KXT_KEYRING is cleared in SetUp.
  EXPECT_TRUE(keyring_seen_);
  EXPECT_EQ(got_->Command(), "show");
  EXPECT_EQ(got_->String("team"), "from-env");
  EXPECT_TRUE(got_->IsSet("team"));
  EXPECT_EQ(got_->String("output"), "json");
  EXPECT_EQ(got_->StringSlice("project"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(got_->Bool("default"));
  EXPECT_EQ(got_->Args(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Run({"show", "--type", "ssh"}), 0);
  EXPECT_TRUE(got_->Bool("default"));
  EXPECT_FALSE(got_->IsSet("output"));
}

// Only the entry the command line names is bound in full; the others must
// still be listed and reachable through their aliases.
TEST_F(CliTest, EntryNamedByAliasOrAfterHelpFlagIsBound) {
  table_.push_back({.name = "connect",
                    .aliases = {"c"},
                    .usage = "Connect",
                    .flags = {{.name = "port", .usage = "Port"}},
                    .action = cliAction("connect", record_)});
  // The alias "c" dispatches to connect, whose flags are bound, so --port 22 and the argument
  // "host" arrive intact.
  ASSERT_EQ(Run({"c", "--port", "22", "host"}), 0) << err_;
  ASSERT_TRUE(got_.has_value());
  EXPECT_EQ(got_->Command(), "connect");
  EXPECT_EQ(got_->String("port"), "22");
  EXPECT_EQ(got_->Args(), (std::vector<std::string>{"host"}));
  // With --help before the name, help is shown for connect itself, including its --port flag.
  EXPECT_EQ(Run({"--help", "connect"}), 0);
  EXPECT_NE(out_.find("--port"), std::string::npos) << out_;
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_NE(out_.find("connect"), std::string::npos) << out_;
  EXPECT_NE(out_.find("show"), std::string::npos) << out_;
  // An unknown name followed by a flag fails with exit 1, and the message names the unknown word.
  EXPECT_EQ(Run({"nosuch", "--port", "1"}), 1);
  EXPECT_NE(err_.find("nosuch"), std::string::npos) << err_;
}

// Bracket and comma text is never split or read as a list. For example, -p "[a,b]" stays a single
// project value, and the odd arguments come back unchanged and in order.
TEST_F(CliTest, ArgumentsAndValuesPassUntouched) {
  const std::vector<std::string> odd = {"[\"a\",\"b\"]", "[stable]", "[]", "[a,b", "a,b]", "[,]", "[k]"};
  std::vector<std::string> argv = {"show", "--type", "[ssh]", "-p", "[a,b]", "-o", "[json]"};
  argv.insert(argv.end(), odd.begin(), odd.end());
  ASSERT_EQ(Run(argv), 0) << err_;
  ASSERT_TRUE(got_.has_value());
  EXPECT_EQ(got_->Args(), odd);
  EXPECT_EQ(got_->String("type"), "[ssh]");
  EXPECT_EQ(got_->String("output"), "[json]");
  EXPECT_EQ(got_->StringSlice("project"), (std::vector<std::string>{"[a,b]"}));
  // The same below a group.
  ASSERT_EQ(Run({"group", "leaf", "[x]", "[y,z]"}), 0) << err_;
  EXPECT_EQ(got_->Args(), (std::vector<std::string>{"[x]", "[y,z]"}));
}

// The configuration command as a user types it: bracketed values reach the
// file as written, and a value that isn't allowed is refused.
TEST_F(CliTest, ConfigTakesBracketedValuesAsWritten) {
  // The file is removed first, so the sequence starts from an absent config.
  std::string conf = (std::filesystem::path(dir_) / "brackets.conf").string();
  std::filesystem::remove(conf);
  // Runs the real LocalEntries table, with --config-file placed ahead of the caller's arguments.
  auto config = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"kxt", "config", "--config-file", conf});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = RunApp("kxt", "test client", LocalEntries(), args);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return code;
  };
  // A JSON array typed as text is stored as a list and echoed back as ["a","b"].
  ASSERT_EQ(config({"ssh_agent.keys", R"(["a","b"])"}), 0) << err_;
  EXPECT_TRUE(out_.ends_with("[\"a\",\"b\"]\n")) << out_;
  // With --append, "[k]" is added as one string and is not parsed as JSON, giving ["a","b","[k]"].
  ASSERT_EQ(config({"--append", "ssh_agent.keys", "[k]"}), 0) << err_;
  EXPECT_TRUE(out_.ends_with("[\"a\",\"b\",\"[k]\"]\n")) << out_;
  // "[stable]" is not one of the release channels accepted by Update::Validate, so the command
  // refuses it with exit 1.
  EXPECT_EQ(config({"update.release_channel", "[stable]"}), 1);
  EXPECT_NE(err_.find("error: config: invalid value for 'update.release_channel'"), std::string::npos) << err_;
  // After the refusal the key is still unset, so reading it back reports that it is not set.
  ASSERT_EQ(config({"update.release_channel"}), 0) << err_;
  EXPECT_TRUE(out_.starts_with("# update.release_channel is not set")) << out_;
}

// A fresh client: no data folder, only a shell start-up file. The one
// question (append to .bashrc) is answered yes on a console of pipes.
TEST_F(CliTest, AutocompleteOnAFreshClient) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps parallel test processes apart, and remove_all clears
  // leftovers from an earlier run.
  fs::path root = fs::path(dir_) / ("fresh-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  { std::ofstream(root / "home" / ".bashrc") << "# mine\n"; }
  // The data folder does not exist yet, so the command must create it.
  appdir::Current.Data = (root / "appdata" / "kxt").string();
  const char* old_home = std::getenv("HOME");
  const char* old_shell = std::getenv("SHELL");
  // Copies are taken because setenv may invalidate the pointers getenv returned.
  std::string saved_home = old_home ? old_home : "", saved_shell = old_shell ? old_shell : "";
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("SHELL", "/bin/bash", 1);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The answer is written into the pipe before the command runs, so the console finds "y" waiting
  // when it asks.
  ASSERT_EQ(::write(in[1], "y\n", 2), 2);
  // The factory dups both pipe ends on every call. The console can then close its own copies
  // without closing the descriptors the test closes later.
  interaction::SetUser(interaction::NewConsole([r = in[0], w = out[1]]() -> Result<std::unique_ptr<terminal::ReadWriterWithFD>> {
    return terminal::NewFdConsole(::dup(r), ::dup(w));
  }));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = RunApp("kxt", "test client", LocalEntries(), {"kxt", "autocomplete", "bash"});
  out_ = testing::internal::GetCapturedStdout();
  err_ = testing::internal::GetCapturedStderr();
  // The default console is restored before any ASSERT below can end the test early.
  interaction::SetUser(interaction::NewConsole());
  for (int fd : {in[0], in[1], out[0], out[1]}) UniqueFd(fd).reset();
  setenv("HOME", saved_home.c_str(), 1);
  setenv("SHELL", saved_shell.c_str(), 1);
  EXPECT_EQ(code, 0) << err_;
  fs::path script = fs::path(appdir::Current.Data) / "kxt_bash_autocomplete";
  ASSERT_TRUE(fs::exists(script)) << err_;
  // Both the script and the data folder must be owner-only (rwx for the owner, nothing for
  // others).
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(appdir::Current.Data).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ifstream rc(root / "home" / ".bashrc");
  std::string text((std::istreambuf_iterator<char>(rc)), std::istreambuf_iterator<char>());
  // A source line for the script is added on a line of its own, after the existing .bashrc
  // content.
  EXPECT_NE(text.find("\nsource " + script.string() + "\n"), std::string::npos) << text;
  fs::remove_all(root);
}

// A returned error is printed under the "error: " prefix with exit 1. A conditional error for an
// access request in progress, even when wrapped, exits 0 and prints no error line.
TEST_F(CliTest, ErrorsReachTheHandler) {
  answer_ = Error("it broke");
  EXPECT_EQ(Run({"group", "leaf"}), 1);
  EXPECT_NE(err_.find("error: it broke\n"), std::string::npos) << err_;
  answer_ = client::sdk::MakeConditionalError({"access request sent", {"In Progress", "ar-1"}}).Wrap("ssh");
  EXPECT_EQ(Run({"group", "leaf"}), 0);
  EXPECT_EQ(err_.find("error:"), std::string::npos) << err_;
}

// A failure is one line on standard error; log records, even error-level ones
// from a command that succeeds, go to owner-only files in the log folder.
TEST_F(CliTest, LogRecordsGoToTheLogFolderNotStandardError) {
  const std::string logs = dir_ + "/cli-logs/kxt";
  std::filesystem::remove_all(dir_ + "/cli-logs");
  // LogToFiles changes the process-wide standard logger, which the Cleanup below puts back to
  // stderr at info level when the test ends.
  ASSERT_TRUE(LogToFiles(logs));
  Cleanup restore([] {
    log::Logger& l = log::StandardLogger();
    l.ClearHooks();
    l.SetOutput(log::StderrOutput());
    l.SetLevel(log::Level::kInfo);
  });
  // The action logs an error-level record, then returns answer_, so the same entry covers both
  // success and failure.
  table_.push_back({.name = "noisy", .action = cliAction("noisy", [this](const Context&, const flag::CliContext&) {
                      log::WithField("error", Error("Unable to find shared dll"))
                          .Error("Windows Bitlocker detection failed");
                      return answer_;
                    })});

  // Even an error-level record from a successful command must not reach stderr.
  EXPECT_EQ(Run({"noisy"}), 0);
  EXPECT_EQ(err_, "");
  answer_ = Error("it broke");
  EXPECT_EQ(Run({"noisy"}), 1);
  EXPECT_EQ(err_, "error: it broke\n");

  // The log folder must be 0700 and each file in it 0600. The text of every file is joined, so the
  // checks do not depend on which file holds a record.
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  EXPECT_NE(text.find("msg=\"Windows Bitlocker detection failed\""), std::string::npos) << text;
  // A failing action also leaves a "CLI Action failed" record that carries the error text.
  EXPECT_NE(text.find("msg=\"CLI Action failed\""), std::string::npos) << text;
  EXPECT_NE(text.find("it broke"), std::string::npos) << text;
}

// An unrecognised KXT_KEYRING value fails the run with exit 1 before the action is reached.
TEST_F(CliTest, BadKeyringStopsTheCommandBeforeItRuns) {
  setenv("KXT_KEYRING", "foo", 1);
  EXPECT_EQ(Run({"group", "leaf"}), 1);
  EXPECT_FALSE(got_.has_value());
  EXPECT_NE(err_.find("error: invalid keyring type"), std::string::npos) << err_;
}

// Without --config-file the path is kxt.conf in the Config folder, which SetUp pointed at dir_. A
// relative --config-file is resolved against the current directory.
TEST_F(CliTest, ConfigPath) {
  flag::CliContext c("x", {});
  EXPECT_EQ(*getConfigPath(c), (std::filesystem::path(dir_) / "kxt.conf").string());
  c.SetValues("config-file", {"rel.conf"}, true);
  EXPECT_EQ(*getConfigPath(c), (std::filesystem::current_path() / "rel.conf").string());
}

}  // namespace
}  // namespace kx::kxt
