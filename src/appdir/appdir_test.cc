/*
 * Tests directory resolution under controlled environments. EnvGuard sets or unsets variables and
 * installs a probe backed only by the process environment, then restores both when it goes out of
 * scope. The low-integrity test swaps in scripted probes. The simulated-host test goes back to the
 * default probe and lowers the process token through winsim.
 */
#include "appdir/appdir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/winsim/security.h"

namespace kx::appdir {
namespace {

// Scoped override of environment variables plus a plain-environment HostProbe, so nothing reaches
// Windows lookups.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      // Records whether each variable existed, so the destructor can unset variables that were
      // absent before instead of leaving them empty.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      // A null value unsets the variable, which is how tests model a missing variable.
      if (v) setenv(k, v, 1); else unsetenv(k);
    }
    // Plain process environment, no Windows host behind it.
    SetHostProbe({[](const std::string& n) {
                    const char* v = std::getenv(n.c_str());
                    return std::string(v ? v : "");
                  },
                  nullptr, nullptr});
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
    // Restores the default probe, so a later test that needs real host answers must not rely on
    // EnvGuard's probe.
    ResetHostProbe();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppdirTest, NewFromLocalAppData) {
  EnvGuard env{{"LOCALAPPDATA", "/u/Local"}, {"APPDATA", "/u/Roaming"}, {"TMPDIR", nullptr}};
  Appdir d = New("Kestrix");
  EXPECT_EQ(d.App, "Kestrix");
  EXPECT_EQ(d.Data, "/u/Local/Kestrix");
  EXPECT_EQ(d.Config, "/u/Local/Kestrix");
  EXPECT_EQ(d.Logs, "/u/Local/Kestrix/Logs");
  // TMPDIR is unset here, so Runtime is just the app name.
  EXPECT_EQ(d.Runtime, "Kestrix");
}

TEST(AppdirTest, FallsBackToAppDataThenEmpty) {
  {
    // The inner scope checks that an empty LOCALAPPDATA is treated as unset; its guard restores
    // the variables before the outer guard runs.
    EnvGuard env{{"LOCALAPPDATA", ""}, {"APPDATA", "/u/Roaming"}};
    EXPECT_EQ(LocalAppData(), "/u/Roaming");
  }
  EnvGuard env{{"LOCALAPPDATA", nullptr}, {"APPDATA", nullptr}, {"TMPDIR", "/tmp"}};
  EXPECT_EQ(LocalAppData(), "");
  Appdir d = New("kxtd");
  EXPECT_EQ(d.Data, "kxtd");
  // An empty base leaves paths relative: Logs becomes "kxtd/Logs".
  EXPECT_EQ(d.Logs, "kxtd/Logs");
  EXPECT_EQ(d.Runtime, "/tmp/kxtd");
}

TEST(AppdirTest, LowIntegrityUsesLocalLow) {
  EnvGuard env{{"LOCALAPPDATA", "/u/AppData/Local"}};
  auto plain_env = [](const std::string& n) {
    const char* v = std::getenv(n.c_str());
    return std::string(v ? v : "");
  };
  SetHostProbe({plain_env, []() -> Result<bool> { return true; },
                []() -> Result<std::string> { return std::string("/u/AppData/LocalLow"); }});
  EXPECT_EQ(LocalAppData(), "/u/AppData/LocalLow");
  // Known-folder failure: the path comes from LOCALAPPDATA/../LocalLow, and the error is written
  // to stderr.
  SetHostProbe({plain_env, []() -> Result<bool> { return true; },
                []() -> Result<std::string> { return Error("no folder"); }});
  testing::internal::CaptureStderr();
  EXPECT_EQ(LocalAppData(), "/u/AppData/LocalLow");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error retrieving localappdatalow: no folder\n");
  // An integrity error counts as not low, so the plain LOCALAPPDATA is returned.
  SetHostProbe({plain_env, []() -> Result<bool> { return Error("cannot tell"); }, nullptr});
  EXPECT_EQ(LocalAppData(), "/u/AppData/Local");
}

TEST(AppdirTest, ContextCarriesRecordElseCurrent) {
  // Current is process-wide, so the test clears it at the end to keep later tests unaffected.
  Current = Appdir{"cur", "d", "c", "l", "r"};
  Context bg = Context::Background();
  EXPECT_EQ(FromContext(bg).App, "cur");
  Context ctx = WithContext(bg, Appdir{"mine", "", "", "", ""});
  EXPECT_EQ(FromContext(ctx).App, "mine");
  Current = Appdir{};
}

TEST(AppdirTest, SimulatedHostFolders) {
  std::string root = ::testing::TempDir() + "appdir_sim_" + std::to_string(::getpid());
  EnvGuard env{{"KXSIM_ROOT", root.c_str()}, {"LOCALAPPDATA", nullptr}, {"KXSIM_INTEGRITY", nullptr}};
  // Replaces EnvGuard's plain probe with the default one, so the lookups go through the simulated
  // host rooted at KXSIM_ROOT.
  ResetHostProbe();
  std::string local = LocalAppData();
  EXPECT_NE(local.find("AppData/Local"), std::string::npos) << local;
  // Lower this process's own token, then put it back.
  auto tok = winsim::OpenProcessToken();
  ASSERT_TRUE(tok);
  auto before = winsim::GetTokenInfo(*tok);
  ASSERT_TRUE(before);
  ASSERT_TRUE(winsim::SetTokenIntegrity(*tok, "S-1-16-4096"));
  std::string low = LocalAppData();
  // Puts back the saved integrity level before the assertions on low, so later tests see the
  // original token.
  ASSERT_TRUE(winsim::SetTokenIntegrity(*tok, "S-1-16-" + std::to_string(before->integrity)));
  (void)winsim::CloseToken(*tok);
  EXPECT_NE(low.find("AppData/LocalLow"), std::string::npos) << low;
  std::filesystem::remove_all(root);
}

TEST(AppdirTest, ConfigDir) {
  EnvGuard env{{"ProgramData", "/ProgramData"}};
  EXPECT_EQ(ConfigDir("gw"), "/ProgramData/gw");
}

}  // namespace
}  // namespace kx::appdir
