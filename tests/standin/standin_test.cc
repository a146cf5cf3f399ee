// The agent's client against the stand-in platform over HTTPS on loopback,
// and the acceptance checks that need real peers (tinyproxy, openssl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <csignal>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "cachedhttp/cachedhttp.h"
#include "base/random.h"
#include "client/sdk/backoff.h"
#include "client/sdk/errors.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/server_objects.h"
#include "client/useragent/useragent.h"
#include "patchgen.h"
#include "standin.h"
#include "tasks/objsync/patch.h"
#include "support/standin_env.h"
#include "test_util.h"
#include "version/version.h"

namespace kx::standin {
namespace {

using client::sdk::Options;
namespace sdk = client::sdk;
using ::testing::HasSubstr;

// The scenario every Fixture test starts from: one enrollment secret that yields server srv-1, two
// users of whom only u1 is granted to srv-1, and sync and event-loop intervals of 120 and 300
// seconds. Tests below check these values: the first sync document holds just u1, and the access
// check finds u1 allowed and u2 not.
constexpr const char* kScenario = R"({
  "team": "acme",
  "enrollment": [{"secret": "enroll-s3cret-value", "server_id": "srv-1"}],
  "users": [{"id": "u1", "attributes": {"name": "ann", "uid": 1001}},
            {"id": "u2", "attributes": {"name": "bob"}}],
  "groups": [{"id": "g1", "attributes": {"name": "admins", "unix_gid": 2001}}],
  "options": {"create_home": "true"},
  "grants": [{"user": "u1", "server": "srv-1"}],
  "sync_next": 120,
  "account_event_loop_interval": 300,
  "account_management": "true"
})";

using testsupport::StandInEnv;
// Registers StandInEnv for the whole test program; its static `pki` and `dir` are what Fixture and
// the openssl test build on.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandInEnv);

class Fixture : public ::testing::Test {
 protected:
  // `base` ends in "/v1", so a client path such as "/server_events" is logged as
  // "/v1/server_events", the form RequestsTo is queried with.
  void SetUp() override {
    auto s = StandIn::New(kScenario, StandInEnv::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin = std::move(*s);
    ASSERT_TRUE(standin->Start());
    base = standin->BaseURL() + "/v1";
    opts.UserAgentBuilder = &client::useragent::DefaultKXTD();
  }
  // SetUp can fail or be skipped before `standin` is assigned, hence the null check.
  void TearDown() override {
    if (standin) standin->Stop();
  }

  // A static token issued for srv-1, so every request authenticates as the server that holds the
  // grant for u1.
  std::shared_ptr<sdk::CompositeClient> AgentClient() {
    return sdk::New(sdk::NewStaticTokenSource(standin->IssueToken("srv-1")), base, opts);
  }

  std::unique_ptr<StandIn> standin;
  std::string base;
  Options opts;
};

std::string ExpectedUserAgent() { return "kestrix.go/" + version::Version() + " (kxtd; o:wa)"; }

TEST_F(Fixture, EnrollServerWithTheRightSecretYieldsAToken) {
  auto ec = sdk::NewServerEnrollmentClient(base, opts);
  auto es = ec->EnrollServer(Context::Background(), {R"({"hostname":"web-1"})", "enroll-s3cret-value"});
  ASSERT_TRUE(es) << es.error().Message();
  ASSERT_TRUE(es->WaitForCompleted(Context::Background()));
  auto token = es->Token(Context::Background());
  ASSERT_TRUE(token) << token.error().Message();
  // Two dots means three dot-separated parts, the shape of a JSON Web Token.
  EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);

  // The enrollment clients send no Authorization header.
  for (const auto& r : standin->Requests()) EXPECT_EQ(r.headers.count("authorization"), 0u) << r.path;
  // The exact body shows the info string is sent as a JSON object, not as a quoted string, and
  // fixes the key order.
  auto posted = standin->RequestsTo("/v1/server_enrollment");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"info":{"hostname":"web-1"},"server_enrollment_token":"enroll-s3cret-value"})");

  // The token works for the agent's requests.
  auto c = sdk::New(sdk::NewStaticTokenSource(*token), base, opts);
  // The enrollment-issued token is accepted on an endpoint that needs a bearer token.
  EXPECT_TRUE(c->ServerCerts(Context::Background()));
}

