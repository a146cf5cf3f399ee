/*
 * Tests the session endpoints against the loopback server of UserEndpointTest, where Script queues
 * canned status and body answers that are served in order, server.Requests() returns every request
 * received, and a fake clock stands in for real time. Each test drives a client call and then
 * checks both the decoded result and the exact paths, targets, headers and bodies that went out,
 * so the wire shape of each endpoint is pinned down here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "client/sdk/user_test_fixture.h"
#include "lib/jose/jwk.h"

namespace kx::client::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// With auto-advance on, each one-second Sleep moves the fake clock at once, so the three polls
// cost two seconds of fake time and no real waiting.
TEST_F(UserEndpointTest, LoginApprovedOnTheThirdPoll) {
  clock.SetAutoAdvance(true);
  const std::string token_url = "http://" + server.host() + "/v1/client_logins/l1/token";
  // The first answer has an empty token_url and only the approving poll supplies one, so the token
  // fetch reaching reqs[4] proves WaitForClientLogin uses the polled record rather than the one it
  // was given.
  Script({{200, R"({"id":"l1","approved":false,"token_url":"","complete_login_url":"https://x/approve"})"},
          {200, R"({"approved":false})"},
          {200, R"({"approved":false})"},
          {200, R"({"approved":true,"user_name":"alice","token_url":")" + token_url + R"("})"},
          {200, R"({"bearer_token":"ct","user_name":"mallory","credentials":[{"group_id":"g"}]})"}});
  auto login = client->ClientLogin(Context::Background(), R"({"hostname":"pc"})");
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->complete_login_url, "https://x/approve");
  SystemTime start = clock.Now();
  auto tok = client->WaitForClientLogin(Context::Background(), *login);
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->bearer_token, "ct");
  EXPECT_EQ(tok->user_name, "alice");
  // No expires_at in the token answer leaves the optional empty instead of holding a zero time.
  EXPECT_FALSE(tok->expires_at);
  ASSERT_EQ(tok->credentials.size(), 1u);
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(2));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);  // the login, three polls, the token
  EXPECT_EQ(reqs[0].path, "/v1/client_logins");
  EXPECT_EQ(reqs[0].body, R"({"hostname":"pc"})");
  EXPECT_EQ(reqs[1].path, "/v1/client_logins/l1");
  EXPECT_EQ(reqs[4].path, "/v1/client_logins/l1/token");
  // "Bearer t" comes from the fixture's token source and must reach the absolute token URL too.
  EXPECT_EQ(reqs[4].get_header_value("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[4].body, R"({"include_dm_credentials":false})");
}

// Slashes, dots and question marks in ids must be percent-encoded so they stay inside one path
// segment and cannot climb to other paths or start a query.
TEST_F(UserEndpointTest, IdsInPathsAreOneSegment) {
  Script({{200, R"({"approved":true,"token_url":"http://)" + server.host() + R"(/v1/tok"})"},
          {200, R"({"bearer_token":"x"})"},
          {200, R"({"type":"token","token":"k"})"}});
  // Only the id is set, so the first poll answers approved with a token_url and the second
  // scripted answer serves the token fetch.
  ASSERT_TRUE(client->WaitForClientLogin(Context::Background(), {.id = "../teams/x?y"}));
  ASSERT_TRUE(client->CreateKubernetesCredentials(Context::Background(), "c/../../info"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/client_logins/..%2Fteams%2Fx%3Fy");
  // Team endpoints gain the /teams/acme prefix before the escaped id.
  EXPECT_EQ(reqs[2].target, "/v1/teams/acme/kubernetes/clusters/c%2F..%2F..%2Finfo/credentials");
  // Plain ids are unchanged.
  ASSERT_TRUE(client->CreateKubernetesCredentials(Context::Background(), "k-1"));
  EXPECT_EQ(server.Requests().back().target, "/v1/teams/acme/kubernetes/clusters/k-1/credentials");
}

TEST_F(UserEndpointTest, SessionEndpoints) {
  Script({{200, R"({"team":"acme","user":"alice","current_capabilities":["ssh","rdp"]})"}});
  auto info = client->TokenInfo(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Username, "alice");
  EXPECT_TRUE(info->HasCapability("ssh"));
  EXPECT_FALSE(info->HasCapability("SSH"));

  Script({{204, ""}});
  ASSERT_TRUE(client->UnenrollClient(Context::Background()));
  EXPECT_EQ(server.Requests().back().path, "/v1/teams/acme/client_unenroll");

  // The cluster list must decode both as a bare array and when wrapped under "list".
  for (std::string body : {R"([{"id":"k1","labels":{"a":"b"},"created_at":"2024-05-01T10:00:00Z"}])",
                           R"({"list":[{"id":"k1","labels":{"a":"b"},"created_at":"2024-05-01T10:00:00Z"}]})"}) {
    Script({{200, body}});
    auto clusters = client->ListKubernetesClusters(Context::Background());
    ASSERT_TRUE(clusters) << clusters.error().Message();
    ASSERT_EQ(clusters->size(), 1u);
    EXPECT_EQ((*clusters)[0].id, "k1");
  }

  Script({{200, R"({"bearer_token":"ft"})"}});
  // An empty via list must be sent as null, and with no expires_at in the answer the token gets
  // the 165-second fallback from the fake clock.
  auto ft = client->ForwardTrustToken(Context::Background(), {"host1", {}});
  ASSERT_TRUE(ft);
  EXPECT_EQ(ft->expires_at, clock.Now() + std::chrono::seconds(165));
  EXPECT_EQ(server.Requests().back().body, R"({"target":"host1","via":null})");
  Script({{200, R"({"bearer_token":"ft","expires_at":"2030-01-01T00:00:00Z"})"}});
  ft = client->ForwardTrustToken(Context::Background(), {"host1", {"gw1"}});
  ASSERT_TRUE(ft);
  EXPECT_EQ(FormatRFC3339(ft->expires_at), "2030-01-01T00:00:00Z");
  EXPECT_EQ(server.Requests().back().body, R"({"target":"host1","via":["gw1"]})");

  auto key = jose::Jwk::Generate("EC", "P-256");
  ASSERT_TRUE(key);
  auto pub = key->Public();
  ASSERT_TRUE(pub);
  // The answer's key_id differs from the one asked for and the key is still accepted, because the
  // decoder never reads key_id.
  Script({{200, R"({"key_id":"other","public_keys":[)" + pub->ToJSON() + "]}"}});
  auto keys = client->GatewaySigningKeys(Context::Background(), "a b&c");
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  // The space becomes + and the ampersand %26, so the key id stays a single query value.
  EXPECT_EQ(server.Requests().back().target, "/v1/teams/acme/gateway_signing_keys?key_id=a+b%26c");
}

}  // namespace
}  // namespace kx::client::sdk
