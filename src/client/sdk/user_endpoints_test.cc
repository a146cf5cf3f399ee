// The user-side endpoints against a loopback server with scripted answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client/sdk/server_objects.h"
#include "client/sdk/user_test_fixture.h"

namespace kx::client::sdk {
namespace {

using ::testing::HasSubstr;

// Checks the wire bodies of access and MFA requests: an empty identity is left out, an empty rule
// list is sent as null, and keys keep a fixed order.
TEST_F(UserEndpointTest, AccessRequestBodies) {
  Script({{200, R"({"access_request_id":"ar1"})"}});
  auto id = client->AccessRequest(Context::Background(), "srv1", "server", "type1", "", {});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "ar1");
  auto req = server.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/teams/acme/access_requests");
  EXPECT_EQ(req.body, R"({"resource_id":"srv1","resource_type":"server","request_type_id":"type1","rule_ids":null})");

  // A non-empty identity appears right after resource_id.
  ASSERT_TRUE(client->AccessRequest(Context::Background(), "srv1", "server_account_password_login", "type1", "admin",
                                    {"r1", "r2"}));
  EXPECT_EQ(server.Requests().back().body,
            R"({"resource_id":"srv1","identity":"admin","resource_type":"server_account_password_login",)"
            R"("request_type_id":"type1","rule_ids":["r1","r2"]})");

  // The secret form sets resource_type to "secret" and appends resource_group_id after rule_ids.
  ASSERT_TRUE(client->AccessRequestForSecret(Context::Background(), "sec1", "type2", "rg1", "", {}));
  EXPECT_EQ(server.Requests().back().body,
            R"({"resource_id":"sec1","resource_type":"secret","request_type_id":"type2","rule_ids":null,)"
            R"("resource_group_id":"rg1"})");

  auto mfa = client->CreateMFAApproval(Context::Background(), "server", "", ServerID{"srv1"}, {});
  ASSERT_TRUE(mfa);
  EXPECT_EQ(server.Requests().back().path, "/v1/teams/acme/mfa_approvals");
  EXPECT_EQ(server.Requests().back().body, R"({"resource_type":"server","resource_id":"srv1","rule_ids":null})");
}

// A client built with an empty team name must refuse a team operation with this message and send
// no request at all.
TEST_F(UserEndpointTest, TeamOperationsNeedATeam) {
  auto teamless = NewRemoteClientForTest(NewHTTPClientFactory(opts), NewStaticTokenSource("t"), server.URL(), "",
                                         opts, clock);
  auto id = teamless->AccessRequest(Context::Background(), "srv1", "server", "t", "", {});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "remoteClient: API misuse, teamName is required");
  EXPECT_TRUE(server.Requests().empty());
}

// Each case scripts the MFA poll answers and checks the result, the number of polls and the
// two-second gap between polls. VALID succeeds, INVALID fails, any other state fails by name
// (matching is case-sensitive, so "valid" is unknown), and an HTTP error's message is passed
// through.
TEST_F(UserEndpointTest, MFAPolling) {
  clock.SetAutoAdvance(true);
  const std::string url = "http://" + server.host() + "/poll/1";
  struct Case {
    std::deque<Canned> answers;
    // An empty error means the case must succeed.
    std::string error;  // empty: success
    size_t polls;
  } cases[] = {
      {{{200, R"({"state":"IN_PROGRESS"})"}, {200, R"({"state":"IN_PROGRESS"})"}, {200, R"({"state":"IN_PROGRESS"})"},
        {200, R"({"state":"VALID"})"}},
       "", 4},
      {{{200, R"({})"}}, "encountered unexpected state:  in MFA approval request", 1},
      // An answer without a state keeps the last one.
      {{{200, R"({"state":"IN_PROGRESS"})"}, {200, R"({})"}, {200, R"({"state":"INVALID"})"}},
       "encountered invalid state in MFA approval request, try again", 3},
      {{{200, R"({"state":"valid"})"}}, "encountered unexpected state: valid in MFA approval request", 1},
      {{{403, R"({"type":"forbidden","code":403,"message":"no"})"}}, "no", 1},
  };
  for (const auto& c : cases) {
    size_t before = server.Requests().size();
    Script(c.answers);
    SystemTime start = clock.Now();
    Result<void> s = client->WaitForMFAApproval(Context::Background(), url);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
    auto reqs = RequestsSince(before);
    EXPECT_EQ(reqs.size(), c.polls);
    // Every poll after the first waits two seconds of fake time, e.g. four polls take six seconds.
    EXPECT_EQ(clock.Now() - start, std::chrono::seconds(2 * (c.polls - 1)));
    for (const auto& r : reqs) {
      EXPECT_EQ(r.path, "/poll/1");
      EXPECT_EQ(r.get_header_value("Authorization"), "Bearer t");
    }
  }
}

TEST_F(UserEndpointTest, MFACancelDuringTheWait) {
  Script({{200, R"({"state":"IN_PROGRESS"})"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<void> s;
  // The context is copied into the thread, and the test waits until the poller is blocked in its
  // first Sleep before cancelling.
  std::thread t([&, ctx = ctx] { s = client->WaitForMFAApproval(ctx, "http://" + server.host() + "/poll/2"); });
  ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(20)));
  cancel();
  t.join();
  ASSERT_FALSE(s);
  // Cancelling during the wait must end it with kErrCanceled and no second poll.
  EXPECT_TRUE(s.error().Is(kErrCanceled)) << s.error().Message();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ConditionTypes, LabelsAndPredicates) {
  // Labels are looked up by exact name, so "MFA" is not recognised and reads as "Unknown".
  EXPECT_EQ(ConditionType{"mfa"}.String(), "MFA");
  EXPECT_EQ(ConditionType{"MFA"}.String(), "Unknown");
  EXPECT_EQ(ConditionType{"gateway_with_session_recording"}.String(), "Gateway with Session Recording");
  EXPECT_TRUE(AccessCredentialType{"encrypted-ssh-password"}.NeedsClientKey());
  EXPECT_TRUE(AccessCredentialType{"encrypted-rdp-password"}.IsLMXServerAccountPasswordLogin());
  EXPECT_FALSE(AccessCredentialType{"ssh-password"}.NeedsClientKey());
  EXPECT_FALSE(AccessCredentialType{""}.NeedsClientKey());
  // The ConditionalError must stay reachable through As after Wrap, still carrying its access
  // request id.
  Error e = MakeConditionalError({"access request sent", {"In Progress", "ar1"}}).Wrap("connecting");
  ASSERT_NE(e.As<ConditionalError>(), nullptr);
  EXPECT_EQ(e.As<ConditionalError>()->AccessRequest.AccessRequestId, "ar1");
}

}  // namespace
}  // namespace kx::client::sdk