// The platform's error body must arrive unwrapped: its type, its status as Code, and its message
// as the error's own message.
TEST_F(Fixture, EnrollServerWithAWrongSecretReturnsThePlatformsError) {
  auto ec = sdk::NewServerEnrollmentClient(base, opts);
  auto es = ec->EnrollServer(Context::Background(), {"{}", "wrong"});
  ASSERT_FALSE(es);
  const sdk::RemoteError* re = sdk::AsUnwrappedRemoteError(es.error());
  ASSERT_NE(re, nullptr) << es.error().Message();
  EXPECT_EQ(re->Type, "invalid_enrollment_token");
  EXPECT_EQ(re->Code, 401);
  EXPECT_EQ(es.error().Message(), "the enrollment token is not valid");
}

// A PatchSource over an in-memory copy of the old document. Read copies at most out.size() bytes
// from pos_ and returns 0 at the end; with 10 bytes held, pos_ 8 and a 4-byte buffer, n is 2.
class MemSource : public tasks::objsync::PatchSource {
 public:
  explicit MemSource(std::string d) : d_(std::move(d)) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), d_.size() - pos_);
    std::copy_n(d_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  // Seek is relative to the current position and refuses any target outside 0 to size; the end
  // itself is allowed, and a refused seek leaves pos_ unchanged.
  bool Seek(int64_t delta) override {
    int64_t p = int64_t(pos_) + delta;
    if (p < 0 || p > int64_t(d_.size())) return false;
    pos_ = size_t(p);
    return true;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// Collects everything Apply writes so the rebuilt document can be hashed and parsed.
class MemSink : public tasks::objsync::PatchSink {
 public:
  Result<void> Write(std::string_view d) override {
    out.append(d);
    return Ok();
  }
  std::string out;
};

// Three rounds on one client: an empty Have yields the full document, the previous hash after a
// grant yields a patch, and the current hash yields no response.
TEST_F(Fixture, ServerSyncGivesTheDocumentThenAPatchThenNoChange) {
  auto c = AgentClient();
  sdk::ServerSyncOptions o{"v1", version::Version(), ""};
  auto r1 = c->ServerSync(Context::Background(), o);
  ASSERT_TRUE(r1.status) << r1.status.error().Message();
  EXPECT_EQ(r1.next, std::chrono::seconds(120));
  ASSERT_TRUE(r1.account_event_loop);
  EXPECT_EQ(r1.account_event_loop->Interval, std::chrono::seconds(300));
  ASSERT_TRUE(r1.response && r1.response->Document && r1.response->RawServerObjects);
  EXPECT_FALSE(r1.response->Patch);
  std::string doc1 = *r1.response->RawServerObjects;
  // The hash the platform reports must match SyncHash of the raw document, the same check the
  // agent relies on before keeping a copy.
  EXPECT_EQ(SyncHash(doc1), r1.response->SyncHash);
  auto objs1 = sdk::ServerObjects::Parse(doc1);
  ASSERT_TRUE(objs1);
  ASSERT_EQ(objs1->Users.size(), 1u);
  EXPECT_EQ(objs1->Users[0].ID, "u1");

  auto sent = standin->RequestsTo("/v1/server_sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["accept"], "application/json, application/kxt-patch-v1");
  EXPECT_EQ(sent[0].headers["user-agent"], ExpectedUserAgent());
  EXPECT_THAT(sent[0].body, HasSubstr(R"("have":"")"));

  // A grant made while the agent runs arrives as a patch against the held copy.
  standin->Grant("u2", "srv-1");
  o.Have = r1.response->SyncHash;
  auto r2 = c->ServerSync(Context::Background(), o);
  ASSERT_TRUE(r2.status) << r2.status.error().Message();
  ASSERT_TRUE(r2.response && r2.response->Patch);
  EXPECT_FALSE(r2.response->RawServerObjects);
  EXPECT_EQ(r2.next, std::chrono::seconds(120));
  // Applying the patch to doc1 must rebuild exactly the document whose hash came back with the
  // patch.
  MemSource old(doc1);
  MemSink out;
  ASSERT_TRUE(tasks::objsync::Apply(old, out, *r2.response->Patch));
  EXPECT_EQ(SyncHash(out.out), r2.response->SyncHash);
  auto objs = sdk::ServerObjects::Parse(out.out);
  ASSERT_TRUE(objs);
  EXPECT_EQ(objs->Users.size(), 2u);

  // Holding the current copy: nothing changed.
  o.Have = r2.response->SyncHash;
  // No response while `next` stays 120 means the agent is told to poll again without anything to
  // apply.
  auto r3 = c->ServerSync(Context::Background(), o);
  ASSERT_TRUE(r3.status);
  EXPECT_FALSE(r3.response);
  EXPECT_EQ(r3.next, std::chrono::seconds(120));
}

// Checks the exact wire form: the 64-bit maximum and the other `s` value go as decimal strings,
// times as UTC timestamps, and data as base64 keeping the trailing NUL.
TEST_F(Fixture, ServerEventsPostsABatchTheStandInLogs) {
  auto c = AgentClient();
  sdk::ServerEvents ev;
  ev.Events.push_back({"shell.start", SystemTime(std::chrono::seconds(1700000000)),
                       sdk::TermStartEvent{18446744073709551615ull, 42, "S-1-5-21", "ann", {{"k", "v"}}}});
  // The length argument 3 keeps the NUL byte; without it the string would stop at "hi".
  ev.Events.push_back({"shell.output", SystemTime(std::chrono::seconds(1700000001)),
                       sdk::TermStreamEvent{7, std::string("hi\0", 3)}});
  ASSERT_TRUE(c->ServerEvents(Context::Background(), ev));
  auto got = standin->RequestsTo("/v1/server_events");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body,
            R"({"events":[{"type":"shell.start","time":"2023-11-14T22:13:20Z","details":{"s":"18446744073709551615",)"
            R"("host_pid":42,"host_uid":"S-1-5-21","host_username":"ann","metadata":{"k":"v"}}},)"
            R"({"type":"shell.output","time":"2023-11-14T22:13:21Z","details":{"s":"7","data":"aGkA"}}]})");
  EXPECT_EQ(got[0].status, 200);
}

TEST_F(Fixture, CapabilitiesAnswered404MeanNone) {
  auto c = AgentClient();
  auto caps = c->PlatformDefinedCapabilities(Context::Background());
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_TRUE(caps->capabilities.empty());
  ASSERT_TRUE(standin->ReplaceScenario(R"({"capabilities": {"AccountStateManager": true}})"));
  caps = c->PlatformDefinedCapabilities(Context::Background());
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->capabilities.at("AccountStateManager"));
}

TEST_F(Fixture, ReportingEndpoints) {
  auto c = AgentClient();
  auto d = c->SubmitDeviceInfo(Context::Background(), {R"({"os":"windows"})"});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, std::chrono::hours(1));
  EXPECT_EQ(standin->RequestsTo("/v1/device_info").at(0).body, R"({"os":"windows"})");

  // u1 holds the scenario's grant to srv-1 and u2 none, hence true then false in request order.
  auto ac = c->ServerAccessCheck(Context::Background(), {{"u1", "u2"}, {}});
  ASSERT_TRUE(ac) << ac.error().Message();
  ASSERT_EQ(ac->responses.size(), 2u);
  EXPECT_TRUE(ac->responses[0].has_access);
  EXPECT_FALSE(ac->responses[1].has_access);
  EXPECT_EQ(ac->interval, std::chrono::seconds(60));

  auto st = c->ServerAccountState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->PolicyIsCorrect);

  auto certs = c->ServerCerts(Context::Background());
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->x509.size(), 1u);
  // The certificates endpoint hands back the test CA's certificate as the single x509 entry.
  EXPECT_EQ(certs->x509[0].certificate, StandInEnv::pki.ca_cert);

  auto tok = c->RefreshServerToken(Context::Background(), {R"({"os":"windows"})"});
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_GT(tok->second.RefreshBy, tok->second.ServerTime);
  EXPECT_LT(std::chrono::abs(tok->second.ServerTime - SystemClock().Now()), std::chrono::seconds(5));
}

