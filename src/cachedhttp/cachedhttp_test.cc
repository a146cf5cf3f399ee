#include "cachedhttp/cachedhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "cachedhttp/curl_transport.h"
#include "cachedhttp/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include "rootbundle/rootbundle.h"

namespace kx::cachedhttp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Factory, ReplacesTheClientOnlyAfter300Seconds) {
  FakeClock clock;
  ClientFactory f = New({}, clock);
  auto a = f();
  clock.Advance(std::chrono::seconds(300));
  EXPECT_EQ(f(), a);
  clock.Advance(std::chrono::nanoseconds(1));
  auto b = f();
  EXPECT_NE(b, a);
  EXPECT_EQ(b->Timeout(), std::chrono::seconds(60));
}

TEST(CurlCommand, MasksTheTokenAndSecretMembers) {
  Request req;
  req.method = "POST";
  req.url = "https://p.example/v1/server_enrollment";
  req.header.Set("Authorization", "Bearer eyJhbGciOi.secret.sig");
  req.header.Set("Accept", "application/json");
  req.body = R"({"info":{"host":"a"},"server_enrollment_token":"s3cret","nested":{"password":"pw","n":1}})";
  auto cmd = CurlCommand(req);
  ASSERT_TRUE(cmd);
  EXPECT_THAT(*cmd, HasSubstr("curl -X POST 'https://p.example/v1/server_enrollment'"));
  EXPECT_THAT(*cmd, HasSubstr("-H 'Authorization: Bearer <masked>'"));
  EXPECT_THAT(*cmd, HasSubstr("-H 'Accept: application/json'"));
  EXPECT_THAT(*cmd, Not(HasSubstr("eyJhbGciOi")));
  EXPECT_THAT(*cmd, Not(HasSubstr("s3cret")));
  EXPECT_THAT(*cmd, Not(HasSubstr("\"pw\"")));
  EXPECT_THAT(*cmd, HasSubstr(R"(\"host\":\"a\")"));
  EXPECT_EQ(cmd->find('\n'), std::string::npos);
}

TEST(MaskSecrets, OnlySecretMembers) {
  EXPECT_EQ(MaskSecrets(R"({"bearer_token":"t","credentials":[{"private_key":"k","certificate":"c"}],"password_managed":true})"),
            R"({"bearer_token":"<masked>","credentials":[{"private_key":"<masked>","certificate":"c"}],"password_managed":true})");
  EXPECT_EQ(MaskSecrets("not json token=1"), "not json token=1");
}

TEST(URL, RedactsPasswords) {
  EXPECT_EQ(RedactURL("http://user:pw@proxy:3128"), "http://user:xxxxx@proxy:3128/");
  EXPECT_EQ(RedactURL("http://proxy:3128"), "http://proxy:3128");
}

TEST(RootBundle, EmbeddedPoolIsParsedOnceAndSkipsBadBlocks) {
  auto a = rootbundle::SystemCertPool(true);
  auto b = rootbundle::SystemCertPool(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_GT((*a)->Count(), 50u);
  EXPECT_EQ(rootbundle::EmbeddedBundle().front(), '\n');
  auto p = rootbundle::PoolFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(p->Count(), 0u);
}

TEST(Transport, TLSHandshakeHasItsOwnBound) {
  // A listener that accepts (through the backlog) and never speaks TLS.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TransportConfig cfg;
  cfg.tls_handshake_timeout = std::chrono::milliseconds(300);
  auto t = NewCurlTransport(cfg);
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto start = std::chrono::steady_clock::now();
  auto r = t->RoundTrip(req);
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("TLS handshake timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Transport, CancelEndsAnExchange) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto t = NewCurlTransport({});
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  req.ctx = ctx;
  auto r = t->RoundTrip(req);
  cancel();
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded)) << r.error().Message();
}

// A proxy tunnel request carries the factory's default User-Agent, not the
// request's own.
TEST(Transport, ProxyTunnelCarriesTheDefaultUserAgent) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string seen;
  std::thread proxy([&] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    const char* no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, no, strlen(no));
    close(c);
  });
  Options o;
  o.ForwardProxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ClientFactory f = New(o);
  Request req;
  req.url = "https://127.0.0.1:1/v1/x";
  req.header.Set("User-Agent", "kestrix.go/1.76.0 (kxtd; o:wa)");
  req.header.Set("Authorization", "Bearer secret-token");
  auto r = f()->Do(req);
  proxy.join();
  close(fd);
  EXPECT_FALSE(r);
  EXPECT_THAT(seen, HasSubstr("CONNECT 127.0.0.1:1 HTTP/1.1"));
  EXPECT_THAT(seen, HasSubstr("User-Agent: ruvo-cachedhttp.go/0.1.0; no-user-agent-set"));
  EXPECT_THAT(seen, Not(HasSubstr("kxtd")));
  EXPECT_THAT(seen, Not(HasSubstr("secret-token")));
}

}  // namespace
}  // namespace kx::cachedhttp
