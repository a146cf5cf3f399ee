// Every REST operation against the stand-in, driven by one table of cases
// (testdata/operations.json): the call, what must arrive, the canned answer
// and the decoded result. The error cases reuse the same rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/lmx/operation.h"
#include "client/lmx/operation_testing.h"
#include "client/lmx/standin_fixture.h"

namespace kx::client::lmx {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The operations of the public API, by service.
const std::map<std::string, std::vector<std::string>> kExpected = {
    {"Attributes",
     {"FetchGroupAttribute", "FetchUserAttribute", "ListGroupAttributes", "ListTeamUserAttributeConflicts",
      "ListUserAttributes", "UpdateGroupAttribute", "UpdateUserAttribute"}},
    {"Clients", {"FetchClient", "ListClients", "RemoveClient", "UpdateClient"}},
    {"Gateways",
     {"CreateGatewaySetupToken", "DeleteGatewayInstance", "DeleteGatewaySetupToken", "FetchGatewaySetupToken",
      "FetchGatewaySetupTokenAsAgentToken", "GetGatewayInstance", "GetGatewayStatusReport",
      "ListGatewaySetupTokens", "ListGateways", "UpdateGatewayInstance"}},
    {"Groups",
     {"AddUserToGroup", "CreateGroup", "GetGroup", "ListGroups", "ListUsersInGroup", "RemoveGroup",
      "RemoveUserFromGroup", "UpdateGroup"}},
    {"Projects",
     {"CreateResourceGroupProject", "CreateResourceGroupProjectServerEnrollmentToken", "FetchResourceGroupProject",
      "GetPasswordPolicyForProject", "GetResourceGroupProjectServerEnrollmentToken", "GetServerAccountDetails",
      "ListResourceGroupProjectServerEnrollmentTokens", "ListResourceGroupProjects", "ListServerAccountsForProject",
      "ListServerAccountsForServer", "RemoveResourceGroupProject", "RemoveResourceGroupProjectServerEnrollmentToken",
      "UpdatePasswordPolicyForProject", "UpdateResourceGroupProject"}},
    {"ResourceGroups",
     {"CreateResourceGroup", "DeleteResourceGroup", "GetResourceGroup", "ListResourceGroups", "UpdateResourceGroup"}},
    {"Secrets",
     {"CreateSecret", "CreateSecretFolder", "DeleteSecret", "DeleteSecretFolder", "GetSecret", "GetSecretFolder",
      "ListSecretFolderItems", "ListTopLevelSecretFoldersForProject", "ListTopLevelSecretFoldersForTeam",
      "ListTopLevelSecretFoldersForUser", "ResolveSecretOrFolder", "RevealSecret", "UpdateSecret",
      "UpdateSecretFolder"}},
    {"SecurityPolicy",
     {"CreateSecurityPolicy", "DeleteSecurityPolicy", "GetSecurityPolicy", "ListSecurityPolicies",
      "UpdateSecurityPolicy"}},
    {"Servers",
     {"DeleteResourceGroupProjectServer", "GetResourceGroupProjectServer",
      "ListAllServerAccountResourcesForDelegatedSecurityAdmin", "ListAllServerAccountResourcesForSecurityAdmin",
      "ListAllServersForAdmin", "ListResourceGroupProjectServers", "ResolveResource"}},
    {"ServiceUsers",
     {"CreateServiceUser", "DeleteServiceUserKey", "GetServiceUser", "IssueServiceToken", "ListServiceUserKeys",
      "ListServiceUsers", "RotateServiceUserKey", "ServiceUserUpdate"}},
    {"Teams",
     {"FetchStatsForTeam", "GetTeamSettings", "GetVaultJWKS", "ListRoles", "ListServers", "UpdateTeamSettings"}},
    {"Users", {"GetUser", "ListUserGroups", "ListUsers"}},
};

// The operations whose 403 answer carries the user's access methods.
const std::set<std::string> kAccessMethods403 = {
    "CreateSecret", "CreateSecretFolder", "DeleteSecret", "DeleteSecretFolder", "GetSecret", "GetSecretFolder",
    "ListSecretFolderItems", "ListTopLevelSecretFoldersForProject", "RevealSecret", "UpdateSecret",
    "UpdateSecretFolder"};

// Decodes %XX escapes into bytes. Any other character, a lone "%" or "%" without two hex digits is
// copied unchanged, so "a%2Fb" becomes "a/b" and "a%zz" stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // The two hex digits are read in base 16, and the index then skips past them.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The table is read and parsed on first use only, and the parsed value is kept for the rest of the
// process. A missing file yields empty text, which makes json::parse throw.
const json& Rows() {
  static const json* rows = [] {
    std::ifstream in(std::string(LMX_TESTDATA) + "/operations.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return new json(json::parse(ss.str()));
  }();
  return *rows;
}

// Builds the textual call of a row: "args" must be an array of strings, "set" a list of [name,
// value] pairs, and "body" is dumped back to JSON text. with_body=false leaves the body unset, to
// reach the missing-body refusal.
testing::Invocation Call(const json& row, bool with_body = true) {
  testing::Invocation in;
  in.args = row["args"].get<std::vector<std::string>>();
  for (const auto& s : row.value("set", json::array())) in.setters.emplace_back(s[0], s[1]);
  if (with_body && row.contains("body")) in.body = row["body"].dump();
  return in;
}

class OperationsTest : public PipelineTest {
 protected:
  // Runs `check` on each row; an ASSERT ends only that row.
  template <typename F>
  static void ForEachRow(F check) {
    // SCOPED_TRACE tags every failure with the row's operation name.
    for (const auto& row : Rows()) {
      SCOPED_TRACE(row["op"].get<std::string>());
      check(row);
    }
  }

  // Answers the row's request with `answer` (method, path) and calls it.
  testing::Invoked Run(APIClient& api, const json& row, const json& answer, bool with_body = true) {
    // Earlier answers and recorded requests are cleared, so each call sees only its own canned
    // answer and request.
    server_->ClearAnswers();
    server_->ClearRequests();
    std::string target = row["target"];
    json a = answer;
    a["method"] = row["method"];
    // The answer takes the row's method and the decoded form of its target.
    a["path"] = Unescape(target);
    Answer(a);
    auto got = testing::Invoke(api, Context::Background(), row["op"].get<std::string>(), Call(row, with_body));
    EXPECT_TRUE(got) << got.error().Message();
    // When Invoke itself fails, an empty Invoked is returned. Its missing response then makes the
    // caller's ASSERT end the row.
    return got ? std::move(*got) : testing::Invoked{};
  }
};

// Checks the generated table against kExpected. It also checks each trace key: the lowercased
// service, then "api.", then the name with its first letter lowered, so ("Secrets",
// "CreateSecret") gives "secretsapi.createSecret".
TEST_F(OperationsTest, TheTableHoldsEveryOperationOnce) {
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& spec : op::Operations()) {
    std::string service(spec.service), name(spec.name);
    got[service].push_back(name);
    std::transform(service.begin(), service.end(), service.begin(), [](unsigned char c) { return std::tolower(c); });
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    const std::string want_key = service + "api." + name;
    EXPECT_EQ(spec.trace_key, want_key);
  }
  // kExpected lists names in sorted order, so each service's names are sorted before the
  // comparison.
  for (auto& [service, names] : got) std::sort(names.begin(), names.end());
  EXPECT_EQ(got, kExpected);
  // 91 is the sum of the twelve service lists in kExpected.
  EXPECT_EQ(op::Operations().size(), 91u);
  EXPECT_EQ(got.size(), 12u);

  // One case per operation, so that a missing row shows.
  std::map<std::string, int> rows;
  // Counts rows per operation, so that a duplicated row gives 2 and a missing one 0.
  for (const auto& row : Rows()) ++rows[row["op"]];
  for (const auto& spec : op::Operations()) EXPECT_EQ(rows[std::string(spec.name)], 1) << spec.name;
  EXPECT_EQ(rows.size(), 91u);
}

TEST_F(OperationsTest, EveryOperationOnTheWire) {
  auto api = Client();
  ForEachRow([&](const json& row) {
    auto got = Run(*api, row, row["answer"]);
    EXPECT_FALSE(got.error) << got.error->Message();
    ASSERT_TRUE(got.response);
    // Headers in the canned answer must come back unchanged on the response.
    const json headers = row["answer"].value("headers", json::object());
    for (const auto& [k, v] : headers.items()) {
      EXPECT_EQ(got.response->Header.Get(k), v.get<std::string>());
    }
    // The result is compared as parsed JSON, so key order and spacing play no part. A row without
    // "result" must yield no result at all.
    if (row.contains("result")) {
      ASSERT_TRUE(got.result);
      ASSERT_TRUE(*got.result) << got.result->error().Message();
      EXPECT_EQ(json::parse(**got.result), row["result"]);
    } else {
      EXPECT_FALSE(got.result);
    }

    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto& req = reqs[0];
    EXPECT_EQ(req.method, row["method"].get<std::string>());
    // The part of the target before "?" must equal the row's escaped target, and the query is
    // compared on its own.
    EXPECT_EQ(req.target.substr(0, req.target.find('?')), row["target"].get<std::string>());
    EXPECT_EQ(req.query, row.value("query", ""));
    // A "?" may appear only when the row expects a query.
    EXPECT_EQ(req.target.find('?') != std::string::npos, row.contains("query"));
    const bool body = row.contains("body");
    if (body) {
      // "sent" gives the body expected on the wire when it differs from the body given; by default
      // it is the given body.
      EXPECT_EQ(json::parse(req.body), row.value("sent", row["body"]));
      EXPECT_EQ(req.headers["content-type"], "application/json");
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_EQ(req.headers.count("content-type"), 0u);
    }
    // Accept with a result, and copied from a JSON body's Content-Type.
    if (row.value("accept", row.contains("result") || body)) {
      EXPECT_EQ(req.headers["accept"], "application/json");
    } else {
      EXPECT_EQ(req.headers.count("accept"), 0u);
    }
    // The default client authenticates with this fixed user token.
    EXPECT_EQ(req.headers["authorization"], "Bearer user-token-1");
  });
}

// Rows with setters are rerun with the setters removed; the request must then carry the bare
// target and an empty query.
TEST_F(OperationsTest, ListingsWithoutSettersSendNoQuery) {
  auto api = Client();
  ForEachRow([&](const json& row) {
    if (!row.contains("set")) return;
    json bare = row;
    bare.erase("set");
    (void)Run(*api, bare, row["answer"]);
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, row["target"].get<std::string>());
    EXPECT_EQ(reqs[0].query, "");
  });
}

