// With KXT_DEBUG_HTTP_REQUESTS set, requests are printed as curl lines with
// the bearer token masked, and no secret reaches any output. Its own binary:
// the switch is read once per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/sdk/client.h"
#include "client/useragent/useragent.h"
#include "lib/log/logger.h"
#include "standin.h"
#include "test_util.h"

namespace kx::standin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace sdk = client::sdk;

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
  log::StandardLogger().SetLevel(log::Level::kDebug);
  sdk::Options opts;
  opts.UserAgentBuilder = &client::useragent::DefaultKXTD();

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto ec = sdk::NewServerEnrollmentClient(base, opts);
  auto es = ec->EnrollServer(Context::Background(), {R"({"hostname":"web-1"})", "Secret-Enroll-9f8e7d"});
  std::string token;
  if (es) {
    auto t = es->Token(Context::Background());
    if (t) token = *t;
  }
  auto c = sdk::New(sdk::NewStaticTokenSource(token), base, opts);
  auto sync = c->ServerSync(Context::Background(), {"v1", "1.0", ""});
  // A failing enrollment logs the platform's answer at debug level.
  auto bad = ec->EnrollServer(Context::Background(), {"{}", "Wrong-Secret-1a2b3c"});
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ec.reset();  // close kept-alive connections before the server stops
  c.reset();
  (*s)->Stop();
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(es) << es.error().Message();
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(sync.status) << sync.status.error().Message();
  ASSERT_FALSE(bad);
  EXPECT_THAT(out, HasSubstr("cURL Command: curl -X POST '" + base + "/server_sync'"));
  EXPECT_THAT(out, HasSubstr("-H 'Authorization: Bearer <masked>'"));
  EXPECT_THAT(out, HasSubstr("==== http metrics ===="));
  EXPECT_THAT(out, HasSubstr(R"(\"server_enrollment_token\":\"<masked>\")"));
  EXPECT_THAT(out, Not(HasSubstr(token)));
  EXPECT_THAT(out, Not(HasSubstr(token.substr(token.rfind('.') + 1))));
  EXPECT_THAT(out, Not(HasSubstr("Secret-Enroll-9f8e7d")));
  EXPECT_THAT(out, Not(HasSubstr("Wrong-Secret-1a2b3c")));
}

}  // namespace
}  // namespace kx::standin
