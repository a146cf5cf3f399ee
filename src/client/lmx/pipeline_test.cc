// The request pipeline, service tokens and operations against the stand-in
// platform, on a fake clock: waits are recorded, never slept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "client/lmx/client.h"
#include "client/lmx/standin_fixture.h"
#include "client/lmx/systime.h"
#include "lib/jose/jwe.h"

namespace kx::client::lmx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Path of secret s1 in project pj of resource group rg; DELETE and GET on it are answered by the
// Outcomes test.
const std::string kSecretPath = "/v1/teams/team/resource_groups/rg/projects/pj/secrets/s1";
// Path that ListTopLevelSecretFoldersForUser(ctx, "team") requests; most tests answer it with an
// empty list and count the requests sent to it.
const std::string kUserSecrets = "/v1/teams/team/secrets";

// Each case answers the user-secrets path with 429 a set number of times, then with success, and
// checks the error, every recorded wait, the log lines and how many requests were sent.
TEST_F(PipelineTest, RateLimitedRunsWaitAndRetry) {
  struct Case {
    std::string name;
    // How many 429 answers come before the success answer; it is sent as the answer's "times".
    int limited;
    std::string retry_at;  // empty: no header
    std::string error;
    // The pair count is the number of retries expected; {3, {5s, 10s}} is the vector fill
    // constructor, so it means three waits, each between 5 and 10 seconds.
    std::vector<std::pair<Duration, Duration>> waits;  // bounds of each wait
    std::string logged;
  };
  // Epoch seconds 3600 past 1700000000; since "1700000010" is the ten-seconds-ahead case, this
  // value is one hour ahead of the fake now.
  const std::string hour = std::to_string(1700000000 + 3600);
  // An hour-ahead header gives one recorded 30 s wait while the log still states 1h0m; 1700000010
  // gives a wait of 10.1 to 13 s; a header that is not a number fails before any wait.
  std::vector<Case> cases = {
      {"three then success", 3, "", "", {3, {std::chrono::seconds(5), std::chrono::seconds(10)}}, ""},
      {"four is too many", 4, "", "429 Too Many Requests", {3, {std::chrono::seconds(5), std::chrono::seconds(10)}},
       ""},
      {"an hour ahead waits the longest back-off", 1, hour, "", {{std::chrono::seconds(30), std::chrono::seconds(30)}},
       "waiting 1h0m"},
      {"ten seconds ahead", 1, "1700000010", "", {{std::chrono::milliseconds(10100), std::chrono::seconds(13)}}, ""},
      {"not a number fails at once", 1, "soon", "error executing the API request: parsing X-RateLimit-Retry-At", {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers, requests, clock and captured stderr are reset so that one case's counts and log
    // lines do not carry into the next.
    server_->ClearAnswers();
    server_->ClearRequests();
    clock_.Set(kNow);
    err_.clear();
    json limited{{"path", kUserSecrets}, {"status", 429}, {"times", c.limited}, {"body", {{"message", "slow down"}}}};
    // The header is attached only when the case sets it, so the first two cases test the default
    // back-off.
    if (!c.retry_at.empty()) limited["headers"] = {{"X-RateLimit-Retry-At", c.retry_at}};
    // The limited answer serves its first `limited` requests, and the list answer serves the
    // request after them.
    Answer({limited, {{"path", kUserSecrets}, {"body", {{"list", json::array()}}}}});
    auto api = Client();
    // Only sleeps logged after this point belong to this case's Execute; earlier entries are
    // erased below.
    size_t sleeps_before = clock_.SleepLog().size();
    auto r = api->SecretsAPI->ListTopLevelSecretFoldersForUser(Context::Background(), "team").Execute();
    if (c.error.empty()) {
      ASSERT_FALSE(r.error) << r.error->Message();
      ASSERT_TRUE(r.result);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(r.error->Message(), HasSubstr(c.error));
    }
    auto sleeps = clock_.SleepLog();
    sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<long>(sleeps_before));
    // The number of sleeps must equal the number of retries; for "soon" this is zero.
    ASSERT_EQ(sleeps.size(), c.waits.size());
    for (size_t i = 0; i < sleeps.size(); ++i) {
      EXPECT_GE(sleeps[i], c.waits[i].first);
      EXPECT_LE(sleeps[i], c.waits[i].second);
    }
    // Each wait writes one "rate limited" log line, so this count matches the number of sleeps.
    EXPECT_EQ(Count("Request was rate limited, waiting "), static_cast<int>(c.waits.size())) << err_;
    if (!c.logged.empty()) {
      EXPECT_THAT(err_, HasSubstr(c.logged));
    }
    // One request per wait plus the last: "four is too many" sends 3 + 1 = 4 requests, all
    // answered 429, and "soon" sends 1.
    size_t sent = c.waits.size() + 1;
    EXPECT_EQ(server_->RequestsTo(kUserSecrets).size(), sent);
    // When retries run out, the last 429 still comes back as an APIError together with its
    // response.
    if (c.error == "429 Too Many Requests") {
      EXPECT_TRUE(r.error->As<APIError>());
      EXPECT_EQ(r.response->StatusCode, 429);
    }
  }
}

// Nothing is expected to answer on a fresh free port, so the call fails without a response: one
// error log naming attempt 1, and no sleep recorded.
TEST_F(PipelineTest, ARefusedConnectionIsNotRetried) {
  int port = standin::testing::FreePort();
  auto api = Client({}, {WithHost("https://127.0.0.1:" + std::to_string(port))});
  auto r = api->SecretsAPI->ListTopLevelSecretFoldersForTeam(Context::Background(), "team").Execute();
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.error->Message(), HasSubstr("error executing the API request: "));
  EXPECT_EQ(Count("[ERROR]"), 1) << err_;
  EXPECT_THAT(err_, HasSubstr("attempt 1"));
  EXPECT_TRUE(clock_.SleepLog().empty());
}