// Every row without a result meets five canned answers. The 2xx answers succeed without a result
// whatever their body, while 404 and 500 become APIErrors named by their status line, with the raw
// body kept on the response.
TEST_F(OperationsTest, StatusesOfOperationsWithoutResult) {
  struct Case {
    std::string name;
    json answer;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"204", {{"status", 204}}, ""},
      {"200 empty", {{"status", 200}}, ""},
      {"200 JSON", {{"status", 200}, {"body", {{"id", "x"}}}}, ""},
      {"404 JSON", {{"status", 404}, {"body", {{"message", "not found"}}}}, "404 Not Found"},
      {"500 HTML",
       {{"status", 500}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>oops</html>"}},
       "500 Internal Server Error"},
  };
  auto api = Client();
  int rows = 0;
  ForEachRow([&](const json& row) {
    // Rows with a result are left out, so the count below covers only operations without one.
    if (row.contains("result")) return;
    ++rows;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = Run(*api, row, c.answer);
      ASSERT_TRUE(got.response);
      EXPECT_EQ(got.response->StatusCode, c.answer["status"]);
      EXPECT_FALSE(got.result);
      if (c.error.empty()) {
        EXPECT_FALSE(got.error) << got.error->Message();
        continue;
      }
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->Message(), c.error);
      ASSERT_NE(got.error->As<APIError>(), nullptr);
      EXPECT_EQ(got.error->As<APIError>()->Message, c.error);
      // String bodies are sent as they are, and object bodies are dumped, so the expected text
      // follows the same choice.
      std::string want_body = c.answer["body"].is_string() ? c.answer["body"].get<std::string>()
                                                           : c.answer["body"].dump();
      EXPECT_EQ(got.response->Body, want_body);
    }
  });
  // 21 rows of the table have no result; a change to the table changes this count.
  EXPECT_EQ(rows, 21);
}

