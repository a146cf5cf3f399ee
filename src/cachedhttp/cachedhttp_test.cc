#include "cachedhttp/cachedhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include "base/instrumented.h"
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
}

// Text that is not JSON is masked as text: a document with bytes appended
// must not come back whole.
TEST(MaskSecrets, TextThatIsNotJSON) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJkaWQiOiJreDp0In0.c2lnbmF0dXJlLXNpZw";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"bearer_token":"garbage-not-a-jwt","refresh_by":"x"}trailing)",
       R"({"bearer_token":"<masked>","refresh_by":"x"}trailing)"},
      {R"({"Password" : "p w", "n":1)", R"({"Password" : "<masked>", "n":1)"},
      {R"({"secret":"unterminated)", R"({"secret":"<masked>")"},
      {"not json token=abc&x=1", "not json token=<masked>&x=1"},
      {"plain words about a token and a password", "plain words about a token and a password"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer <masked>"},
      {"<html>" + jwt + "</html>", "<html><masked></html>"},
      {R"({"empty_token":""}x)", R"({"empty_token":""}x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
  // JSON keeps its member masking and loses token shapes in other members.
  EXPECT_EQ(MaskSecrets(R"({"note":")" + jwt + R"("})"), R"({"note":"<masked>"})");
  std::string big = R"({"bearer_token":")" + jwt + R"("})" + std::string(5000, 'x');
  std::string cut = BodyExcerpt(big, 100);
  EXPECT_EQ(cut.find(jwt), std::string::npos);
  EXPECT_LT(cut.size(), 150u);
  EXPECT_NE(cut.find(fmt::format("({} bytes in all)", big.size())), std::string::npos) << cut;
}

TEST(URL, ParseErrorsMaskPasswords) {
  auto r = ParseURL("http://user:Pw-Secret@[::1/");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("parse \"http://user:xxxxx@[::1/\""));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("Pw-Secret")));
}

// Failed exchanges name the request and the proxy without their passwords.
TEST(Transport, ErrorsMaskURLPasswords) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));  // bound, not listening
  struct Case {
    std::string url, proxy, want;
  } cases[] = {
      {"http://user:Pw-Secret@" + closed + "/x", "", "GET http://user:xxxxx@" + closed + "/x: "},
      {"http://" + closed + "/x", "http://px:Pw-Secret@" + closed, "GET http://" + closed + "/x: "},
      {"http://" + closed + "/x", "http://px:Pw-Secret@[::1", "forward proxy: parse \"http://px:xxxxx@[::1\""},
  };
  for (const auto& c : cases) {
    TransportConfig cfg;
    if (!c.proxy.empty()) cfg.proxy = ProxyFromOptionsAndEnv({.ForwardProxy = c.proxy});
    Request req;
    req.method = "GET";
    req.url = c.url;
    req.ctx = Context::Background();
    auto r = NewCurlTransport(cfg)->RoundTrip(req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("Pw-Secret")));
  }
  close(fd);
}

// A document as deep as the parser allows is walked without recursion; a
// deeper one is masked as text. Neither may exhaust the stack.
TEST(MaskSecrets, DeepDocuments) {
  auto nested = [](int depth, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a":[)";
    s += inner;
    for (int i = 0; i < depth; ++i) s += "]}";
    return s;
  };
  const std::string secret = R"({"password":"hunter2"})";
  std::string within = MaskSecrets(nested(100, secret));
  EXPECT_EQ(within, nested(100, R"({"password":"<masked>"})"));
  std::string deep = nested(50000, secret);
  std::string masked = MaskSecrets(deep);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  EXPECT_EQ(masked.size(), deep.size() - std::string("hunter2").size() + std::string("<masked>").size());
  std::string excerpt = BodyExcerpt(std::string(100000, '[') + std::string(100000, ']'), 64);
  EXPECT_NE(excerpt.find("(200000 bytes in all)"), std::string::npos) << excerpt;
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

// Sends a streamed answer in `pieces` pieces, `gap` apart, then (when
// `stall`) waits for its context to end.
class pacedTransport final : public RoundTripper {
 public:
  pacedTransport(int pieces, Duration gap, bool stall) : pieces_(pieces), gap_(gap), stall_(stall) {}
  Result<Response> RoundTrip(Request& req) override {
    Response head;
    head.StatusCode = 200;
    for (int i = 0; i < pieces_; ++i) {
      if (auto st = SleepFor(req.ctx, gap_); !st) return st.error();
      KX_TRY(req.body_sink(head, "piece"));
    }
    if (stall_) {
      if (auto st = SleepFor(req.ctx, std::chrono::seconds(30)); !st) return st.error();
    }
    return head;
  }

 private:
  const int pieces_;
  const Duration gap_;
  const bool stall_;
};

// A streamed answer may outlast the time-out while it keeps arriving; one
// that stops arriving ends a time-out after its last piece.
TEST(Client, StreamedAnswerTimesOutOnlyWhenItStalls) {
  using std::chrono::milliseconds;
  constexpr int kSlow = kInstrumentedBuild ? 5 : 1;  // the same pace, stretched for an instrumented build
  for (bool stall : {false, true}) {
    Client c(std::make_shared<pacedTransport>(8, milliseconds(100 * kSlow), stall), milliseconds(600 * kSlow));
    Request req;
    req.url = "http://x/sync";
    size_t got = 0;
    req.body_sink = [&](const Response&, std::string_view chunk) {
      got += chunk.size();
      return Ok();
    };
    auto start = std::chrono::steady_clock::now();
    auto r = c.Do(req);
    EXPECT_EQ(got, 8 * 5u);
    if (!stall) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              std::string("GET http://x/sync: Client.Timeout exceeded (") + (kSlow == 1 ? "600ms" : "3s") +
                  " without data)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * kSlow));
  }
}

}  // namespace
}  // namespace kx::cachedhttp
