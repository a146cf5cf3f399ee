// With KXT_DEBUG_HTTP_REQUESTS set, requests are printed as curl lines with
// the bearer token masked, and no secret reaches any output. Its own binary:
// the switch is read once per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "client/sdk/client.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "client/useragent/useragent.h"
#include "lib/log/logger.h"
#include "standin.h"
#include "test_util.h"

namespace kx::standin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace sdk = client::sdk;

// The client switch is set before any client exists, because it is read only once per process.
TEST(DebugOutput, CurlLinesMaskTokensAndSecrets) {
  setenv("KXT_DEBUG_HTTP_REQUESTS", "1", 1);
  setenv("RUVO_DEBUG", "http.request", 1);  // the transport's own print too
  std::string dir = testing::TempDir();
  auto pki = EnsureTestPKI(dir);
  ASSERT_TRUE(pki);
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  auto s = StandIn::New(R"({"enrollment":[{"secret":"Secret-Enroll-9f8e7d","server_id":"srv-1"}]})", *pki);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start());
  std::string base = (*s)->BaseURL() + "/v1";
  // Debug level lets the failing enrollment below log the platform's answer into the captured
  // text.
  log::StandardLogger().SetLevel(log::Level::kDebug);
  sdk::Options opts;
  opts.UserAgentBuilder = &client::useragent::DefaultKXTD();

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto ec = sdk::NewServerEnrollmentClient(base, opts);
  auto es = ec->EnrollServer(Context::Background(), {R"({"hostname":"web-1"})", "Secret-Enroll-9f8e7d"});
  // token stays empty if enrollment fails. The asserts wait until capture has ended and the server
  // has stopped, so a failure leaves neither running.
  std::string token;
  if (es) {
    auto t = es->Token(Context::Background());
    if (t) token = *t;
  }
  auto c = sdk::New(sdk::NewStaticTokenSource(token), base, opts);
  auto sync = c->ServerSync(Context::Background(), {"v1", "1.0", ""});
  // A failing enrollment logs the platform's answer at debug level.
  auto bad = ec->EnrollServer(Context::Background(), {"{}", "Wrong-Secret-1a2b3c"});
  // Both streams are read before the clients and server are torn down. Anything they print
  // afterwards is not checked.
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ec.reset();  // close kept-alive connections before the server stops
  c.reset();
  (*s)->Stop();
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(es) << es.error().Message();
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(sync.status) << sync.status.error().Message();
  ASSERT_FALSE(bad);
  // The server_sync call shows up as a curl line built on the same base URL.
  EXPECT_THAT(out, HasSubstr("cURL Command: curl -X POST '" + base + "/server_sync'"));
  EXPECT_THAT(out, HasSubstr("-H 'Authorization: Bearer <masked>'"));
  EXPECT_THAT(out, HasSubstr("==== http metrics ===="));
  // The enrollment token appears with escaped quotes because the body is printed inside a quoted
  // string. Its value must be replaced by the mask.
  EXPECT_THAT(out, HasSubstr(R"(\"server_enrollment_token\":\"<masked>\")"));
  EXPECT_THAT(out, Not(HasSubstr(token)));
  // The text after the token's last dot must not leak either. With no dot, rfind gives npos, npos
  // + 1 wraps to 0, and the whole token is checked again.
  EXPECT_THAT(out, Not(HasSubstr(token.substr(token.rfind('.') + 1))));
  EXPECT_THAT(out, Not(HasSubstr("Secret-Enroll-9f8e7d")));
  EXPECT_THAT(out, Not(HasSubstr("Wrong-Secret-1a2b3c")));
}


// Connection information and the secrets operations, with both debug
// switches on: no token, secret value, private key or sealed password shows.
TEST(DebugOutput, ConnectionInfoAndSecretsShowNoSecrets) {
  setenv("KXT_DEBUG_HTTP_REQUESTS", "1", 1);
  setenv("RUVO_DEBUG", "http.request", 1);
  std::string dir = testing::TempDir();
  auto pki = EnsureTestPKI(dir);
  ASSERT_TRUE(pki);
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  auto s = StandIn::New(R"({
    "team": "acme",
    "connection_info": {"hops": [], "credentials": {
      "pw": {"type": "rdp-password", "details": {"username": "Administrator", "password": "Rdp-Pw-Clear-5e6f"}}}},
    "secrets": {"resource_group": {"id": "rg-1", "name": "ops"}, "project": {"id": "prj-1", "name": "web"},
      "folders": [{"id": "f-app", "name": "app"}]}})",
                        *pki);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start());
  std::string token = (*s)->IssueToken("client-1");
  sdk::Options opts;
  log::StandardLogger().SetLevel(log::Level::kDebug);
  auto team = sdk::NewTeamClient(sdk::NewStaticTokenSource(token), "acme", (*s)->BaseURL() + "/v1", opts);
  const Context ctx = Context::Background();
  // The names and folder id match the scenario's resource group, project and folder.
  sdk::IDBasedSecretFolderIdentifier folder;
  folder.ResourceGroupName = "ops";
  folder.ProjectName = "web";
  folder.SecretFolderID = "f-app";

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto ci = team->ConnectionInfo(
      ctx, {.ClientFeatures = sdk::AllReleasedClientFeatures(),
            .UserAccessMethods = {{"s1", {.AccessCredential = {"encrypted-rdp-password"}}}}});
  // The client seals the values to the vault's public key before sending them.
  auto created = team->CreateSecret(ctx, folder, "db", "", sdk::SecretValues{{"password", "Db-Clear-Value-7a8b"}});
  sdk::IDBasedSecretIdentifier secret;
  secret.ResourceGroupName = "ops";
  secret.ProjectName = "web";
  // SecretID stays empty if creation failed, and the assert after capture reports it.
  if (created && created->value) secret.SecretID = created->value->Id;
  auto revealed = team->RevealSecret(ctx, secret, nullptr);
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  team.reset();
  (*s)->Stop();
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(ci) << ci.error().Message();
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(revealed) << revealed.error().Message();
  auto cred = ci->GetRDPConnectionCred("pw");
  ASSERT_TRUE(cred);
  // The sealed form is checked as well, so not even the JWE may appear in the output.
  const std::string sealed_pw = std::get<sdk::PasswordCredentialDetails>(cred->Details).encrypted_password;
  // Takes the private member "d" from a key serialized with its private parts.
  auto d_of = [](const jose::Jwk& k) { return nlohmann::json::parse(k.ToJSON(true))["d"].get<std::string>(); };
  EXPECT_THAT(out, HasSubstr("cURL Command: curl -X POST '" + (*s)->BaseURL() + "/v1/teams/acme/connection_info'"));
  EXPECT_THAT(out, HasSubstr("/v1/teams/acme/resolve_secret"));
  for (const std::string& secret_text :
       {token, token.substr(token.rfind('.') + 1), std::string("Rdp-Pw-Clear-5e6f"), std::string("Db-Clear-Value-7a8b"),
        sealed_pw, d_of(*ci->ClientPrivateKey), d_of(*revealed->private_key), std::string("PRIVATE KEY")}) {
    // A failure prints only the first 16 characters, so the leaked secret is not printed in full.
    EXPECT_THAT(out, Not(HasSubstr(secret_text))) << secret_text.substr(0, 16);
  }
}

}  // namespace
}  // namespace kx::standin