// A 403 is sent to every row. It must always give an error and a response, and the access-methods
// payload appears only for the operations in kAccessMethods403.
TEST_F(OperationsTest, ForbiddenIsAnAPIErrorOutsideTheSecretsWithAccessMethods) {
  auto api = Client();
  // {"list": []} is the body that the flagged operations decode into their access-methods payload.
  const json forbidden = {{"status", 403}, {"body", {{"list", json::array()}}}};
  ForEachRow([&](const json& row) {
    const std::string name = row["op"];
    auto got = Run(*api, row, forbidden);
    ASSERT_TRUE(got.error);
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->StatusCode, 403);
    // Flagged operations must carry ErrNonDefaultResponse with status 403; all others give the
    // plain "403 Forbidden" APIError.
    if (kAccessMethods403.count(name)) {
      auto* p = got.error->As<ErrNonDefaultResponse>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->StatusCode, 403);
    } else {
      EXPECT_EQ(got.error->Message(), "403 Forbidden");
      EXPECT_NE(got.error->As<APIError>(), nullptr);
    }
  });
}

TEST_F(OperationsTest, MissingBodiesAreRefusedBeforeAnythingIsSent) {
  // Service keys: a refused call must not even fetch a token.
  auto api = Client({{"API_KEY", "key-1"}, {"API_SECRET", "Sec-Ret-42"}});
  int rows = 0;
  ForEachRow([&](const json& row) {
    // A row without a body must not declare a missing-body message either.
    if (!row.contains("body")) {
      EXPECT_FALSE(row.contains("missing"));
      return;
    }
    ++rows;
    ASSERT_TRUE(row.contains("missing"));
    // Every row with a body is run without it, so every such row must belong to an operation whose
    // body is required.
    auto got = Run(*api, row, row["answer"], /*with_body=*/false);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Message(), row["missing"].get<std::string>());
    EXPECT_FALSE(got.response);
    EXPECT_FALSE(got.result);
    EXPECT_TRUE(server_->Requests().empty());
  });
  // 27 rows of the table carry a body.
  EXPECT_EQ(rows, 27);
}

