/*
 * Tests the helpers that start the Windows SSH clients: argument escaping as CommandLineToArgvW
 * reads it back, the proxy command line, and the PuTTY and WinSCP argument lists built from it. It
 * also tests the refusal of target and bastion names that begin with "-", and the search for
 * program files under environment-variable roots. FindPath and the refusal test set process
 * environment variables with setenv, so they rely on no other test reading those variables at the
 * same time.
 */
#include "localkx/extcmd/extcmd.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kx::localkx::extcmd {
namespace {

TEST(ExtCmd, EscapeArg) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "\"\""},
           {"plain", "plain"},
           {"a b", "\"a b\""},
           {"a\tb", "\"a\tb\""},
           {"a\"b", "a\\\"b"},
           {"a\\b", "a\\b"},
           {"a\\\"b c", "\"a\\\\\\\"b c\""},
           {"dir\\ x\\", "\"dir\\ x\\\\\""},
       }) {
    EXPECT_EQ(escapeArg(in), want) << in;
  }
}

TEST(ExtCmd, CommandLinesAndArguments) {
  const std::string line =
      proxyCommandLine("C:\\Program Files\\kxt.exe", "web1", {"bastion one", "b2"}, {"--team", "t"});
  // Backslashes in the executable path become slashes. The extra arguments come right after
  // "proxycommand", then one "--via" per bastion in the given order, with the target last.
  EXPECT_EQ(line, "C:/Program Files/kxt.exe proxycommand --team t --via \"bastion one\" --via b2 web1");
  EXPECT_EQ(puttyArgs("ssh-rsa AAAA", line, "web1"),
            (std::vector<std::string>{"-ssh", "-l", "kestrix-user", "-hostkey", "ssh-rsa AAAA", "-proxycmd", line, "web1"}));
  // A target without "user@" gets a default user. The same proxy line fills both the telnet and
  // the local proxy-command settings at the end of the 11 arguments.
  auto bare = winscpArgs("K", "L", "web1");
  ASSERT_EQ(bare.size(), 11u);
  EXPECT_EQ(bare[0], "kestrix@web1");
  EXPECT_EQ(bare[3], "kestrix@web1");
  EXPECT_EQ(bare[9], "ProxyTelnetCommand=L");
  EXPECT_EQ(bare[10], "ProxyLocalCommand=L");
  // A target that already names a user is passed through unchanged.
  EXPECT_EQ(winscpArgs("K", "L", "root@web1")[0], "root@web1");
}

// Nothing is looked up or started for a name that would read as an option.
TEST(ExtCmd, NamesThatBeginWithADashAreRefused) {
  ::setenv("ProgramFiles", "/nonexistent", 1);
  struct Case {
    std::string target;
    std::vector<std::string> bastions;
    std::string want;
  } cases[] = {
      {"-oProxyCommand=id", {}, "target \"-oProxyCommand=id\" must not begin with \"-\""},
      {"web1", {"b1", "-J"}, "bastion \"-J\" must not begin with \"-\""},
  };
  // ProgramFiles points at a missing directory, so a lookup that ran first would fail with a
  // "Failed to find" message. The expected messages show that the name check comes before it. In
  // the second case "b1" passes and the first bastion starting with "-" is the one named.
  for (const auto& c : cases) {
    for (auto* run : {&PuTTYCommandWrapper, &WinSCPCommandWrapper}) {
      auto r = run(Context::Background(), c.target, c.bastions, {});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Only the ProgramFiles(x86) root holds the file. LOCALAPPDATA is unset, so its candidate stays
// the relative "Apps/WinSCP/WinSCP.exe".
TEST(ExtCmd, FindPath) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("extcmd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "x86" / "PuTTY");
  std::ofstream(dir / "x86" / "PuTTY" / "putty.exe") << "";
  ::setenv("ProgramFiles", (dir / "pf").c_str(), 1);
  ::setenv("ProgramFiles(x86)", (dir / "x86").c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  auto found = findpath({"PuTTY", "putty.exe"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (dir / "x86" / "PuTTY" / "putty.exe").string());
  auto missing = findpath({"WinSCP", "WinSCP.exe"});
  ASSERT_FALSE(missing);
  // On failure, every candidate is listed in search order.
  EXPECT_EQ(missing.error().Message(), "Failed to find WinSCP.exe.  Tried: []string{\"" + (dir / "pf/WinSCP/WinSCP.exe").string() +
                                           "\", \"" + (dir / "x86/WinSCP/WinSCP.exe").string() +
                                           "\", \"Apps/WinSCP/WinSCP.exe\"}");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kx::localkx::extcmd