// With API_KEY and API_SECRET set, the client POSTs for a service token once and reuses it on both
// calls.
TEST_F(PipelineTest, ServiceTokensAreFetchedOnceAndSent) {
  std::map<std::string, std::string> env = {{"API_KEY", "key-1"}, {"API_SECRET", "Sec-Ret-42"}};
  Answer({{"path", kUserSecrets}, {"body", {{"list", json::array()}}}});
  // cURL printing is on, so the checks below also show that neither the token nor the secret
  // reaches the log.
  auto api = Client(env, {WithEnablePrintCurl(true)});
  for (int i = 0; i < 2; ++i) {
    auto r = api->SecretsAPI->ListTopLevelSecretFoldersForUser(Context::Background(), "team").Execute();
    ASSERT_FALSE(r.error) << r.error->Message();
  }
  auto posts = server_->RequestsTo("/v1/teams/team/service_token");
  ASSERT_EQ(posts.size(), 1u);
  // The POST body carries the key id and secret as key_id and key_secret.
  EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({"key_id":"key-1","key_secret":"Sec-Ret-42"})"));
  auto calls = server_->RequestsTo(kUserSecrets);
  ASSERT_EQ(calls.size(), 2u);
  // The second call still carries the token from the single POST, so the token is kept between
  // calls.
  EXPECT_EQ(calls[1].headers["authorization"], "Bearer svc-token-1");
  EXPECT_THAT(err_, Not(HasSubstr("svc-token-1")));
  EXPECT_THAT(err_, Not(HasSubstr("Sec-Ret-42")));
}