// Only a 204 drops a decoded result, so the 404 body is decoded into a User. That result marshals
// the same as a default User, alongside the APIError.
TEST_F(OperationsTest, GetUserNotFoundDecodesTheErrorBodyAsAnEmptyUser) {
  auto api = Client();
  Answer({{"path", "/v1/teams/team1/users/nobody"}, {"status", 404}, {"body", {{"message", "no such user"}}}});
  auto r = api->UsersAPI->GetUser(Context::Background(), "team1", "nobody").Execute();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "404 Not Found");
  EXPECT_NE(r.error->As<APIError>(), nullptr);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 404);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->MarshalJSON().value(), User().MarshalJSON().value());
}

// The calls pass team and resource group in different argument orders; each value must still land
// in its own placeholder.
TEST_F(OperationsTest, PathArgumentsGoWhereTheirNamesSay) {
  auto api = Client();
  auto ctx = Context::Background();
  (void)api->ResourceGroupsAPI->GetResourceGroup(ctx, "rg1", "team1").Execute();
  (void)api->ServersAPI->ListAllServerAccountResourcesForDelegatedSecurityAdmin(ctx, "team1", "rg1").Execute();
  (void)api->ProjectsAPI->GetServerAccountDetails(ctx, "rg1", "pj1", "team1", "sa1").Execute();
  // Names are always sent, even when the caller set none.
  (void)api->ServersAPI->ResolveResource(ctx).ResolveResourceNamesRequest(ResolveResourceNamesRequest()).Execute();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/v1/teams/team1/resource_groups/rg1");
  EXPECT_EQ(reqs[1].target, "/v1/teams/team1/resource_groups/rg1/all_server_accounts");
  EXPECT_EQ(reqs[2].target, "/v1/teams/team1/resource_groups/rg1/projects/pj1/server_accounts/sa1");
  EXPECT_EQ(reqs[3].target, "/v1/resolve");
  // Even an empty ResolveResourceNamesRequest sends a "names" key.
  EXPECT_TRUE(json::parse(reqs[3].body).contains("names")) << reqs[3].body;
}

