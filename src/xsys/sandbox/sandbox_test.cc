/*
 * Runs the sandbox against a simulated host (ScopedHost) and inspects the resulting tokens: a
 * LocalService logon at low integrity, refusals of wrong arguments and of a second logon, a
 * failing hook, and a level-only setup that duplicates the caller's token. Tokens that a test
 * keeps are released as the Command contract requires.
 */
#include "xsys/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include "lib/winsim/security.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/security.h"

namespace kx::xsys::sandbox {
namespace {

using winsim::ScopedHost;

TEST(Sandbox, LocalServiceAtLowLevel) {
  ScopedHost sim;
  Command cmd;
  cmd.Options.argv = {"/bin/true"};
  uint64_t seen = 0;
  SandboxArgs args{"LocalService", "NT AUTHORITY", "", "S-1-16-4096",
                   [&](Command&, uint64_t token) {
                     seen = token;
                     return Ok();
                   }};
  ASSERT_TRUE(WindowsSandbox().Setup(cmd, args));
  ASSERT_TRUE(cmd.Attr);
  ASSERT_NE(cmd.Attr->Token, 0u);
  // The hook is handed the same token that Setup stored.
  EXPECT_EQ(seen, cmd.Attr->Token);
  auto info = winsim::GetTokenInfo(cmd.Attr->Token);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user.sid, "S-1-5-19");
  EXPECT_EQ(info->integrity, 4096u);
  EXPECT_EQ(info->groups[1], "S-1-5-6");

  auto opts = StartOptions(cmd);
  ASSERT_TRUE(opts);
  ASSERT_TRUE(opts->env);
  int found = 0;
  // The child's environment carries the simulated account and level taken from the token.
  for (const auto& e : *opts->env) found += e == "KXSIM_USER=LOCAL SERVICE" || e == "KXSIM_INTEGRITY=4096";
  EXPECT_EQ(found, 2);

  // The command already carries a token now.
  EXPECT_EQ(WindowsSandbox().Setup(cmd, args).error().Message(), "token already set on process");
  // With only a level, the existing token is changed in place instead of being duplicated.
  ASSERT_TRUE(WindowsSandbox().Setup(cmd, {.IntegrityLevel = "S-1-16-0"}));
  EXPECT_EQ(winsim::GetTokenInfo(cmd.Attr->Token)->integrity, 0u);
  // The token belongs to the command, so the test releases it itself.
  EXPECT_TRUE(xwin::CloseHandle(cmd.Attr->Token));
}

TEST(Sandbox, RefusedArguments) {
  ScopedHost sim;
  struct Case {
    SandboxArgs args;
    const char* error;
  } cases[] = {
      {{"localservice", "NT AUTHORITY", "", ""}, "invalid username"},
      {{"Administrator", "NT AUTHORITY", "", ""}, "invalid username"},
      {{"LocalService", "nt authority", "", ""}, "invalid domain"},
      {{"LocalService", "NT AUTHORITY", "pw", ""}, "invalid password"},
  };
  for (const auto& c : cases) {
    Command cmd;
    EXPECT_EQ(WindowsSandbox().Setup(cmd, c.args).error().Message(), c.error);
    // Attr exists even after a refusal because Setup creates it before checking the arguments.
    EXPECT_EQ(cmd.Attr->Token, 0u);
  }
  Command cmd;
  // With neither username nor level the hook sees token 0, and its error gains the "Error from
  // ExtraInitialization" prefix.
  Result<void> st = WindowsSandbox().Setup(cmd, {.ExtraInitialization = [](Command&, uint64_t token) -> Result<void> {
                                             EXPECT_EQ(token, 0u);
                                             return Error("boom");
                                           }});
  EXPECT_EQ(st.error().Message(), "Error from ExtraInitialization: boom");
}

TEST(Sandbox, OnlyALevelDuplicatesOurToken) {
  ScopedHost sim;
  Command cmd;
  ASSERT_TRUE(WindowsSandbox().Setup(cmd, {.IntegrityLevel = "S-1-16-4096"}));
  ASSERT_NE(cmd.Attr->Token, 0u);
  auto dup = winsim::GetTokenInfo(cmd.Attr->Token);
  EXPECT_EQ(dup->integrity, 4096u);
  // The duplicate is a primary token for the same user at the new level, while this process keeps
  // its own level.
  EXPECT_EQ(dup->type, winsim::TokenPrimary);
  EXPECT_EQ(dup->user.user, "Administrator");
  EXPECT_NE(*xwin::GetProcessIntegrityLevel(), xwin::WIL_LOW);
  Command bad;
  // "low" is not SID text, so the level is refused.
  EXPECT_FALSE(WindowsSandbox().Setup(bad, {.IntegrityLevel = "low"}));
}

}  // namespace
}  // namespace kx::xsys::sandbox