// A token with 60 s left is renewed or kept depending on a seeded jitter; the test first checks
// the split, then runs one seed of each outcome.
TEST_F(PipelineTest, AServiceTokenWithAMinuteLeftIsRenewedHalfTheTime) {
  // The second draw of a seed decides: a jitter above 60 s renews.
  auto renews = [](uint64_t seed) {
    // This replays the client's draws: the first Uniform is discarded, and the second, over 120 s
    // in nanoseconds, decides renewal when it is above 60 s.
    PseudoRandom r(seed);
    r.Uniform(uint64_t{120} * 1000000000);
    return r.Uniform(uint64_t{120} * 1000000000) > uint64_t{60} * 1000000000;
  };
  int renewing = 0;
  // Over seeds 1 to 1000 about half should renew; this allows 500 ± 60.
  for (uint64_t s = 1; s <= 1000; ++s) renewing += renews(s);
  EXPECT_NEAR(renewing, 500, 60);
  for (bool want_renewal : {true, false}) {
    SCOPED_TRACE(want_renewal);
    // Takes the first seed whose second draw gives the wanted outcome.
    uint64_t seed = 1;
    while (renews(seed) != want_renewal) ++seed;
    server_->ClearAnswers();
    server_->ClearRequests();
    clock_.Set(kNow);
    const std::string token_path = "/v1/teams/team/service_token";
    auto token = [](const std::string& t, SystemTime exp) {
      return json{{"bearer_token", t}, {"expires_at", FormatRFC3339(exp)}, {"team_name", "team"}}.dump();
    };
    // The first token POST gets tok-1, which expires 60 s after kNow; later POSTs get tok-2, valid
    // for an hour.
    Answer({{{"method", "POST"}, {"path", token_path}, {"times", 1}, {"body", token("tok-1", kNow + std::chrono::seconds(60))}},
            {{"method", "POST"}, {"path", token_path}, {"body", token("tok-2", kNow + std::chrono::hours(1))}},
            {{"path", kUserSecrets}, {"body", {{"list", json::array()}}}}});
    // The fake clock stops advancing on its own, so every call sees the same 60 s left on tok-1.
    clock_.SetAutoAdvance(false);
    // The seed passed here is the one the lambda replayed above.
    auto api = Client({{"RUVOLMX_API_KEY", "k"}, {"RUVOLMX_API_SECRET", "s"}}, {}, seed);
    for (int i = 0; i < 3; ++i) {
      auto r = api->SecretsAPI->ListTopLevelSecretFoldersForUser(Context::Background(), "team").Execute();
      ASSERT_FALSE(r.error) << r.error->Message();
    }
    // Renewal adds one token POST, two in all; without it tok-1 serves all three calls.
    EXPECT_EQ(server_->RequestsTo(token_path).size(), want_renewal ? 2u : 1u);
    auto calls = server_->RequestsTo(kUserSecrets);
    EXPECT_EQ(calls[2].headers["authorization"], want_renewal ? "Bearer tok-2" : "Bearer tok-1");
  }
}

// Token answers that fail, and one that passes, each checked for the exact error text the
// operation reports.
TEST_F(PipelineTest, ServiceTokenFailures) {
  const std::string token_path = "/v1/teams/team/service_token";
  struct Case {
    std::string name;
    json answer;
    std::string error;
  };
  // A team name that differs only in letter case is accepted; a text/plain body is not decoded, so
  // the team name read from it is empty.
  std::vector<Case> cases = {
      {"401", {{"status", 401}, {"body", {{"message", "no"}}}},
       "received a 401 from URL " + server_->BaseURL() + token_path +
           " when requesting service token.  check credentials and try again"},
      {"500", {{"status", 500}, {"body", "boom"}},
       "call to " + server_->BaseURL() + token_path + " resulted in status of 500, expected a 200.\nResponse Body: boom"},
      {"other team",
       {{"body", {{"bearer_token", "t"}, {"expires_at", "2030-01-01T00:00:00Z"}, {"team_name", "other"}}}},
       "service token team name does not match supplied team name, expected: team, got: other"},
      {"letter case only", {{"body", {{"bearer_token", "t"}, {"expires_at", "2030-01-01T00:00:00Z"}, {"team_name", "TEAM"}}}},
       ""},
      {"not JSON", {{"headers", {{"Content-Type", "text/plain"}}}, {"body", "{\"team_name\":\"team\"}"}},
       "service token team name does not match supplied team name, expected: team, got: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearAnswers();
    server_->ClearRequests();
    // Method and path are added here so the table lists only what differs between cases.
    c.answer["method"] = "POST";
    c.answer["path"] = token_path;
    Answer({c.answer, {{"path", kUserSecrets}, {"body", {{"list", json::array()}}}}});
    auto api = Client({{"API_KEY", "key-1"}, {"API_SECRET", "Sec-Ret-42"}});
    auto r = api->SecretsAPI->ListTopLevelSecretFoldersForUser(Context::Background(), "team").Execute();
    // Only the letter-case case succeeds, and it skips the request checks below.
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << r.error->Message();
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), "error executing the API request: " + c.error);
    // A token failure stops the operation before its own request, and the token POST is not
    // retried.
    EXPECT_TRUE(server_->RequestsTo(kUserSecrets).empty());
    EXPECT_EQ(server_->RequestsTo(token_path).size(), 1u);
  }
}