TEST_F(OperationsTest, ListingsOfSeveralMegabytesAreRead) {
  // 5 << 20 is 5,242,880 characters, so the listing body is a little over 5 MiB and must be read
  // whole.
  const std::string name(5 << 20, 'w');
  Answer({{"path", "/v1/teams/team1/all_servers"}, {"body", {{"list", {{{"hostname", name}}}}}}});
  auto api = Client();
  auto r = api->ServersAPI->ListAllServersForAdmin(Context::Background(), "team1").Execute();
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(r.result && r.result->List && r.result->List->size() == 1);
  EXPECT_EQ((*r.result->List)[0].Hostname, name);
}

// With service keys, the client's token cache posts to the same path as IssueServiceToken. The
// token the operation returns must not replace the cached one.
TEST_F(OperationsTest, IssueServiceTokenLeavesTheTokenCacheAlone) {
  auto api = Client({{"API_KEY", "key-1"}, {"API_SECRET", "Sec-Ret-42"}});
  const std::string path = "/v1/teams/team/service_token";
  // The first POST is the cache's own, the second the operation's, whose
  // token is for another team.
  Answer({{{"method", "POST"}, {"path", path}, {"times", 1},
           {"body", {{"bearer_token", "cache-token"}, {"expires_at", "2030-01-01T00:00:00Z"}, {"team_name", "team"}}}},
          {{"method", "POST"}, {"path", path}, {"times", 1},
           {"body", {{"bearer_token", "op-token"}, {"expires_at", "2030-01-01T00:00:00Z"}, {"team_name", "other"}}}},
          {{"path", "/v1/teams/team/users"}, {"body", {{"list", json::array()}}}}});
  IssueServiceTokenRequestBody body;
  body.KeyId = "key-2";
  body.KeySecret = "another";
  auto issued =
      api->ServiceUsersAPI->IssueServiceToken(Context::Background(), "team").IssueServiceTokenRequestBody(body).Execute();
  ASSERT_FALSE(issued.error) << issued.error->Message();
  ASSERT_TRUE(issued.result);
  EXPECT_EQ(issued.result->BearerToken, "op-token");
  auto listed = api->UsersAPI->ListUsers(Context::Background(), "team").Execute();
  ASSERT_FALSE(listed.error) << listed.error->Message();

  auto posts = server_->RequestsTo(path);
  ASSERT_EQ(posts.size(), 2u);
  // The first POST is the cache's, made with key-1; the second is the operation's, made with key-2
  // and authorized by the cached token.
  EXPECT_EQ(json::parse(posts[0].body)["key_id"], "key-1");
  EXPECT_EQ(json::parse(posts[1].body)["key_id"], "key-2");
  EXPECT_EQ(posts[1].headers["authorization"], "Bearer cache-token");
  auto calls = server_->RequestsTo("/v1/teams/team/users");
  ASSERT_EQ(calls.size(), 1u);
  // The later listing still uses cache-token, which shows that op-token never entered the cache.
  EXPECT_EQ(calls[0].headers["authorization"], "Bearer cache-token");
}

}  // namespace
}  // namespace kx::client::lmx
