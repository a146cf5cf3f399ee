// The user client's endpoints against the stand-in platform: every call and
// the exact bodies the platform receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/sdk/remote_client.h"
#include "client/sdk/server_objects.h"
#include "lib/jose/jwk.h"
#include "standin.h"
#include "support/standin_env.h"

namespace kx::standin {
namespace {

namespace sdk = client::sdk;
using ::testing::ElementsAre;

constexpr const char* kScenario = R"({
  "team": "acme",
  "client_login": {"user": "alice", "approve_after_polls": 3},
  "client_capabilities": ["ssh"],
  "mfa_states": [{"state": "IN_PROGRESS"}, {"state": "IN_PROGRESS"}, {"state": "IN_PROGRESS"}, {"state": "VALID"}],
  "projects": [{"name": "a", "team": "acme"}, {"name": "b", "team": "acme"}],
  "servers": [
    {"id": "s1", "hostname": "s1", "project_name": "a", "state": "ACTIVE", "labels": {"env": "prod"}},
    {"id": "s2", "hostname": "s2", "project_name": "a", "state": "ACTIVE", "labels": {"env": "dev"}},
    {"id": "s3", "hostname": "s3", "project_name": "b", "state": "ACTIVE", "labels": {"env": "prod"}},
    {"id": "s4", "hostname": "s4", "project_name": "c", "state": "ACTIVE", "labels": {"env": "prod"}},
    {"id": "s5", "hostname": "s5", "project_name": "b", "state": "ACTIVE", "labels": {"env": "qa"}},
    {"id": "s6", "hostname": "s6", "project_name": "a", "state": "ACTIVE", "labels": {"env": "prod"}}],
  "kubernetes_clusters": [{"id": "k1", "api_url": "https://k8s"}]
})";

using testsupport::StandInEnv;
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandInEnv);

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StandIn::New(kScenario, StandInEnv::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin = std::move(*s);
    ASSERT_TRUE(standin->Start());
    base = standin->BaseURL() + "/v1";
    clock.SetAutoAdvance(true);
    team = sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts),
                                       sdk::NewStaticTokenSource(standin->IssueToken("client-1")), base, "acme",
                                       opts, clock);
  }
  void TearDown() override {
    if (standin) standin->Stop();
  }
  nlohmann::json LastBody(const std::string& path) {
    auto r = standin->RequestsTo(path);
    EXPECT_FALSE(r.empty()) << path;
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(r.back().body);
  }

  std::unique_ptr<StandIn> standin;
  std::string base;
  sdk::Options opts;
  FakeClock clock{SystemClock().Now()};
  std::shared_ptr<sdk::remoteClient> team;
};

TEST_F(ClientE2E, AccessRequestsAndMFA) {
  const Context ctx = Context::Background();
  auto id = team->AccessRequest(ctx, "s1", "server", "art-1", "", {});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(standin->RequestsTo("/v1/teams/acme/access_requests").back().body,
            R"({"resource_id":"s1","resource_type":"server","request_type_id":"art-1","rule_ids":null})");
  ASSERT_TRUE(team->AccessRequestForSecret(ctx, "sec-1", "art-2", "", "", {"r1"}));
  EXPECT_EQ(LastBody("/v1/teams/acme/access_requests")["resource_type"], "secret");

  auto mfa = team->CreateMFAApproval(ctx, "server", "", sdk::ServerID{"s1"}, {});
  ASSERT_TRUE(mfa) << mfa.error().Message();
  SystemTime start = clock.Now();
  ASSERT_TRUE(team->WaitForMFAApproval(ctx, mfa->PollingURL));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(6));
  EXPECT_EQ(standin->RequestsTo("/v1/mfa_approvals/" + mfa->MFAApprovalID).size(), 4u);
}

TEST_F(ClientE2E, SearchOverThreePages) {
  auto sel = labels::Parse("project_name in (a,b),labels.env=prod");
  ASSERT_TRUE(sel);
  sdk::ServerFilter f{.Count = 2};
  f.applySelectorAgainstAPI(*sel);
  f.Selector = *sel;
  auto got = team->searchServers(Context::Background(), &f);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const auto& s : *got) ids.push_back(s.ID.id);
  EXPECT_THAT(ids, ElementsAre("s1", "s3", "s6"));
  auto reqs = standin->RequestsTo("/v1/teams/acme/servers");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query,
            "count=2&project_name=a&project_name=b&selector=labels.env%3Dprod%2Cproject_name+in+%28a%2Cb%29");


  auto assigned = labels::Parse("assigned");
  ASSERT_TRUE(assigned);
  sdk::ProjectsFilter pf = sdk::NewProjectFilterFromSelectors(*assigned);
  auto projects = team->SearchProjects(Context::Background(), &pf);
  ASSERT_TRUE(projects) << projects.error().Message();
  EXPECT_EQ(projects->size(), 2u);
  EXPECT_EQ(standin->RequestsTo("/v1/teams/acme/projects").back().query, "count=100&self=true");
}

TEST_F(ClientE2E, LoginAndSessionCalls) {
  const Context ctx = Context::Background();
  auto login = team->ClientLogin(ctx, R"({"hostname":"pc-1"})");
  ASSERT_TRUE(login) << login.error().Message();
  auto tok = team->WaitForClientLogin(ctx, *login);
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->user_name, "alice");
  EXPECT_FALSE(tok->bearer_token.empty());
  EXPECT_EQ(standin->RequestsTo("/v1/client_logins/" + login->id).size(), 3u);

  auto info = team->TokenInfo(ctx);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->HasCapability("ssh"));
  auto clusters = team->ListKubernetesClusters(ctx);
  ASSERT_TRUE(clusters);
  ASSERT_EQ(clusters->size(), 1u);
  auto cred = team->CreateKubernetesCredentials(ctx, "k1");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->token, "kube-k1");
  auto ft = team->ForwardTrustToken(ctx, {"s1", {"gw"}});
  ASSERT_TRUE(ft);
  EXPECT_FALSE(ft->bearer_token.empty());
  ASSERT_TRUE(team->GatewaySigningKeys(ctx, "kid-1"));
  ASSERT_TRUE(team->UnenrollClient(ctx));
}

}  // namespace
}  // namespace kx::standin
