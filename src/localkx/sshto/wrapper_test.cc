/*
 * Tests target validation, shell quoting, the ssh search order, environment normalization, and
 * whole runs of SSHCommandWrapper. The fixture points the data folder and this program's path into
 * a temporary folder and writes a shell script where findSSH looks first. The script records each
 * argument on its own line and exits with FAKE_SSH_CODE, so a run's ssh arguments, config file and
 * exit status can be checked. Env puts changed variables back when a test ends.
 */
#include "localkx/sshto/wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "appdir/appdir.h"
#include "kxt/cli.h"
#include "lib/ssh/test_util.h"

namespace kx::localkx::sshto {
namespace {

// Each target is checked both strictly and relaxed, and an empty expected message means accepted.
// A name beginning with "-" fails only the strict pattern, while "/", "%" and "#" fail both.
TEST(ValidateSSHTarget, Table) {
  struct Case {
    std::string target;
    std::string strict;    // error without KXT_ALLOW_INSECURE_USERNAMES ("" = accepted)
    std::string relaxed;   // error with it
  };
  const Case cases[] = {
      {"alice@web01", "", ""},
      {"web01", "", ""},
      {"10.0.0.5", "", ""},
      {"alice@2001:db8::1", "", ""},
      {"6c1b7d0e-3f1a-4b8e-9a51-2f0d4c7b9e10", "", ""},
      {"@web01", "missing username in ssh target", "missing username in ssh target"},
      {"alice@", "missing server in ssh target", "missing server in ssh target"},
      {"al/ice@web01", "username contains forbidden characters", "username contains forbidden characters"},
      {"al%ice@web01", "username contains forbidden characters", "username contains forbidden characters"},
      {"al#ice@web01", "username contains forbidden characters", "username contains forbidden characters"},
      {"Alice@web01", "username contains insecure characters", ""},
      {"1alice@web01", "username contains insecure characters", ""},
      {"alice;id@web01", "username contains insecure characters", ""},
      {"-oProxyCommand=touch marker@web01", "username contains insecure characters", ""},
      {"john smith@web01", "", ""},
      {"corp\\alice@web01", "", ""},
      {"alice@corp@web01", "", ""},
      {"alice@web 01", "not a valid server name", "not a valid server name"},
      {"alice@-web01", "not a valid server name", "not a valid server name"},
  };
  for (const auto& c : cases) {
    for (bool relaxed : {false, true}) {
      auto r = ValidateSSHTarget(c.target, relaxed);
      // Picks the expected message for the mode being run.
      const std::string& want = relaxed ? c.relaxed : c.strict;
      if (want.empty()) {
        EXPECT_TRUE(r) << c.target << " relaxed=" << relaxed << ": " << r.error().Message();
      } else {
        ASSERT_FALSE(r) << c.target << " relaxed=" << relaxed;
        EXPECT_EQ(r.error().Message(), want) << c.target;
      }
    }
  }
}

TEST(ShellQuote, Words) {
  EXPECT_EQ(shellQuote(""), "''");
  // "@" and "%" are in the unquoted set, so ordinary targets and ssh tokens pass through
  // unchanged.
  EXPECT_EQ(shellQuote("alice@web01"), "alice@web01");
  EXPECT_EQ(shellQuote("a%h:+=,./-_Z9"), "a%h:+=,./-_Z9");
  EXPECT_EQ(shellQuote("red team"), "'red team'");
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shellQuote("C:\\Program Files\\kxt.exe"), "'C:\\Program Files\\kxt.exe'");
  // Only the last word has spaces, so it alone is single-quoted.
  EXPECT_EQ(proxyCommandQuote({"/usr/bin/ssh", "-W", "%h:%p", "nc -w 90 %h %p"}),
            "/usr/bin/ssh -W %h:%p 'nc -w 90 %h %p'");
}

// The environment variables a test changes, put back afterwards.
class Env {
 public:
  // Only the first Set of a name saves its value, so repeated Sets still restore the value from
  // before the test.
  void Set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Restores every saved name, unsetting those that were unset before.
  ~Env() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A program folder whose msys2-ssh/usr/bin/ssh.exe records its arguments and
// exits with $FAKE_SSH_CODE.
class WrapperTest : public ::testing::Test {
 protected:
  // Because the program's path is set to Dir()/kxt, the first findSSH candidate is FakeSSH(). The
  // script prints "$@" without argv[0], one argument per line.
  void SetUp() override {
    saved_ = appdir::Current;
    appdir::Current.Data = Dir() + "/data";
    std::filesystem::create_directories(Dir() + "/msys2-ssh/usr/bin");
    // The script rewrites the args file on each run, so Args() shows only the latest call.
    ssh::testing::WriteFile(FakeSSH(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + Dir() +
                                           "/args\nexit ${FAKE_SSH_CODE:-0}\n", 0755);
    SetExecutablePathForTest(Dir() + "/kxt");
  }
  // Puts the data folder and program path back for other tests.
  void TearDown() override {
    appdir::Current = saved_;
    SetExecutablePathForTest(self_);
  }
  std::string Dir() const { return dir_.path().string(); }
  std::string FakeSSH() const { return Dir() + "/msys2-ssh/usr/bin/ssh.exe"; }
  // Splits on line feeds; the script ends every line with one, so nothing is lost.
  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    std::string all = ssh::testing::ReadFile(Dir() + "/args"), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  // Returns the first ".config" in data/ssh, or "" when there is none. Tests clear the folder
  // between runs so only one exists.
  std::string ConfigFile() const {
    for (const auto& e : std::filesystem::directory_iterator(appdir::Current.Data + "/ssh")) {
      if (e.path().extension() == ".config") return e.path().string();
    }
    return "";
  }

  ssh::testing::TempDir dir_;
  appdir::Appdir saved_;
  // Read as the member is initialized, which happens before SetUp replaces the path, so TearDown
  // can restore the real one.
  std::string self_ = *ExecutablePath();
  Env env_;
};

TEST_F(WrapperTest, ArgumentsOfSsh) {
  // Unset so "-vvvv" does not appear in the first run.
  env_.Set("KXT_DEBUG", nullptr);
  // Aggregate order is command, remote forwards, then local forwards, yet ssh gets "-L" before
  // "-R".
  SSHCommandOptions sco{"uptime", {"8080:localhost:80", "9090:localhost:90"}, {"2222:db:22"}};
  ASSERT_TRUE(SSHCommandWrapper(kxt::config::NewDefaultConfig(), "alice@web01", {}, {}, sco, false));
  const std::string cfg = ConfigFile();
  EXPECT_EQ(Args(), (std::vector<std::string>{"-F", cfg, "-L", "2222:db:22", "-R", "8080:localhost:80", "-R",
                                              "9090:localhost:90", "-t", "--", "alice@web01", "uptime"}));
  struct stat st{};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The imported config is readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = ssh::testing::ReadFile(cfg);
  EXPECT_THAT(text, ::testing::StartsWith("# generated by Kestrix\n# kxt-expires: "));
  EXPECT_THAT(text, ::testing::HasSubstr("Host web01\n"));
  // The program path needs no quoting here and no bastions or parameters are given, so the
  // ProxyCommand is plain words.
  EXPECT_THAT(text, ::testing::HasSubstr("ProxyCommand " + Dir() + "/kxt proxycommand -- alice@web01\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("UserKnownHostsFile " + appdir::Current.Data + "/proxycommand_known_hosts\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("ssh-rsa")));

  env_.Set("KXT_DEBUG", "ssh");
  kxt::config::Config sha1 = kxt::config::NewDefaultConfig();
  sha1.SSH.AllowRsaSha1Keys.SetValue(true);
  // Clears the earlier run's config so ConfigFile() finds the new one.
  std::filesystem::remove_all(appdir::Current.Data + "/ssh");
  ASSERT_TRUE(SSHCommandWrapper(sha1, "web01", {}, {}, {}, false));
  // With KXT_DEBUG=ssh, "-vvvv" comes first, and with no command there is no "-t" or command word.
  EXPECT_EQ(Args(), (std::vector<std::string>{"-vvvv", "-F", ConfigFile(), "--", "web01"}));
  text = ssh::testing::ReadFile(ConfigFile());
  EXPECT_THAT(text, ::testing::HasSubstr("HostKeyAlgorithms +ssh-rsa\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("PubkeyAcceptedAlgorithms +ssh-rsa\n"));
}

TEST_F(WrapperTest, ExitStatusOfSshComesBack) {
  // The script exits 255, which must come back as an exit-coded error.
  env_.Set("FAKE_SSH_CODE", "255");
  auto r = SSHCommandWrapper(kxt::config::NewDefaultConfig(), "web01", {}, {}, {}, false);
  ASSERT_FALSE(r);
  const auto* code = r.error().As<kxt::ExitCode>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, 255);
  EXPECT_EQ(r.error().Message(), "exit status 255");
}

// Each bad input must fail with its message, and no data/ssh folder may appear.
TEST_F(WrapperTest, BadWordsAreRefusedBeforeAnyFile) {
  struct Case {
    std::string dest;
    std::vector<std::string> bastions, params;
    std::string want;
  };
  // The NUL case needs the explicit length 3, or the string would end at it. In the bastion case,
  // "b1" passes and "Bob@b2" fails on its uppercase first letter.
  const Case cases[] = {
      {"web01", {}, {"--team", "a\nHost *"}, "extra parameter holds a carriage return, line feed or NUL character"},
      {"web01", {}, {std::string("a\0b", 3)}, "extra parameter holds a carriage return, line feed or NUL character"},
      {"web01", {"b1", "Bob@b2"}, {}, "username contains insecure characters"},
      {"@web01", {}, {}, "missing username in ssh target"},
  };
  for (const auto& c : cases) {
    auto r = SSHCommandWrapper(kxt::config::NewDefaultConfig(), c.dest, c.bastions, c.params, {}, false);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(std::filesystem::exists(appdir::Current.Data + "/ssh")) << c.want;
  }
}

// Both Windows locations are filled, then candidates are removed one at a time to show each is the
// next one tried.
TEST_F(WrapperTest, FindSSHCandidatesInOrder) {
  env_.Set("LOCALAPPDATA", (Dir() + "/local").c_str());
  env_.Set("PROGRAMFILES(X86)", (Dir() + "/pf").c_str());
  const std::string local = Dir() + "/local/Apps/Kestrix/msys2-ssh/usr/bin/ssh.exe";
  const std::string pf = Dir() + "/pf/Kestrix/msys2-ssh/usr/bin/ssh.exe";
  for (const auto& p : {local, pf}) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    ssh::testing::WriteFile(p, "", 0755);
  }
  EXPECT_EQ(*findSSH(), FakeSSH());
  std::filesystem::remove(FakeSSH());
  EXPECT_EQ(*findSSH(), local);
  std::filesystem::remove(local);
  EXPECT_EQ(*findSSH(), pf);
  std::filesystem::remove(pf);
  // The PATH folder does not exist yet, so the search fails and gives the full message.
  env_.Set("PATH", (Dir() + "/bin").c_str());
  auto none = findSSH();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "unable to locate ssh client on $PATH: exec: \"ssh\": executable file not found in $PATH");
  std::filesystem::create_directories(Dir() + "/bin");
  ssh::testing::WriteFile(Dir() + "/bin/ssh", "", 0755);
  // Once an executable "ssh" exists in the PATH folder, it is found.
  EXPECT_EQ(*findSSH(), Dir() + "/bin/ssh");
}

// Figures for the closing note: the wrapper's own time until ssh starts (the
// stand-in ssh exits at once), first run (the proxy's host key is made)
// against later runs. Run with --gtest_also_run_disabled_tests.
TEST_F(WrapperTest, DISABLED_Benchmark) {
  // Thirty runs; with an even count the median takes index 15, the upper middle.
  constexpr int kRuns = 30;
  ssh::testing::WriteFile(FakeSSH(), "#!/bin/sh\nexit 0\n", 0755);
  // Times one wrapper call in milliseconds.
  auto once = [] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SSHCommandWrapper(kxt::config::NewDefaultConfig(), "alice@web01", {}, {}, {}, false));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The stand-in ssh alone: what of the time is not the wrapper's.
  std::vector<double> first, later, exec;
  for (int i = 0; i < kRuns; ++i) {
    // Removing the data folder makes each first run create its host key and store again, while the
    // run right after reuses them.
    std::filesystem::remove_all(appdir::Current.Data);
    first.push_back(once());
    later.push_back(once());
    auto start = std::chrono::steady_clock::now();
    // Times exec_ssh alone on the script, to separate process start from the wrapper's own work.
    EXPECT_TRUE(exec_ssh(FakeSSH(), {FakeSSH()}));
    exec.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("wrapper (in process), median of %d: first run %.2f ms, later runs %.2f ms, of which running the "
              "stand-in ssh %.2f ms\n",
              kRuns, median(first), median(later), median(exec));
}

TEST_F(WrapperTest, NormalizedEnv) {
  // A second variable "Path" differs only in case from PATH.
  env_.Set("PATH", "/bin:/sbin");
  env_.Set("Path", "/x");
  env_.Set("SHELL", "/bin/zsh");
  auto env = NormalizedEnv();
  // Only the exact "PATH=" entry gains ":/usr/bin", and only once.
  EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=/bin:/sbin:/usr/bin"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "Path=/x"), 1);
  // SHELL is appended last and HOME just before it; the HOME check assumes the home directory
  // could be looked up.
  EXPECT_EQ(env.back(), "SHELL=/usr/bin/bash");
  EXPECT_TRUE(env[env.size() - 2].starts_with("HOME="));
}

}  // namespace
}  // namespace kx::localkx::sshto