TEST_F(Fixture, BodiesAbove10000BytesAreGzipped) {
  auto rc = sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts),
                                        sdk::NewStaticTokenSource(standin->IssueToken("srv-1")), base, "", opts,
                                        SystemClock());
  for (size_t size : {10000u, 10001u}) {
    std::string prefix = R"({"events":null,"pad":")";
    // The prefix is 22 bytes and the closing quote and brace 2, so for 10000 the pad is 9976 'x'
    // characters, exactly filling the size.
    std::string body = prefix + std::string(size - prefix.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), size);
    auto req = rc->relativeRequest("POST", "/server_events", body);
    ASSERT_TRUE(req);
    ASSERT_TRUE(rc->executeRequestWithContextReturningHeaders(Context::Background(), *req, nullptr));
    auto got = standin->RequestsTo("/v1/server_events").back();
    EXPECT_EQ(got.body, body) << size;
    EXPECT_EQ(got.headers["content-type"], "application/json; charset=utf-8");
    if (size == 10000) {
      EXPECT_EQ(got.headers.count("content-encoding"), 0u);
      EXPECT_EQ(got.headers["content-length"], "10000");
    } else {
      EXPECT_EQ(got.headers["content-encoding"], "gzip");
      // A run of identical characters compresses well, so the gzipped length falls far under the
      // 1000-byte bound.
      EXPECT_LT(std::stoul(got.headers["content-length"]), 1000u);
    }
  }
}