TEST_F(PipelineTest, Outcomes) {
  const std::string folder_path = "/v1/teams/team/resource_groups/rg/projects/pj/secret_folders/f1";
  // The first DELETE gets 204, later DELETEs get 200 with no body, and every other method on the
  // path gets 404.
  Answer({{{"method", "DELETE"}, {"path", kSecretPath}, {"status", 204}, {"times", 1}},
          {{"method", "DELETE"}, {"path", kSecretPath}, {"status", 200}},
          {{"path", kSecretPath}, {"status", 404}, {"body", {{"message", "no such secret"}}}},
          {{"path", folder_path}, {"status", 502}, {"headers", {{"Content-Type", "text/html"}}},
           {"body", "<html>bad gateway</html>"}},
          {{"path", "/v1/teams/team/resource_groups/rg/projects/pj/secrets/s403"}, {"status", 403},
           {"body", {{"list", {{{"identity", "alice"}, {"short_text", "ask an admin"}}}}}}},
          {{"path", kUserSecrets}, {"status", 403}, {"body", {{"list", json::array()}}}}});
  auto api = Client();
  auto ctx = Context::Background();

  for (int i = 0; i < 2; ++i) {  // 204, then 200 with an empty body
    auto del = api->SecretsAPI->DeleteSecret(ctx, "rg", "pj", "team", "s1").Execute();
    EXPECT_FALSE(del.error) << del.error->Message();
    ASSERT_TRUE(del.response);
  }

  // A 404 fills all three parts: the status line as an APIError, a result with an empty Id, and
  // the response.
  auto missing = api->SecretsAPI->GetSecret(ctx, "rg", "pj", "team", "s1").Execute();
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message(), "404 Not Found");
  ASSERT_TRUE(missing.error->As<APIError>());
  ASSERT_TRUE(missing.result);
  EXPECT_EQ(missing.result->Id, "");
  ASSERT_TRUE(missing.response);
  EXPECT_EQ(missing.response->StatusCode, 404);
  // Body is held whole, so parsing it a second time gives the same value.
  EXPECT_EQ(json::parse(missing.response->Body), json::parse(missing.response->Body));
  EXPECT_EQ(json::parse(missing.response->Body)["message"], "no such secret");

  // An HTML 502 still yields the status line as the error, and the body is kept verbatim.
  auto html = api->SecretsAPI->GetSecretFolder(ctx, "rg", "pj", "team", "f1").Execute();
  ASSERT_TRUE(html.error);
  EXPECT_EQ(html.error->Message(), "502 Bad Gateway");
  ASSERT_TRUE(html.response);
  EXPECT_EQ(html.response->Body, "<html>bad gateway</html>");

  // 403 is a documented answer for GetSecret: there is no result, and the body is decoded into
  // ErrNonDefaultResponse's Result.
  auto denied = api->SecretsAPI->GetSecret(ctx, "rg", "pj", "team", "s403").Execute();
  ASSERT_TRUE(denied.error);
  EXPECT_FALSE(denied.result);
  EXPECT_EQ(denied.error->Message(), "got http status code 403, providing non-default result");
  auto* nd = denied.error->As<ErrNonDefaultResponse>();
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->StatusCode, 403);
  // The std::any holds the 403 response model by value; any_cast to a pointer gives null if it
  // holds another type.
  auto* methods = std::any_cast<ListTopLevelSecretFoldersForProject403Response>(&nd->Result);
  ASSERT_TRUE(methods);
  ASSERT_EQ(methods->GetList().size(), 1u);
  EXPECT_EQ(methods->GetList()[0].GetIdentity(), "alice");
  EXPECT_THAT(denied.response->Body, HasSubstr("ask an admin"));

  // For the user listing, 403 is not documented, so it comes back as a plain APIError.
  auto user = api->SecretsAPI->ListTopLevelSecretFoldersForUser(ctx, "team").Execute();
  ASSERT_TRUE(user.error);
  EXPECT_EQ(user.error->Message(), "403 Forbidden");
  EXPECT_TRUE(user.error->As<APIError>());
  EXPECT_FALSE(user.error->As<ErrNonDefaultResponse>());
}

