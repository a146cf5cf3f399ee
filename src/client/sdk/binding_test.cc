/*
 * Tests binding against the scripted user endpoint, with the wincred keyring and a simulated
 * Windows host. The first test checks that a first binding stores both tokens and the private key
 * in protected form, sets both expiries, and makes exactly one refresh request, and that later
 * bindings for the same user or with no user name make none. The second test checks that a missing
 * keyring or a failed refresh stops the function and leaves the state as described.
 */
#include "client/sdk/binding.h"

#include <gtest/gtest.h>

#include "client/sdk/user_test_fixture.h"
#include "keyring/keyring.h"
#include "lib/winsim/testing.h"

namespace kx::client::sdk {
namespace {

class BindingTest : public UserEndpointTest {
 protected:
  // The simulated host lasts for each test, and the wincred keyring is used inside it.
  winsim::ScopedHost sim_;
};

TEST_F(BindingTest, FirstBindingFetchesTheTeamTokenOnce) {
  auto k = keyring::KeyringByName("wincred");
  ASSERT_TRUE(k);
  Context ctx = keyring::WithKeyring(Context::Background(), *k);
  // One scripted answer, for the single refresh_client_token call the first binding makes.
  Script({{200, R"({"bearer_token":"team-token"})"}});
  localkx::state::TeamState team;
  TokenResponse tr{.bearer_token = "client-token", .user_name = "alice",
                   .credentials = {{.group_id = "g1", .private_key = "PRIVATE"}}};
  ASSERT_TRUE(RefreshClientTokenOnUserBinding(*client, ctx, {R"({"h":1})"}, tr, team, clock));
  EXPECT_EQ(team.User, "alice");
  EXPECT_TRUE(team.RawClientToken.starts_with("v1::")) << team.RawClientToken;
  EXPECT_TRUE(team.RawToken.starts_with("v1::")) << team.RawToken;
  EXPECT_EQ(*team.GetDecryptedClientToken(ctx), "client-token");
  EXPECT_EQ(*team.GetDecryptedToken(ctx), "team-token");
  ASSERT_EQ(team.DMCredentials.size(), 1u);
  EXPECT_EQ(*team.DMCredentials[0].GetDecryptedPrivateKey(ctx), "PRIVATE");
  // The token sets no expires_at, so the expiry is the fake clock's now plus 9 hours.
  EXPECT_EQ(team.ClientTokenExpires, localkx::state::Time::At(clock.Now() + std::chrono::hours(9)));
  EXPECT_EQ(team.TokenRefreshAfter, localkx::state::Time::At(clock.Now() + std::chrono::hours(24)));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/v1/refresh_client_token");
  EXPECT_EQ(server.Requests()[0].body, R"({"h":1})");

  // A second binding of the same user leaves the team token alone; an empty
  // user name leaves User alone.
  clock.Advance(std::chrono::hours(1));
  auto refresh_after = team.TokenRefreshAfter;
  SystemTime exp = clock.Now() + std::chrono::hours(2);
  tr.expires_at = exp;
  // User is already alice, so no refresh is made; only the client token, the credentials and the
  // new 2-hour expiry change.
  ASSERT_TRUE(RefreshClientTokenOnUserBinding(*client, ctx, {}, tr, team, clock));
  tr.user_name = "";
  ASSERT_TRUE(RefreshClientTokenOnUserBinding(*client, ctx, {}, tr, team, clock));
  EXPECT_EQ(team.User, "alice");
  EXPECT_EQ(team.TokenRefreshAfter, refresh_after);
  EXPECT_EQ(team.ClientTokenExpires, localkx::state::Time::At(exp));
  // Still one request, so neither later binding reached the refresh endpoint.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(BindingTest, FailuresStopEarly) {
  localkx::state::TeamState team;
  // No keyring: nothing else changes.
  Result<void> s = RefreshClientTokenOnUserBinding(*client, Context::Background(), {}, {.bearer_token = "x"}, team, clock);
  ASSERT_FALSE(s);
  EXPECT_TRUE(team.ClientTokenExpires.IsZero());
  Context ctx = keyring::WithKeyring(Context::Background(), *keyring::KeyringByName("wincred"));
  Script({{500, R"({"type":"internal","code":500,"message":"boom"})"}});
  // The refresh fails with the body's message "boom" after the expiry was set, so User stays
  // empty.
  s = RefreshClientTokenOnUserBinding(*client, ctx, {}, {.bearer_token = "x", .user_name = "bob"}, team, clock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "boom");
  EXPECT_TRUE(team.User.empty());
  EXPECT_FALSE(team.ClientTokenExpires.IsZero());
}

}  // namespace
}  // namespace kx::client::sdk
