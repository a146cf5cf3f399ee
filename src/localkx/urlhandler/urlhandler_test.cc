/*
 * Tests the kestrix link parser, the ssh argument builder and shell quoting, the terminal and
 * notification launchers, and the handler task. Parser cases compare each URLFields member or the
 * exact refusal text. Terminal cases run recording scripts on a private PATH and read back the
 * arguments each was given. Task cases compare the ordered calls a fake set of helper services
 * recorded.
 */
#include "localkx/urlhandler/urlhandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "localkx/state/state.h"

namespace kx::localkx::urlhandler {
namespace {

namespace fs = std::filesystem;

TEST(URLHandlerTest, ParsesBothForms) {
  // The path form with a host:port instance keeps repeated via values in order and reads debug=0
  // as false; an upper-case scheme, empty segments and a trailing slash are accepted and an empty
  // debug reads as true; escapes are decoded in team and target; the access form keeps the later
  // target (web2) and drops unknown keys; '+' reads as a space.
  struct Case {
    std::string url;
    URLFields want;
  } cases[] = {
      {"kestrix://127.0.0.1:8443/t/acme/a/web1/ssh?via=b1&via=b2&debug=0",
       {"ssh", false, "web1", "127.0.0.1:8443", "acme", {"b1", "b2"}}},
      {"KESTRIX://inst//t/acme//a/web1/rdp/?debug=", {"rdp", true, "web1", "inst", "acme", {}}},
      {"kestrix://inst/t/my%20team/a/web%201/ssh?debug=false&debug=yes", {"ssh", true, "web 1", "inst", "my team", {}}},
      {"kestrix://access/ssh?team=acme&via=b1&via=b2&target=web1&target=web2&x=1",
       {"ssh", false, "web2", "", "acme", {"b1", "b2"}}},
      {"kestrix://access/ssh?target=it%27s+here&instance=i.example.com", {"ssh", false, "it's here", "i.example.com", "", {}}},
  };
  for (const auto& c : cases) {
    auto f = ParseFields(c.url);
    ASSERT_TRUE(f) << c.url << ": " << f.error().Message();
    EXPECT_EQ(f->method, c.want.method) << c.url;
    EXPECT_EQ(f->debug, c.want.debug) << c.url;
    EXPECT_EQ(f->target, c.want.target) << c.url;
    EXPECT_EQ(f->instance, c.want.instance) << c.url;
    EXPECT_EQ(f->team, c.want.team) << c.url;
    EXPECT_EQ(f->bastions, c.want.bastions) << c.url;
  }
}

TEST(URLHandlerTest, RefusesMalformedAddresses) {
  // Path checks run in order: five segments after the host, then 't', then 'a', then a method of
  // rdp or ssh. Other schemes and a bare word fail the scheme check. The access form takes only
  // ssh and needs a target. A leading '-' in target, team, via or instance is refused, even when
  // it comes from %2D.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"kestrix://h/x/acme/a/ssh", "Invalid Kestrix URL: Path segment must contain 5 parts"},
      {"kestrix://h/x/acme/a/web1/ssh", "Invalid Kestrix URL: /t missing"},
      {"kestrix://h/t/acme/b/web1/ssh", "Invalid Kestrix URL: /t/<team>/a missing"},
      {"kestrix://h/t/acme/a/web1/vnc",
       "Invalid Kestrix URL: /t/<team>/a/<target>/<method>: method must be one of rdp or ssh"},
      {"https://h/t/acme/a/web1/ssh", "invalid URL Scheme"},
      {"web1", "invalid URL Scheme"},
      {"kestrix://access/rdp?target=web1", "supplied Path was not recognized"},
      {"kestrix://access/ssh?team=acme&via=b1&via=b2", "URL did not include target"},
      {"kestrix://h/t/x/a/--command=id/ssh", "Invalid Kestrix URL: target \"--command=id\" must not begin with \"-\""},
      {"kestrix://h/t/-oProxyCommand=x/a/web1/ssh",
       "Invalid Kestrix URL: team \"-oProxyCommand=x\" must not begin with \"-\""},
      {"kestrix://h/t/x/a/web1/ssh?via=-J", "Invalid Kestrix URL: via \"-J\" must not begin with \"-\""},
      {"kestrix://access/ssh?target=-x", "Invalid Kestrix URL: target \"-x\" must not begin with \"-\""},
      {"kestrix://access/ssh?target=w&instance=--i", "Invalid Kestrix URL: instance \"--i\" must not begin with \"-\""},
      {"kestrix://h/t/x/a/we%zz/ssh", "parse \"kestrix://h/t/x/a/we%zz/ssh\": invalid URL escape \"%zz\""},
      {"kestrix://h:8x/t/x/a/w/ssh", "parse \"kestrix://h:8x/t/x/a/w/ssh\": invalid port \":8x\" after host"},
      {"kestrix://h/t/x/a/w\n/ssh", "parse \"kestrix://h/t/x/a/w\n/ssh\": invalid control character in URL"},
      {":nothing", "parse \":nothing\": missing protocol scheme"},
      // Escapes are judged by what they decode to.
      {"kestrix://h/t/x/a/%2Dx/ssh", "Invalid Kestrix URL: target \"-x\" must not begin with \"-\""},
      {"kestrix://h/t/x/a/w%0a/ssh", "parse \"kestrix://h/t/x/a/w%0a/ssh\": invalid control character in URL"},
      {"kestrix://h/t/x%7F/a/w/ssh", "parse \"kestrix://h/t/x%7F/a/w/ssh\": invalid control character in URL"},
      {"kestrix://h%00/t/x/a/w/ssh", "parse \"kestrix://h%00/t/x/a/w/ssh\": invalid control character in URL"},
      {"kestrix://h/t/x/a/w%C2%9B31m/ssh",
       "parse \"kestrix://h/t/x/a/w%C2%9B31m/ssh\": invalid control character in URL"},  // C1 CSI
      {"kestrix://access/ssh?target=w%0d%0aid", "parse \"kestrix://access/ssh?target=w%0d%0aid\": invalid control character in URL"},
      {"kestrix://access/ssh?target=w&via=b%1b%5b2J", "parse \"kestrix://access/ssh?target=w&via=b%1b%5b2J\": invalid control character in URL"},
      {"kestrix://access/ssh?target=w&x%09=1", "parse \"kestrix://access/ssh?target=w&x%09=1\": invalid control character in URL"},
      {"kestrix://h/t/x/a/w\xc2\x85/ssh", "parse \"kestrix://h/t/x/a/w\xc2\x85/ssh\": invalid control character in URL"},
  };
  // Control characters (C0, DEL, NUL, and C1 either raw or escaped) are refused after decoding, in
  // the path, host, query values and query keys; such errors quote the whole address.
  for (const auto& c : cases) {
    auto f = ParseFields(c.url);
    ASSERT_FALSE(f) << c.url;
    EXPECT_EQ(f.error().Message(), c.want) << c.url;
  }
  // Is checks the error family, not the text.
  EXPECT_TRUE(Is(ParseFields("kestrix://h/t/x/a/-w/ssh").error(), ErrInvalidKestrixURL));
  EXPECT_TRUE(Is(ParseFields("kestrix://access/x?target=w").error(), ErrInvalidPath));
}

TEST(URLHandlerTest, BuildsTheSshCommandLine) {
  // Empty instance and team add no flags, each bastion gets its own --via, and '--' precedes the
  // target so it is never read as an option.
  URLFields f{"ssh", false, "web1", "127.0.0.1:8443", "acme", {"b1"}};
  EXPECT_THAT(SSHArguments(f), ::testing::ElementsAre("ssh", "--instance", "127.0.0.1:8443", "--team", "acme",
                                                       "--via", "b1", "--", "web1"));
  EXPECT_THAT(SSHArguments({"ssh", false, "web1", "", "", {"a", "b"}}),
              ::testing::ElementsAre("ssh", "--via", "a", "--via", "b", "--", "web1"));
  // The empty word becomes '', a word of only safe characters stays bare, and a quote inside
  // becomes '"'"', so it's ends as 'it'"'"'s'.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a-Z_0@%+=:,./"), "a-Z_0@%+=:,./");
  EXPECT_EQ(ShellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(ShellQuote("a b;$(x)"), "'a b;$(x)'");
}

// PATH holds only a temporary folder with recording stand-ins.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id and test name, and replaces PATH so lookups see only the
    // scripts a test writes.
    dir_ = ::testing::TempDir() + "/urlhandler-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A program that writes its arguments, one a line, to <name>.args.
  void StandIn(const std::string& name, int status = 0) {
    std::string path = dir_ + "/" + name;
    // The script overwrites <name>.args with one argument per line, then exits with status; the
    // 0755 mode makes it runnable from PATH.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_ << "/" << name
                        << ".args'\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string Args(const std::string& name) {
    std::ifstream f(dir_ + "/" + name + ".args");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_, old_path_;
};

TEST_F(TerminalTest, RunsTheFirstTerminalFound) {
  // With only konsole present it is used with --hold -e and one command string: the executable and
  // each argument shell-quoted and joined by spaces.
  StandIn("konsole");
  ASSERT_TRUE(OpenTerminal(Context::Background(), "/opt/kxt", {"ssh", "--", "it's"}));
  EXPECT_EQ(Args("konsole"), "--hold\n-e\n/opt/kxt ssh -- 'it'\"'\"'s'\n");
  // gnome-terminal wins once it exists, being first in kTerminals; it runs bash -c with the
  // command followed by '; read line'.
  StandIn("gnome-terminal");
  ASSERT_TRUE(OpenTerminal(Context::Background(), "/opt/kxt", {"ssh", ""}));
  EXPECT_EQ(Args("gnome-terminal"), "-x\nbash\n-c\n/opt/kxt ssh '' ; read line\n");
  // A nonzero exit, here 3, becomes an error naming the program and its status.
  StandIn("gnome-terminal", 3);
  EXPECT_EQ(OpenTerminal(Context::Background(), "/opt/kxt", {}).error().Message(), "gnome-terminal: exit status 3");
}

TEST_F(TerminalTest, NoTerminalFound) {
  // With no terminal on PATH the message lists kTerminals in brackets.
  auto r = OpenTerminal(Context::Background(), "/opt/kxt", {"ssh"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "No Terminal Found. Please install one of: [gnome-terminal konsole]");
  MaybeNotifySend(Context::Background(), "t", "m");  // absent: nothing happens
  // notify-send exits 1 and the failure is ignored; its arguments carry urgency, app name and
  // icon, then title and message.
  StandIn("notify-send", 1);
  MaybeNotifySend(Context::Background(), "Kestrix Error", "bad link");
  EXPECT_EQ(Args("notify-send"), "-u\ncritical\n-a\nKestrix\n-i\nnetwork-error\nKestrix Error\nbad link\n");
}

// OpenTerminal always fails with 'terminal closed', TeamClient returns an empty pointer, LaunchRDP
// returns launch_error, and GetState exposes state so a test can enroll teams.
struct FakeServices : tasks::HelperServices {
  std::vector<std::string> calls;
  localkx::state::State state;
  kx::Error launch_error = kx::Error("rdp failed");
  Result<const kxt::config::Config*> GetConfig(const Context&) override { return nullptr; }
  Result<localkx::state::State*> GetState(const Context&) override { return &state; }
  Result<void> ModalError(const Context&, const std::string& t, const std::string& m) override {
    calls.push_back("modal " + t + ": " + m);
    return Ok();
  }
  Result<void> OpenTerminal(const Context&, const std::string&, const std::vector<std::string>& args) override {
    std::string s = "terminal";
    for (const auto& a : args) s += " " + a;
    calls.push_back(s);
    return kx::Error("terminal closed");
  }
  Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(const Context&, const std::string& id) override {
    calls.push_back("team " + id);
    return std::shared_ptr<client::sdk::TeamClient>();
  }
  Result<void> LaunchRDP(const Context&, const tasks::RDPLaunch& l) override {
    calls.push_back("rdp " + l.target);
    return launch_error;
  }
};

TEST(URLTaskTest, RunsAndReportsFailures) {
  FakeServices s;
  // The terminal gets SSHArguments. Because it fails, a modal titled 'SSH URL error' shows, and
  // the status keeps the error.
  auto h = Parse(&s, "kestrix://inst/t/acme/a/web1/ssh?via=b1");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Init(Context::Background()));
  EXPECT_EQ((*h)->Name(), "ssh_url");
  EXPECT_EQ((*h)->Title(), "Handling URL");
  EXPECT_EQ((*h)->Action(), "parsing");
  EXPECT_EQ((*h)->HelperTaskType(), 1);
  (*h)->Run();
  EXPECT_THAT(s.calls, ::testing::ElementsAre("terminal ssh --instance inst --team acme --via b1 -- web1",
                                              "modal SSH URL error: terminal closed"));
  EXPECT_EQ((*h)->Error()->Message(), "terminal closed");

  // RDP: the team must be enrolled under that instance.
  s.calls.clear();
  // No enrolled team matches, so Run shows only an RDP error modal, without asking for a team
  // client or launching.
  auto rdp = Parse(&s, "kestrix://inst/t/acme/a/web1/rdp");
  ASSERT_TRUE(rdp);
  ASSERT_TRUE((*rdp)->Init(Context::Background()));
  (*rdp)->Run();
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_THAT(s.calls[0], ::testing::StartsWith("modal RDP URL error: "));

  auto team = std::make_shared<localkx::state::TeamState>();
  team->ID = "team-1";
  team->Name = "acme";
  team->Url = "https://inst";
  s.state.Teams.push_back(team);
  // A launch error gets a modal unless it is 'access request sent' or 'action cancelled by user'.
  for (const auto& [err, reported] : {std::pair<std::string, bool>{"rdp failed", true},
                                      {"access request sent", false},
                                      {"action cancelled by user", false}}) {
    s.calls.clear();
    s.launch_error = kx::Error(err);
    auto t = Parse(&s, "kestrix://inst/t/acme/a/web1/rdp");
    ASSERT_TRUE((*t)->Init(Context::Background()));
    (*t)->Run();
    std::vector<std::string> want = {"team team-1", "rdp web1"};
    if (reported) want.push_back("modal RDP URL error: " + err);
    EXPECT_EQ(s.calls, want) << err;
  }
}

}  // namespace
}  // namespace kx::localkx::urlhandler