TEST_F(PipelineTest, PathsQueriesAndHeaders) {
  auto api = Client();
  auto ctx = Context::Background();
  (void)api->SecretsAPI->GetSecret(ctx, "r/g x", "a@b:c", "team", "{secret_id}").Execute();
  (void)api->SecretsAPI->ListSecretFolderItems(ctx, "rg", "pj", "team", "f").Count(0).Descending(false).Offset("").Execute();
  // The builder is kept so it can be run once with Prev and once without.
  auto base = api->SecretsAPI->ListSecretFolderItems(ctx, "rg", "pj", "team", "f");
  (void)base.Prev(true).Execute();
  (void)base.Execute();  // the copy the caller holds stays as it was
  (void)api->TeamsAPI->ListServers(ctx, "team").Hostname("web 1").AdServers(true).Managed(false).Execute();
  // With no body, the call fails before sending, so only six requests reach the server.
  auto no_body = api->TeamsAPI->UpdateTeamSettings(ctx, "team").Execute();
  TeamSettings settings;
  settings.Team = "team";
  (void)api->TeamsAPI->UpdateTeamSettings(ctx, "team").TeamSettings(settings).Execute();

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Path parameters are percent-encoded: "/" as %2F, a space as %20 and braces as %7B/%7D, while
  // "@" and ":" stay literal.
  EXPECT_EQ(reqs[0].target, "/v1/teams/team/resource_groups/r%2Fg%20x/projects/a@b:c/secrets/%7Bsecret_id%7D");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  // A GET with no body sends no Content-Type.
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
  // Zero, false and empty values are still sent, and the names come out sorted.
  EXPECT_EQ(reqs[1].query, "count=0&descending=false&offset=");
  EXPECT_EQ(reqs[2].query, "prev=true");
  EXPECT_EQ(reqs[3].query, "");
  // Sorting is by byte, so "AdServers" comes before "hostname"; a space in a query value becomes
  // "+".
  EXPECT_EQ(reqs[4].query, "AdServers=true&hostname=web+1&managed=false");
  ASSERT_TRUE(no_body.error);
  EXPECT_EQ(no_body.error->Message(), "teamSettings is required and must be specified");
  EXPECT_FALSE(no_body.response);
  EXPECT_EQ(reqs[5].method, "PUT");
  EXPECT_EQ(json::parse(reqs[5].body), json::parse(R"({"team":"team"})"));
  EXPECT_EQ(reqs[5].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[5].headers["accept"], "application/json");  // copied from Content-Type
  EXPECT_EQ(reqs[5].headers["authorization"], "Bearer user-token-1");
  EXPECT_EQ(reqs[5].headers["user-agent"], DefaultUserAgent());
}

// The cURL log masks the bearer token and credential values in bodies, and the user-agent hook
// replaces the default agent.
TEST_F(PipelineTest, CurlLinesMaskCredentials) {
  Answer({{"path", kUserSecrets}, {"body", {{"list", json::array()}}}});
  // A second answer for a POST to /v1/x, which the direct callAPI below uses.
  Answer({{"method", "POST"}, {"path", "/v1/x"}, {"body", "{}"}});
  auto api = Client({}, {WithEnablePrintCurl(true), WithUserAgentHook([] { return std::string("hooked/1"); })});
  auto r = api->SecretsAPI->ListTopLevelSecretFoldersForUser(Context::Background(), "team").Execute();
  ASSERT_FALSE(r.error);
  ApiCall call;
  call.path = "/v1/x";
  call.method = "POST";
  // A body shaped like a token request, to check that key_secret's value is masked.
  call.body_json = R"({"key_id":"k","key_secret":"Very-Secret-1"})";
  auto posted = api->callAPI(call);
  ASSERT_FALSE(posted.error) << posted.error->Message();
  EXPECT_THAT(err_, HasSubstr("cURL Command: curl -X GET '" + server_->BaseURL() + kUserSecrets + "'"));
  EXPECT_THAT(err_, HasSubstr(" -H 'Authorization: Bearer <masked>'"));
  // A GET without a body still prints -d "null".
  EXPECT_THAT(err_, HasSubstr(" -d \"null\"\n"));
  EXPECT_THAT(err_, Not(HasSubstr("user-token-1")));
  EXPECT_THAT(err_, Not(HasSubstr("Very-Secret-1")));
  // Only the value is masked; the member name stays in the log.
  EXPECT_THAT(err_, HasSubstr("key_secret"));
  EXPECT_EQ(server_->RequestsTo(kUserSecrets)[0].headers["user-agent"], "hooked/1");
}