// FakeClock with auto-advance logs each sleep and returns at once. The limit {1, 2, ""}
// rate-limits one answer with Retry-At two seconds ahead.
TEST_F(Fixture, RateLimitedRequestsWaitOnlyWithABackOff) {
  const auto t0 = SystemClock().Now();
  FakeClock clock(t0);
  clock.SetAutoAdvance(true);
  auto rc = sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts),
                                        sdk::NewStaticTokenSource(standin->IssueToken("srv-1")), base, "", opts, clock);
  sdk::ServerEvents ev;

  standin->SetRateLimit("/v1/server_events", {1, 2, ""});
  // Without a back-off in the context the client gives up on the first 429: one request, no sleep.
  auto st = rc->ServerEvents(Context::Background(), ev);
  ASSERT_FALSE(st);
  const sdk::RemoteError* re = sdk::AsUnwrappedRemoteError(st.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Type, "too_many_requests");
  EXPECT_EQ(standin->RequestsTo("/v1/server_events").size(), 1u);
  EXPECT_TRUE(clock.SleepLog().empty());

  standin->SetRateLimit("/v1/server_events", {1, 2, ""});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ctx = sdk::WithBackOff(ctx, xbackoff::Profile(std::chrono::milliseconds(100), std::chrono::seconds(1), clock, GlobalRand()));
  ASSERT_TRUE(rc->ServerEvents(ctx, ev));
  cancel();
  EXPECT_EQ(standin->RequestsTo("/v1/server_events").size(), 3u);
  auto sleeps = clock.SleepLog();
  ASSERT_EQ(sleeps.size(), 1u);
  // Retry-At is whole seconds two ahead of the stand-in's clock, plus up to 3 s of jitter;
  // the stand-in's clock is the real one, which has run on since the client's stood still.
  EXPECT_GT(sleeps[0], std::chrono::seconds(1));
  EXPECT_LT(sleeps[0], std::chrono::seconds(5) + (SystemClock().Now() - t0));
}

// ---- real peers ----

class Tinyproxy {
 public:
  // Writes a config on a free port with LogLevel Connect so CONNECT lines reach the log the tests
  // read; -d keeps tinyproxy in the foreground under Process. Fails if nothing listens on the
  // port.
  Result<void> Start(const std::string& dir) {
    port = testing::FreePort();
    log = dir + "/tinyproxy.log";
    std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                        << "LogFile \"" << log << "\"\nLogLevel Connect\nMaxClients 20\n"
                        << "PidFile \"" << dir << "/tinyproxy.pid\"\n";
    ProcessOptions po;
    po.argv = {"tinyproxy", "-d", "-c", conf};
    po.out = Stdio::kNull;
    po.err = Stdio::kNull;
    KX_ASSIGN_OR_RETURN(proc, Process::Start(Context::Background(), po));
    if (!testing::WaitListening(port)) return Error("tinyproxy did not start");
    return Ok();
  }
  // Reads the whole log afresh on each call, so callers can compare snapshots taken before and
  // after a request.
  std::string Log() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::string log;
  std::unique_ptr<Process> proc;
};

