/*
 * Tests the metadata clients against loopback servers: a plain MetaClient request to a listener
 * that never answers, the AWS client against a fake instance metadata service, and the GCE client
 * against a fake server that checks the Metadata-Flavor header. The AWS fake counts token requests
 * and records the token each read carried. Each client is pointed at its server through
 * AWS_METADATA_HOST or GCE_METADATA_HOST, and ResetForTest clears its cached state, so the
 * variable must be set before the reset. Environment variables are process-wide, so each test
 * unsets what it set.
 */
#include <gtest/gtest.h>
#include "support/loopback_http.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <thread>

#include "aws/metadata/metadata.h"
#include "base/stream.h"
#include "gce/metadata/metadata.h"
#include "utils/metadata/metaclient.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server on its own thread.
using TestServer = testsupport::LoopbackHttpServer;

// The listener's backlog completes the TCP handshake, so the request is sent and then waits for
// headers. The client must give up on its own, between 1.9 and 3 seconds, with a header-timeout
// error rather than a connect error.
TEST(MetaClientTest, SilentServerFailsAfterAboutTwoSeconds) {
  auto l = ListenTCP("127.0.0.1", 0);  // accepts (backlog) and never answers
  ASSERT_TRUE(l);
  // An unreachable proxy on port 1: if the client went through it, the error and timing checked
  // below would differ.
  setenv("http_proxy", "http://127.0.0.1:1", 1);  // a proxy must never be used
  utils::metadata::HttpRequest req;
  req.url = "http://" + (*l)->Address() + "/latest/meta-data/instance-id";
  auto start = std::chrono::steady_clock::now();
  auto r = utils::metadata::MetaClient().Do(Context::Background(), req);
  auto took = std::chrono::steady_clock::now() - start;
  unsetenv("http_proxy");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("timeout awaiting response headers"), std::string::npos)
      << r.error().Message();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
}

class AwsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("AWS_METADATA_HOST", server_.host().c_str(), 1);
    // The AWS code reads time from clock_, so the tests move token expiry by advancing it instead
    // of sleeping.
    aws::metadata::ResetForTest(&clock_);
    auto& s = server_.srv();
    // Token endpoint: counts each PUT, checks the 185-second TTL the client asks for, and answers
    // with token_status_ and a body of "tok" plus the count, so the first token is "tok1".
    s.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++token_requests_;
      EXPECT_EQ(req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"), "185");
      res.status = token_status_;
      res.set_content("tok" + std::to_string(token_requests_.load()), "text/plain");
    });
    // Every GET records the token header it carried (empty when none) and serves values_ by exact
    // path, 404 otherwise. mu_ guards both because the handlers run on server threads.
    s.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      last_token_ = req.get_header_value("X-aws-ec2-metadata-token");
      auto it = values_.find(req.path);
      if (it == values_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
  }
  void TearDown() override { unsetenv("AWS_METADATA_HOST"); }

  FakeClock clock_;
  std::atomic<int> token_requests_{0};
  // Written by the server's handlers, read by the test after each exchange.
  std::atomic<int> token_status_{200};
  std::mutex mu_;
  std::string last_token_;
  std::string lastToken() {
    std::lock_guard l(mu_);
    return last_token_;
  }
  std::string value(const std::string& path) {
    std::lock_guard l(mu_);
    return values_[path];
  }
  void setValue(const std::string& path, std::optional<std::string> v) {
    std::lock_guard l(mu_);
    if (v) {
      values_[path] = *v;
    } else {
      values_.erase(path);
    }
  }
  // The MAC listing names two interfaces with trailing slashes. Only the first has a vpc-id and
  // two addresses, so the second exercises missing values.
  std::map<std::string, std::string> values_ = {
      {"/latest/meta-data/instance-id", "i-0abc"},
      {"/2014-11-05/dynamic/instance-identity/document",
       R"({"instanceId":"i-0abc","accountId":"1234","instanceType":"t3.micro","region":"eu-west-1","availabilityZone":"eu-west-1a","extra":1})"},
      {"/2014-11-05/meta-data/network/interfaces/macs/", "0a:1b:2c:3d:4e:5f/\n0a:1b:2c:3d:4e:60/\n"},
      {"/2014-11-05/meta-data/network/interfaces/macs/0a:1b:2c:3d:4e:5f/vpc-id", "vpc-1"},
      {"/2014-11-05/meta-data/network/interfaces/macs/0a:1b:2c:3d:4e:5f/local-ipv4s", "10.0.0.5\n10.0.0.6"},
      {"/2014-11-05/meta-data/network/interfaces/macs/0a:1b:2c:3d:4e:60/local-ipv4s", "10.0.1.5"},
  };
  // Last, so it stops (and its handlers end) before what they read goes.
  TestServer server_;
};