// The vault JWKS that Encrypt fetches to find the sealing key.
const std::string kJwksPath = "/v1/teams/team/vault/jwks.json";

TEST_F(PipelineTest, EncryptSealsToTheVaultKey) {
  auto key = jose::Jwk::Generate("RSA", "2048");
  ASSERT_TRUE(key);
  key->set_kid("k1");
  key->set_alg("RSA-OAEP-256");
  // The JWKS holds only the public half; the private key stays in the test for decryption.
  Answer({{"path", kJwksPath}, {"body", json::parse(jose::JwkSet{{*key->Public()}}.ToJSON())}});
  auto api = Client();
  auto sealed = api->Encrypt(R"({"password":"hunter2"})");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto again = api->Encrypt(R"({"password":"hunter2"})");
  ASSERT_TRUE(again);
  // Two seals of the same text differ, so each seal draws fresh randomness.
  EXPECT_NE(sealed->Payload, again->Payload);

  // MarshalJSON gives a JSON string whose content is the flattened JWE with exactly five members.
  auto text = sealed->MarshalJSON();
  ASSERT_TRUE(text);
  json as_json = json::parse(*text);
  ASSERT_TRUE(as_json.is_string());
  auto flat = json::parse(as_json.get<std::string>());
  std::vector<std::string> names;
  for (auto it = flat.begin(); it != flat.end(); ++it) names.push_back(it.key());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("protected", "encrypted_key", "iv", "ciphertext", "tag"));
  // The protected header names the key's alg and kid, with A256GCM as content encryption.
  EXPECT_EQ(json::parse(*Base64RawURLDecode(flat["protected"].get<std::string>())),
            json::parse(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","kid":"k1"})"));
  auto jwe = jose::Parse(sealed->Payload);
  ASSERT_TRUE(jwe);
  // Decrypting with the private key gives back the exact plaintext.
  auto plain = jose::Decrypt(*jwe, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"password":"hunter2"})");
}

TEST_F(PipelineTest, EncryptFailures) {
  auto ec = jose::Jwk::Generate("EC", "P-256");
  // An EC key with a key-wrap alg, used both for the alg the model rejects and, with alg removed,
  // for the no-usable-alg case.
  ec->set_alg("ECDH-ES+A256KW");
  struct Case {
    std::string name;
    json answer;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no keys", {{"body", {{"keys", json::array()}}}}, "can't find the public key from the JWKS"},
      {"no keys member", {{"body", json::object()}}, "can't find the public key from the JWKS"},
      {"null body", {{"body", "null"}}, "can't find the public key from the JWKS"},
      {"no usable alg", {}, ""},  // filled below
      {"204", {{"status", 204}},
       "call to " + server_->BaseURL() + kJwksPath + " resulted in status of 204, expected a 200"},
      {"404", {{"status", 404}, {"body", {{"message", "no vault"}}}}, "404 Not Found"},
      {"alg the model doesn't admit", {{"body", json::parse(jose::JwkSet{{*ec->Public()}}.ToJSON())}},
       "error unmarshalling the raw HTTP response body: "},
  };
  // Case 3 is filled here because it needs the EC key without its alg: a key is found but is not
  // preferred.
  auto no_alg = json::parse(ec->Public()->ToJSON());
  no_alg.erase("alg");
  cases[3].answer = {{"body", {{"keys", {no_alg}}}}};
  cases[3].error = "can't find the preferred key from the JWKS";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearAnswers();
    c.answer["path"] = kJwksPath;
    Answer(c.answer);
    auto api = Client();
    auto sealed = api->Encrypt("x");
    ASSERT_FALSE(sealed);
    // Substring match, since some errors add detail after the fixed text.
    EXPECT_THAT(sealed.error().Message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace kx::client::lmx