class ProxyTest : public Fixture {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    Fixture::SetUp();
    dir = testing::TempDir();
    ASSERT_TRUE(proxy.Start(dir));
  }
  void TearDown() override {
    // The proxy variables are process-wide and would leak into later tests if left set.
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
    Fixture::TearDown();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  Tinyproxy proxy;
};

TEST_F(ProxyTest, ForwardProxyOptionCarriesRequests) {
  opts.ForwardProxy = proxy.URL();
  auto c = AgentClient();
  ASSERT_TRUE(c->ServerCerts(Context::Background()));
  auto got = standin->RequestsTo("/v1/server_certs");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["user-agent"], ExpectedUserAgent());
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT"));
  EXPECT_THAT(proxy.Log(), HasSubstr("127.0.0.1:" + std::to_string(standin->port())));
}

TEST_F(ProxyTest, HttpsProxyVariableCarriesRequestsAndNoProxyBypasses) {
  setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
  auto c = AgentClient();
  ASSERT_TRUE(c->ServerCerts(Context::Background()));
  EXPECT_EQ(standin->RequestsTo("/v1/server_certs").at(0).headers["user-agent"], ExpectedUserAgent());
  std::string before = proxy.Log();
  EXPECT_THAT(before, HasSubstr("CONNECT"));

  // The same client is reused, so the unchanged proxy log shows NO_PROXY is read at request time,
  // not when the client is built.
  setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  ASSERT_TRUE(c->ServerCerts(Context::Background()));
  EXPECT_EQ(standin->RequestsTo("/v1/server_certs").size(), 2u);
  EXPECT_EQ(proxy.Log(), before);  // the proxy saw nothing new
}

// ProxyFromOptionsAndEnv yields a function from a request to a result holding an optional proxy
// URL; an empty optional means connect directly, a failed result means the proxy setting is
// unusable.
TEST(ProxyChoice, ForwardProxyOverridesTheEnvironmentAndBadOnesFail) {
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  cachedhttp::Request req;
  req.url = "https://127.0.0.1:8443/v1/x";
  // The URL given in the options is chosen even though HTTPS_PROXY is set.
  auto p = cachedhttp::ProxyFromOptionsAndEnv({"", false, false, "http://127.0.0.1:3128"})(req);
  ASSERT_TRUE(p);
  EXPECT_EQ(**p, "http://127.0.0.1:3128");
  p = cachedhttp::ProxyFromOptionsAndEnv({})(req);
  ASSERT_TRUE(p);
  EXPECT_EQ(**p, "http://127.0.0.1:1");
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;
  } cases[] = {
      {"*", "https://a.example.com/", true},
      {"example.com", "https://a.example.com/", true},
      {"example.com", "https://example.com/", true},
      {".example.com", "https://example.com/", false},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:8443", "https://example.com:8443/", true},
      {"10.0.0.0/8", "https://10.1.2.3/", true},
      {"10.0.0.0/8", "https://11.1.2.3/", false},
      {"::1", "https://[::1]:9/", true},
      {"other.org", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    setenv("NO_PROXY", c.no_proxy, 1);
    req.url = c.url;
    auto r = cachedhttp::ProxyFromOptionsAndEnv({})(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(!r->has_value(), c.direct) << c.no_proxy << " " << c.url;
  }
  unsetenv("NO_PROXY");
  unsetenv("HTTPS_PROXY");
  // The variables are unset first so the failure can only come from the malformed option URL.
  auto bad = cachedhttp::ProxyFromOptionsAndEnv({"", false, false, "http://[::1"})(req);
  EXPECT_FALSE(bad);
}

// openssl s_server presents the test server certificate. With the bundled roots the private CA
// must be refused; with default Options the platform store accepts it, so the failure moves from
// TLS to parsing the status page. No token source is needed because the connection fails before
// any bearer token matters.
TEST(BundledRoots, APrivateCAIsRefusedByAnOpensslServer) {
  if (!testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  std::string dir = StandInEnv::dir + "/tls";
  int port = testing::FreePort();
  ProcessOptions po;
  po.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", dir + "/server.pem",
             "-key", dir + "/server.key", "-www", "-quiet"};
  po.out = Stdio::kNull;
  po.err = Stdio::kNull;
  auto proc = Process::Start(Context::Background(), po);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(testing::WaitListening(port));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1";

  Options bundled;
  bundled.TLSUseBundledCAs = true;
  auto c = sdk::New(nullptr, url, bundled);
  // s_server's -www page answers GET only.
  auto r = c->ServerCerts(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));

  // The platform store (here the test CA) accepts the same server: the
  // answer is s_server's status page, not JSON.
  auto c2 = sdk::New(nullptr, url, Options{});
  auto r2 = c2->ServerCerts(Context::Background());
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().As<sdk::MalformedResponseError>(), nullptr) << r2.error().Message();
  (*proc)->Kill();
}