// The leading slash is optional in the path. A token asked for with a 185 s TTL is reused at 179 s
// and replaced at 181 s, so the client renews it before the lifetime it requested runs out.
TEST_F(AwsTest, OneTokenForTwoReadsWithinTTL) {
  ASSERT_TRUE(aws::metadata::Get("latest/meta-data/instance-id"));
  clock_.Advance(179s);
  ASSERT_TRUE(aws::metadata::Get("/latest/meta-data/instance-id"));
  EXPECT_EQ(token_requests_, 1);
  EXPECT_EQ(lastToken(), "tok1");
  clock_.Advance(2s);
  ASSERT_TRUE(aws::metadata::Get("latest/meta-data/instance-id"));
  EXPECT_EQ(token_requests_, 2);
  EXPECT_EQ(lastToken(), "tok2");
}

// A 405 from the token endpoint switches the client to tokenless reads for good. An hour later,
// with the endpoint working again, it still asks for no token.
TEST_F(AwsTest, TokenRefusalFallsBackToV1ForGood) {
  token_status_ = 405;
  ASSERT_TRUE(aws::metadata::Get("latest/meta-data/instance-id"));
  token_status_ = 200;
  clock_.Advance(1h);
  ASSERT_TRUE(aws::metadata::Get("latest/meta-data/instance-id"));
  EXPECT_EQ(token_requests_, 1);
  EXPECT_EQ(lastToken(), "");
}

// Any other failing status only skips the token for that read; the next read asks again and gets
// the second token.
TEST_F(AwsTest, OtherTokenStatusSkipsTokenOnlyOnce) {
  token_status_ = 500;
  ASSERT_TRUE(aws::metadata::Get("latest/meta-data/instance-id"));
  EXPECT_EQ(lastToken(), "");
  token_status_ = 200;
  ASSERT_TRUE(aws::metadata::Get("latest/meta-data/instance-id"));
  EXPECT_EQ(token_requests_, 2);
  EXPECT_EQ(lastToken(), "tok2");
}

// Identity fields are parsed from the JSON document, while Raw keeps its exact text, the extra key
// included.
TEST_F(AwsTest, IdentityNetworksAndErrors) {
  ASSERT_TRUE(aws::metadata::OnAWS());
  auto id = aws::metadata::IdentityDoc();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->InstanceId, "i-0abc");
  EXPECT_EQ(id->AvailabilityZone, "eu-west-1a");
  EXPECT_EQ(id->Raw, value("/2014-11-05/dynamic/instance-identity/document"));

  auto nets = aws::metadata::Networks();
  ASSERT_TRUE(nets) << nets.error().Message();
  // Interfaces come back in listing order with the trailing slash removed; the second one's absent
  // vpc-id reads as empty.
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_EQ((*nets)[0].MAC, "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ((*nets)[0].VPCId, "vpc-1");
  EXPECT_EQ((*nets)[0].Addresses, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ((*nets)[1].VPCId, "");

  auto sig = aws::metadata::InstanceSignature();
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), R"(metadata: AWS metadata "/2014-11-05/dynamic/instance-identity/signature" not defined)");
  // The missing path, a 404 here, surfaces as a NotDefinedError that As can find, so callers can
  // tell it apart from other failures.
  ASSERT_NE(As<aws::metadata::NotDefinedError>(sig.error()), nullptr);
  setValue("/2014-11-05/dynamic/instance-identity/signature", "sig");
  EXPECT_EQ(*aws::metadata::InstanceSignature(), "sig");  // a failure is not cached
}

