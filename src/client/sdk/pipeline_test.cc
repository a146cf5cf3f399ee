/*
 * Tests the remote client's request pipeline against a loopback HTTP server, then the free helpers
 * it relies on. The pipeline tests cover built headers, bearer tokens, team paths, error-answer
 * text, body limits, credential hiding, list decoding, and rate-limit retry and wait rules. The
 * helper tests cover Link pages, Cache-Control, path segments, number parsing, timeouts, the
 * user-agent layer and RSA envelope options. The PipelineTest fixture shares one server, one
 * Options and one fake clock with every client it builds. Each test sets the server's handler
 * before sending, then reads back the requests the server recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <thread>

#include "client/sdk/errors.h"
#include "client/sdk/log.h"
#include "client/sdk/remote_client.h"
#include "support/loopback_http.h"
#include "client/useragent/useragent.h"

namespace kx::client::sdk {
namespace {

using ::testing::HasSubstr;

class PipelineTest : public ::testing::Test {
 protected:
  // The default token source yields "tok-123", which RequestHeaders expects as "Bearer tok-123".
  // Passing nullptr gives a client that sends no Authorization header. The team name is empty, so
  // team requests from this client fail.
  std::shared_ptr<remoteClient> Client(std::shared_ptr<const TokenSource> ts = NewStaticTokenSource("tok-123")) {
    return NewRemoteClientForTest(NewHTTPClientFactory(opts), std::move(ts), server.URL(), "", opts, clock);
  }
  testsupport::LoopbackHttpServer server;
  Options opts;
  // The fake clock starts at the real current time, so Retry-At values computed from it are
  // plausible epoch seconds, and WaitForSleeps can observe the client's sleeps on it.
  FakeClock clock{SystemClock().Now()};
};

// A GET carries Accept, Authorization and traceparent but no Content-Type. A POST with a body adds
// a JSON Content-Type with a charset. The recorded path "/v1/x" shows the relative "/x" placed
// under the base path.
TEST_F(PipelineTest, RequestHeaders) {
  server.Set([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto c = Client();
  auto get = c->relativeRequest("GET", "/x", std::nullopt);
  ASSERT_TRUE(get);
  ASSERT_TRUE(c->do_(Context::Background(), *get).status);
  auto post = c->relativeRequest("POST", "/y", R"({"a":1})");
  ASSERT_TRUE(post);
  ASSERT_TRUE(c->do_(Context::Background(), *post).status);
  // Requests() returns every request the server saw, in arrival order.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/x");
  EXPECT_EQ(reqs[0].get_header_value("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));
  EXPECT_EQ(reqs[0].get_header_value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[1].get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_TRUE(reqs[1].has_header("traceparent"));
}

TEST_F(PipelineTest, TokenlessClientsAndTeamMisuse) {
  auto c = Client(nullptr);
  auto r = c->relativeRequest("GET", "/x", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->req.header.Has("Authorization"));
  // With an empty team name, a team request is refused at build time with an API-misuse error.
  auto t = c->relativeTeamRequest("GET", "/x", std::nullopt);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "remoteClient: API misuse, teamName is required");
  auto team = NewRemoteClientForTest(NewHTTPClientFactory(opts), nullptr, "https://p/v1", "acme", opts, clock);
  auto tr = team->relativeTeamRequest("GET", "/x", std::nullopt);
  ASSERT_TRUE(tr);
  // A team request inserts "/teams/acme" after the base URL. ID() instead appends "/t/" and the
  // team name, which leaves a bare "/t/" when there is no team.
  EXPECT_EQ(tr->req.url, "https://p/v1/teams/acme/x");
  EXPECT_EQ(team->ID(), "https://p/v1/t/acme");
  EXPECT_EQ(c->ID(), server.URL() + "/t/");
}

// A token-source error stops the build and is returned with its message unchanged, so nothing is
// sent.
TEST_F(PipelineTest, TokenSourceErrorFailsTheBuild) {
  struct failing : TokenSource {
    Result<TokenRecord> Token() const override { return Error("no token today"); }
  };
  auto c = Client(std::make_shared<failing>());
  auto r = c->relativeRequest("GET", "/x", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no token today");
}

TEST_F(PipelineTest, TokenSwapAppliesToRequestsBuiltAfterwards) {
  auto c = Client(NewStaticTokenSource("old"));
  auto before = c->relativeRequest("GET", "/x", std::nullopt);
  // The swap changes only requests built after it and the client's Token(). The request already
  // built keeps "Bearer old".
  c->UpdateActiveTokenSource(NewStaticTokenSource("new"));
  auto after = c->relativeRequest("GET", "/x", std::nullopt);
  EXPECT_EQ(before->req.header.Get("Authorization"), "Bearer old");
  EXPECT_EQ(after->req.header.Get("Authorization"), "Bearer new");
  EXPECT_EQ(c->Token()->AccessToken, "new");
}

// Only the 403 body has a "type" field and counts as a remote error. The 400 body, though JSON,
// lacks "type" and is reported as malformed. Malformed text names the method and URL, then echoes
// the body followed by a newline.
TEST_F(PipelineTest, ErrorAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool remote;
  } cases[] = {
      {403, R"({"type":"forbidden","code":403,"message":"no access"})", "no access", true},
      {500, "oops", "Received malformed 500 error from GET to URL/x:\noops\n", false},
      {400, R"({"code":400,"message":"m"})", "Received malformed 400 error from GET to URL/x:\n{\"code\":400,\"message\":\"m\"}\n",
       false},
  };
  auto c = Client();
  for (const auto& tc : cases) {
    // By value: the server's thread reads only its own copy.
    server.Set([status = tc.status, body = tc.body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    auto req = c->relativeRequest("GET", "/x", std::nullopt);
    doResult r = c->do_(Context::Background(), *req);
    ASSERT_FALSE(r.status);
    ASSERT_TRUE(r.resp);
    EXPECT_EQ(r.resp->StatusCode, tc.status);
    std::string want = tc.text;
    // The "URL" marker in the expected text is swapped for the live server URL, because the port
    // is known only at run time.
    if (auto p = want.find("URL"); p != std::string::npos) want.replace(p, 3, server.URL());
    EXPECT_EQ(r.status.error().Message(), want);
    EXPECT_EQ(AsUnwrappedRemoteError(r.status.error()) != nullptr, tc.remote);
    // A malformed-answer error keeps the HTTP status, so callers can branch on it without parsing
    // the text.
    if (!tc.remote) EXPECT_EQ(r.status.error().As<MalformedResponseError>()->StatusCode, tc.status);
  }
}

TEST_F(PipelineTest, AnswerBodiesAreBounded) {
  auto c = Client();
  // A success body past the limit fails, naming the limit.
  server.Set([](const httplib::Request&, httplib::Response& res) {
    // One byte past cachedhttp::kMaxBody makes even a 200 answer fail. The error names the method,
    // URL, status and the limit.
    res.set_content(std::string(cachedhttp::kMaxBody + 1, ' '), "application/json");
  });
  auto certs = c->ServerCerts(Context::Background());
  ASSERT_FALSE(certs);
  EXPECT_TRUE(Is(certs.error(), cachedhttp::kErrBodyTooLarge)) << certs.error().Message();
  EXPECT_THAT(certs.error().Message(), HasSubstr("GET " + server.URL() + "/server_certs: status 200: limit 4 MiB"));
  // An error page: only its head is read, and a short part of it is shown.
  server.Set([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // An 8 MiB (8 << 20 bytes) error page still yields a message under 1024 characters, marked
    // "(cut short)".
    res.set_content(std::string(8 << 20, 'x'), "text/html");
  });
  auto st = c->ServerEvents(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Received malformed 500 error from POST to " + server.URL()));
  EXPECT_THAT(st.error().Message(), HasSubstr("(cut short)"));
  EXPECT_LT(st.error().Message().size(), 1024u);
}

TEST_F(PipelineTest, HeaderValuesWithLineBreaksAreRefused) {
  // The three values hold CR LF, a bare LF, and an embedded NUL. The NUL case uses the length-5
  // constructor, which keeps the NUL. Each is refused before sending, which is why the server
  // records nothing.
  for (const std::string& bad : std::vector<std::string>{"tok\r\nX-Injected: yes", "tok\nX: y", std::string("tok\0x", 5)}) {
    auto c = Client(NewStaticTokenSource(bad));
    auto r = c->ServerCerts(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid value of header field \"Authorization\": it holds CR, LF or NUL");
  }
  EXPECT_TRUE(server.Requests().empty());
}

// An answer that carries a credential shows no part of its body, in the
// error or in any log line, at any level.
TEST_F(PipelineTest, CredentialAnswersAreNeverShown) {
  std::vector<std::string> logged;
  // The sink appends each field as key=value, so the secret check also covers structured fields,
  // not just messages.
  SetLogSink([&](LogLevel, std::string_view msg, const std::vector<LogField>& fields) {
    std::string line(msg);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    logged.push_back(line);
  });
  const std::string secret = "Zq8-unparsable-answer-token";
  // One body is broken JSON (trailing "xx") and the other is valid JSON of the wrong shape. Both
  // fail to decode, and neither may echo the token.
  for (const std::string& body : {R"({"bearer_token":")" + secret + R"("}xx)", "[\"" + secret + "\"]"}) {
    server.Set([body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto r = Client()->RefreshServerToken(Context::Background(), {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr(secret)));
    EXPECT_THAT(r.error().Message(), HasSubstr("bytes not shown: the answer carries a credential"));
  }
  // The sink is removed before the checks. A non-empty log proves that lines were written and then
  // screened, rather than never written.
  SetLogSink(nullptr);
  ASSERT_FALSE(logged.empty());
  for (const auto& l : logged) EXPECT_THAT(l, ::testing::Not(HasSubstr(secret)));
}

TEST_F(PipelineTest, SuccessBodiesAndListContainers) {
  auto c = Client();
  struct Case {
    std::string body;
    bool ok;
    size_t n;
  } cases[] = {{"[]", true, 0}, {R"({"list":[]})", true, 0}, {"null", true, 0},
               {R"({"list":[{"team_user_id":"a"}]})", true, 1}, {R"([{"team_user_id":"a"}])", true, 1},
               {R"( [{"team_user_id":"a"}])", false, 0}, {"", false, 0}};
  for (const auto& tc : cases) {
    server.Set([body = tc.body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto r = c->ServerAccessCheck(Context::Background(), {});
    EXPECT_EQ(bool(r), tc.ok) << tc.body;
    if (r) EXPECT_EQ(r->responses.size(), tc.n) << tc.body;
    if (!r) EXPECT_NE(r.error().As<MalformedResponseError>(), nullptr) << tc.body;
  }
  // An empty success body with no record asked for is fine.
  server.Set([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  EXPECT_TRUE(c->ServerEvents(Context::Background(), {}));
}

TEST_F(PipelineTest, RateLimitRules) {
  auto c = Client();
  Error rl = MakeRemoteError({"too_many_requests", 429, "slow down"});
  cachedhttp::Response resp;
  // With no X-RateLimit-Remaining header, a "too_many_requests" remote error is retryable.
  EXPECT_TRUE(c->isRetryableRateLimitError(&resp, rl));
  for (auto [remaining, retry] : std::vector<std::pair<const char*, bool>>{
           {"0", true}, {"5", true}, {"0x10", true}, {"-1", false}, {"abc", false}, {"", true}}) {
    resp.header.Set("X-RateLimit-Remaining", remaining);
    EXPECT_EQ(c->isRetryableRateLimitError(&resp, rl), retry) << remaining;
  }
  resp.header.Del("X-RateLimit-Remaining");
  // The type match is case-sensitive, and a wrapped remote error is not recognized, so neither of
  // these is retryable.
  EXPECT_FALSE(c->isRetryableRateLimitError(&resp, MakeRemoteError({"Too_Many_Requests", 429, ""})));
  EXPECT_FALSE(c->isRetryableRateLimitError(&resp, rl.Wrap("wrapped")));

  // No header: no wait. Ten seconds ahead with a 1 s back-off: 10 s to 13 s.
  EXPECT_EQ(c->calculateWaitFromResponse(&resp), Duration(-1));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  resp.header.Set("X-RateLimit-Retry-At", std::to_string(now + 10));
  struct fixed : xbackoff::BackOff {
    explicit fixed(Duration d) : d(d) {}
    Duration NextBackOff() override { return d; }
    void Reset() override {}
    Duration d;
  };
  fixed one(std::chrono::seconds(1)), twenty(std::chrono::seconds(20));
  // Retry-At holds whole seconds, while the clock has a sub-second part. The wait is measured from
  // the exact time, so both bounds shrink by that fraction.
  Duration sub = clock.Now().time_since_epoch() - std::chrono::seconds(now);
  Duration w = c->calculateRetryWaitTime(&resp, &one);
  EXPECT_GE(w, std::chrono::seconds(10) - sub);
  EXPECT_LT(w, std::chrono::seconds(13) - sub);
  // Retry-At is now only 1 s ahead, but the 20 s back-off is returned exactly, so the back-off
  // wins when it is longer.
  resp.header.Set("X-RateLimit-Retry-At", std::to_string(now + 1));
  EXPECT_EQ(c->calculateRetryWaitTime(&resp, &twenty), std::chrono::seconds(20));
}

TEST_F(PipelineTest, RateLimitedUntilTheDeadlineGivesUp) {
  // Every answer is a 429 with Retry-At 60 s ahead, far past either context's deadline.
  server.Set([&](const httplib::Request&, httplib::Response& res) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    res.status = 429;
    res.set_header("X-RateLimit-Retry-At", std::to_string(now + 60));
    res.set_content(R"({"type":"too_many_requests","code":429,"message":"slow"})", "application/json");
  });
  auto c = Client();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // Placing a back-off in the context is what enables the retrying path for ServerEvents.
  ctx = WithValue<xbackoff::BackOffCtx>(ctx, std::shared_ptr<xbackoff::BackOff>(xbackoff::ServerAPI()));
  // The helper thread waits for the client's first sleep on the fake clock and then cancels. The
  // result must therefore be kErrCanceled, not a rate-limit error.
  std::thread t([&] {
    ASSERT_TRUE(clock.WaitForSleeps(1, std::chrono::seconds(20)));
    cancel();  // ends the wait as a deadline would, but as a cancel
  });
  auto st = c->ServerEvents(ctx, {});
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled));

  // With a 200 ms deadline and a 60 s wait, the expected outcome is ErrRateLimitRetriesExceeded
  // rather than a cancel.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  dctx = WithValue<xbackoff::BackOffCtx>(dctx, std::shared_ptr<xbackoff::BackOff>(xbackoff::ServerAPI()));
  st = c->ServerEvents(dctx, {});
  dcancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRateLimitRetriesExceeded));
}

TEST(Helpers, PageLinks) {
  cachedhttp::Response r;
  // Only entries written exactly as `<url>; rel="name"` are taken. The unquoted rel=first and the
  // space before ";" in prev leave those two fields empty.
  r.header.Set("Link", R"(<https://p/v1/x?page=2>; rel="next", <https://p/v1/x?page=9>; rel="last", <https://p/a>;rel=first, <https://p/b> ; rel="prev")");
  pages p = pageValues(r);
  EXPECT_EQ(p.NextPage, "https://p/v1/x?page=2");
  EXPECT_EQ(p.LastPage, "https://p/v1/x?page=9");
  EXPECT_EQ(p.FirstPage, "");
  EXPECT_EQ(p.PrevPage, "");
}

TEST(Helpers, CacheControl) {
  struct Case {
    const char* value;
    bool cacheable;
    int64_t age;
  } cases[] = {{nullptr, true, 300}, {"max-age=60", true, 60}, {"private", true, 0},
               {"max-age=60, no-store", false, 60}, {"max-age=abc", false, 0}, {"max-age", true, 0}};
  for (const auto& c : cases) {
    cachedhttp::Header h;
    if (c.value) h.Set("Cache-Control", c.value);
    EXPECT_EQ(parseCacheControl(h), std::make_pair(c.cacheable, c.age)) << (c.value ? c.value : "(none)");
  }
}

TEST(Helpers, PathSegments) {
  // Letters, digits and "-_.~" pass through, so ".." is left alone. Every other byte, including
  // each UTF-8 byte of "é", becomes %XX in upper-case hex.
  EXPECT_EQ(PathSegment("srv-1_a.b~"), "srv-1_a.b~");
  EXPECT_EQ(PathSegment("../x/y?z#w;a,b c%"), "..%2Fx%2Fy%3Fz%23w%3Ba%2Cb%20c%25");
  EXPECT_EQ(PathSegment("é"), "%C3%A9");
}

TEST(Helpers, Durations) {
  // Durations are plain decimal seconds, and an empty string gives zero. A leading "-" is allowed.
  // Fractions, spaces, units, a lone sign and values past int64 are refused.
  EXPECT_EQ(*convertToDuration(""), Duration(0));
  EXPECT_EQ(*convertToDuration("3600"), std::chrono::hours(1));
  EXPECT_EQ(*convertToDuration("-5"), std::chrono::seconds(-5));
  for (const char* bad : {"1.5", " 1", "1s", "+", "abc", "99999999999999999999"}) EXPECT_FALSE(convertToDuration(bad)) << bad;
  EXPECT_EQ(parseIntLiteral("0x1f"), 31);
  // A leading zero means octal, so "017" is 15, and "08" is invalid and gives nullopt.
  EXPECT_EQ(parseIntLiteral("017"), 15);
  EXPECT_EQ(parseIntLiteral("0b101"), 5);
  EXPECT_EQ(parseIntLiteral("-1"), -1);
  EXPECT_EQ(parseIntLiteral("08"), std::nullopt);
}

TEST(ClientRecord, TimeoutAndOperatingSystem) {
  Options o;
  auto c = NewRemoteClientForTest(NewHTTPClientFactory(o), nullptr, "https://p/v1", "", o, SystemClock());
  // With no timeout set, the default is 300 s. A negative setting is kept as given, not clamped.
  EXPECT_EQ(c->ClientTimeout(), std::chrono::seconds(300));
  o.ClientTimeout = std::chrono::seconds(-3);
  auto c2 = NewRemoteClientForTest(NewHTTPClientFactory(o), nullptr, "https://p/v1", "", o, SystemClock());
  EXPECT_EQ(c2->ClientTimeout(), std::chrono::seconds(-3));
  // Calling setOperatingSystem twice still leaves the built string ending with the single OS tag.
  setOperatingSystem(nullptr);  // no builder: nothing to do
  useragent::userAgentBuilder b("kxtd");
  setOperatingSystem(&b);
  setOperatingSystem(&b);
  EXPECT_THAT(b.Build(), ::testing::EndsWith("(kxtd; o:wa)"));
}

TEST_F(PipelineTest, OneUserAgentLayerHoweverManyRequests) {
  useragent::userAgentBuilder b("kxtd");
  opts.UserAgentBuilder = &b;
  auto factory = NewHTTPClientFactory(opts);
  std::shared_ptr<cachedhttp::RoundTripper> first;
  // Each of 1000 clients from one factory has the user-agent layer directly as its transport and a
  // 60 s timeout.
  for (int i = 0; i < 1000; ++i) {
    auto cl = factory();
    auto* ua = dynamic_cast<userAgentRoundTripper*>(cl->Transport().get());
    ASSERT_NE(ua, nullptr);
    EXPECT_EQ(cl->Timeout(), std::chrono::seconds(60));
  }
  server.Set([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto c = NewRemoteClientForTest(factory, nullptr, server.URL(), "", opts, clock);
  ASSERT_TRUE(c->ServerEvents(Context::Background(), {}));
  // The header actually sent equals the builder's own Build() output.
  EXPECT_EQ(server.Requests().back().get_header_value("User-Agent"), b.Build());
}

TEST(Envelope, RevealFormatOptions) {
  std::string key_pem;
  {
    // A fresh 2048-bit RSA key is written as PEM into a memory BIO, copied out, and both OpenSSL
    // objects are freed.
    EVP_PKEY* k = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* d = nullptr;
    long n = BIO_get_mem_data(bio, &d);
    key_pem.assign(d, size_t(n));
    BIO_free(bio);
    EVP_PKEY_free(k);
  }
  // The type check runs before the key check: an unknown type fails with any key, and an RSA type
  // with no key fails next.
  auto bad = NewRSAEnvelopeRevealFormatOptions("AES", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "supplied envelope type is not RSA-based: AES");
  auto nokey = NewRSAEnvelopeRevealFormatOptions("RSA_SHA256_WITH_AES256_GCM", nullptr);
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().Message(), "private key was nil");
  auto ok = NewRSAEnvelopeRevealFormatOptions("RSA_SHA256_WITH_AES256_GCM", &key_pem);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->RevealFormat(), "envelope");
  // The JSON lists the reveal format, envelope type and public key in that order, with the key
  // derived from the private PEM.
  EXPECT_THAT((*ok)->JSON(), HasSubstr(R"({"reveal_format_type":"envelope","envelope_type":"RSA_SHA256_WITH_AES256_GCM","public_key":"MII)"));
}

}  // namespace
}  // namespace kx::client::sdk