// MakePatch output must round-trip through the agent's own Apply: adding a user, removing all,
// starting from empty, an unchanged document, and large documents with nothing in common.
TEST(PatchGenerator, AppliesWithTheAgentsApplier) {
  std::string a = R"({"users":[{"id":"u1"}]})";
  for (const auto& [old_doc, new_doc] : std::vector<std::pair<std::string, std::string>>{
           {a, R"({"users":[{"id":"u1"},{"id":"u2"}]})"}, {a, "{}"}, {"", a}, {a, a}, {std::string(100000, 'a'), std::string(70000, 'b')}}) {
    auto patch = MakePatch(old_doc, new_doc);
    ASSERT_TRUE(patch);
    MemSource src(old_doc);
    MemSink out;
    ASSERT_TRUE(tasks::objsync::Apply(src, out, *patch));
    EXPECT_EQ(out.out, new_doc);
  }
}

// The program, driven by the curl command-line tool: ready line, admin
// grant while running, the request log.
TEST(Program, AdminAndRequestLogThroughCurl) {
  if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  std::string dir = testing::TempDir();
  std::ofstream(dir + "/scenario.json") << kScenario;
  auto [proc, ready] = testing::StartProgram(
      KX_STANDIN_BIN,
      {"--scenario", dir + "/scenario.json", "--tls-dir", dir + "/tls", "--request-log", dir + "/requests.jsonl"},
      dir + "/ready.json");
  ASSERT_TRUE(proc);
  ASSERT_FALSE(ready.is_null());
  std::string url = ready["url"], admin = ready["admin_token"];
  // Each call trusts the ca.pem the program wrote; a failed run returns "run failed" so the
  // HasSubstr checks fail visibly instead of aborting.
  auto curl = [&](std::vector<std::string> args) {
    ProcessOptions c;
    c.argv = {"curl", "-sS", "--cacert", dir + "/tls/ca.pem"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.out = Stdio::kPipe;
    c.err = Stdio::kPipe;
    auto r = RunProcess(Context::Background(), c);
    return r ? r->out : std::string("run failed");
  };
  // Without a bearer token the sync is answered 401 with an "unauthorized" error.
  EXPECT_THAT(curl({"-X", "POST", url + "/v1/server_sync", "-d", "{}"}), HasSubstr("unauthorized"));
  EXPECT_THAT(curl({url + "/_admin/requests"}), HasSubstr("admin token required"));
  curl({"-X", "POST", "-H", "Authorization: Bearer " + admin, url + "/_admin/grant", "-d",
        R"({"user":"u2","server":"srv-1"})"});
  // Parsed without exceptions: bad output becomes a discarded value and fails is_array. Only one
  // entry is expected, so the admin calls, including the refused one, are not logged as requests.
  auto log = nlohmann::json::parse(curl({"-H", "Authorization: Bearer " + admin, url + "/_admin/requests"}), nullptr, false);
  ASSERT_TRUE(log.is_array());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v1/server_sync");
  EXPECT_EQ(log[0]["status"], 401);
  std::ifstream jl(dir + "/requests.jsonl");
  std::string first;
  ASSERT_TRUE(std::getline(jl, first));
  EXPECT_THAT(first, HasSubstr("/v1/server_sync"));
  // SIGTERM must make the program shut down and exit with status 0.
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait().code, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kx::standin