// The first answer, here with no instance-id, is kept: adding the value afterwards does not change
// it.
TEST_F(AwsTest, OnAWSIsDecidedOnce) {
  setValue("/latest/meta-data/instance-id", std::nullopt);
  EXPECT_FALSE(aws::metadata::OnAWS());
  setValue("/latest/meta-data/instance-id", "i-0abc");
  EXPECT_FALSE(aws::metadata::OnAWS());
}

// calls counts every request the handler sees; the retry check at the end uses it.
TEST(GceTest, FactsThroughMetadataHost) {
  std::atomic<int> calls{0};  // before the server: its threads start after
  TestServer server;
  // Requests without "Metadata-Flavor: Google" get 403, so each success below shows the client
  // sent the header.
  server.srv().Get(R"(/computeMetadata/v1/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    if (req.get_header_value("Metadata-Flavor") != "Google") {
      res.status = 403;
      return;
    }
    std::string p = req.matches[1];
    if (p == "instance/id") return res.set_content("123\n", "text/plain");
    if (p == "instance/zone") return res.set_content("projects/9/zones/us-east1-b", "text/plain");
    if (p == "instance/network-interfaces/0/ip") return res.set_content(" 10.1.2.3\n", "text/plain");
    if (p == "instance/attributes/a") return res.set_content("inst", "text/plain");
    // Echoes the query parameters, so the check below shows that a path passed to Get keeps its
    // percent-encoded query and the server decodes it.
    if (p == "instance/service-accounts/default/identity") {
      return res.set_content(req.get_param_value("audience") + "|" + req.get_param_value("format"), "text/plain");
    }
    // Answers 503 while calls is below 3. After calls is reset to 0, the first two requests fail
    // and the third succeeds, so the client retries at least twice.
    if (p == "flaky" && calls < 3) {
      res.status = 503;
      return;
    }
    if (p == "flaky") return res.set_content("ok", "text/plain");
    res.status = 404;
  });
  setenv("GCE_METADATA_HOST", server.host().c_str(), 1);
  gce::metadata::ResetForTest();
  auto& c = gce::metadata::NewClient();
  // NewClient hands out one shared client.
  EXPECT_EQ(&c, &gce::metadata::NewClient());
  Context ctx;
  EXPECT_TRUE(c.OnGCE(ctx));
  EXPECT_EQ(*c.InstanceID(ctx), "123");
  EXPECT_EQ(*c.InstanceID(ctx), "123");
  EXPECT_EQ(*c.Zone(ctx), "us-east1-b");
  EXPECT_EQ(*c.InternalIP(ctx), "10.1.2.3");
  EXPECT_EQ(*c.InstanceAttributeValue(ctx, "a"), "inst");
  EXPECT_EQ(*c.Get(ctx, "instance/service-accounts/default/identity?audience=kestrix%3A%2F%2Fx&format=full"),
            "kestrix://x|full");
  // A 404 becomes a not-defined error that names the path.
  auto nd = c.ProjectAttributeValue(ctx, "a");
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Message(), R"(metadata: GCE metadata "project/attributes/a" not defined)");
  calls = 0;
  EXPECT_EQ(*c.Get(ctx, "flaky"), "ok");  // server errors are retried
  unsetenv("GCE_METADATA_HOST");
  gce::metadata::ResetForTest();
}

// With no metadata host set, the probes go only to a listener that never replies and to localhost,
// and OnGCE must come out false from those.
TEST(GceTest, ProbesDecideNotGCE) {
  auto l = ListenTCP("127.0.0.1", 0);
  gce::metadata::SetProbeTargetsForTest({(*l)->Address(), "localhost"});
  gce::metadata::ResetForTest();
  unsetenv("GCE_METADATA_HOST");
  EXPECT_FALSE(gce::metadata::NewClient().OnGCE(Context::Background()));
  gce::metadata::ResetForTest();
}

}  // namespace
}  // namespace kx
