/*
 * Runs the SDK's remote client against an in-process loopback HTTP server to check how each
 * endpoint encodes its request body and turns the answer's status, headers, content type and body
 * into results or errors. Each test first installs a handler through Answer or server.Set, then
 * calls one client method and inspects both the returned value and the last request the server
 * recorded. The fixture hands its FakeClock to the client, so time-dependent paths such as
 * enrollment back-off and the refresh fallback time can be asserted exactly.
 */
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_event_loop_controller/account_event_loop_controller.h"
#include "client/sdk/errors.h"
#include "client/sdk/log.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/server_objects.h"
#include "support/loopback_http.h"
#include <nlohmann/json.hpp>

namespace kx::client::sdk {
namespace {

using ::testing::HasSubstr;

// Each test gets a fresh server, options and fake clock, and a client bound to the server's URL.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Passing the fixture's clock makes every Now and Sleep inside the client go through the
    // FakeClock, which is what lets later tests read SleepLog and compare against clock.Now().
    client = NewRemoteClientForTest(NewHTTPClientFactory(opts), NewStaticTokenSource("t"), server.URL(), "", opts,
                                    clock);
  }
  // Answers every request with this status, headers and body.
  void Answer(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
              std::string type = "application/json") {
    // The handler captures by value because it runs on later requests, after Answer's arguments
    // are gone; it replaces any earlier handler, so a loop can re-answer per case.
    server.Set([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      // A 204 with an empty body gets no content at all, so no Content-Type is sent; every other
      // answer gets one even when the body is empty.
      if (!body.empty() || status != 204) res.set_content(body, type);
    });
  }
  testsupport::LoopbackHttpServer server;
  Options opts;
  // Starts at the real current time so parsed wire times and local fallbacks are in a realistic
  // range.
  FakeClock clock{SystemClock().Now()};
  std::shared_ptr<remoteClient> client;
};

TEST_F(EndpointTest, ServerSyncNoChangeStillReturnsTheLoopHeaders) {
  // A 204 carries no sync document, but the sync-next and account event loop headers must still be
  // parsed, so the next-sync delay and loop settings come through with an empty response.
  Answer(204, {{"Kestrix-Sync-Next", "90"}, {"X-Ruvo-Account-Management", "true"}, {"X-Account-Event-Loop-Interval", "300"}}, "");
  auto r = client->ServerSync(Context::Background(), {"v1", "1.0", ""});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.next, std::chrono::seconds(90));
  ASSERT_TRUE(r.account_event_loop);
  EXPECT_EQ(r.account_event_loop->Interval, std::chrono::seconds(300));
  EXPECT_EQ(r.account_event_loop->ManageServerAccounts, "true");
  auto req = server.Requests().back();
  // Empty Have still appears as "have":"", because the sync encoder always writes all three keys.
  EXPECT_EQ(req.body, R"({"protocol":"v1","version":"1.0","have":""})");
  EXPECT_EQ(req.get_header_value("Accept"), "application/json, application/kxt-patch-v1");
}

TEST_F(EndpointTest, ServerSyncAnswers) {
  const std::string doc = R"({"users":[{"id":"u1","attributes":{}}]})";
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string type;
    // The expected substring of the error message when the call must fail.
    std::string error;  // empty: success
    // Expected seconds in r.next, checked for failures too: a bad header or a 404/500 leaves it at
    // 0, while an unknown content type still reports 60 because the header was already read.
    int64_t next;
    // Which one of Patch or RawServerObjects must be set; the other must stay empty.
    std::string kind;  // "doc", "patch" or ""
  } cases[] = {
      {200, {{"Kestrix-Sync-Next", "60"}, {"Kestrix-Sync-Hash", "h"}}, doc, "application/json; charset=utf-8", "", 60, "doc"},
      {200, {}, doc, "APPLICATION/JSON", "", 0, "doc"},
      {200, {{"Kestrix-Sync-Next", "1.5"}}, doc, "application/json", "invalid syntax", 0, ""},
      {200, {{"X-Account-Event-Loop-Interval", "x"}}, doc, "application/json",
       "failed to convert X-Account-Event-Loop-Interval header \"x\" to a duration", 0, ""},
      {200, {{"Kestrix-Sync-Next", "60"}}, "", "application/kxt-patch-v1", "", 60, "patch"},
      // The document is the object-sync task's to check and parse.
      {200, {{"Kestrix-Sync-Next", "60"}}, "", "application/json", "", 60, "doc"},
      {200, {{"Kestrix-Sync-Next", "60"}}, "{not json", "application/json", "", 60, "doc"},
      {200, {{"Kestrix-Sync-Next", "60"}}, "x", "text/plain", "Unknown content-type for server sync: text/plain", 60, ""},
      {404, {{"Kestrix-Sync-Next", "60"}}, R"({"type":"not_found","code":404,"message":"x"})", "application/json",
       "/server_sync: 404, not implemented", 0, ""},
      {500, {{"Kestrix-Sync-Next", "60"}}, R"({"type":"internal","code":500,"message":"boom"})", "application/json",
       "POST " + server.URL() + "/server_sync: status 500: boom", 0, ""},
  };
  // The client and server are reused across cases, so each case's Answer replaces the previous
  // handler before the call.
  for (const auto& c : cases) {
    Answer(c.status, c.headers, c.body, c.type);
    auto r = client->ServerSync(Context::Background(), {"v1", "1.0", ""});
    SCOPED_TRACE(c.body + " " + c.type);
    EXPECT_EQ(r.next, std::chrono::seconds(c.next));
    if (c.error.empty()) {
      ASSERT_TRUE(r.status) << r.status.error().Message();
      ASSERT_TRUE(r.response);
      // Exactly one form of the answer is present: the patch for the patch content type, the raw
      // document for JSON (matched case-insensitively and with parameters).
      EXPECT_EQ(bool(r.response->Patch), c.kind == "patch");
      EXPECT_EQ(bool(r.response->RawServerObjects), c.kind == "doc");
      // The raw document is passed through unparsed, so an empty or malformed JSON body is
      // returned as-is rather than rejected here.
      if (c.kind == "doc") EXPECT_EQ(*r.response->RawServerObjects, c.body);
      if (c.kind == "patch") EXPECT_EQ(*r.response->Patch, "");
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_THAT(r.status.error().Message(), HasSubstr(c.error));
      EXPECT_FALSE(r.response);
    }
  }
  Answer(404, {}, "{}");
  // Beyond the message text, a 404 must be the ErrServerSyncNotImplemented error itself, checked
  // by identity with Is, even with default options and an empty body.
  EXPECT_TRUE(client->ServerSync(Context::Background(), {}).status.error().Is(ErrServerSyncNotImplemented));
}

TEST_F(EndpointTest, AccountState) {
  // A 204 means the server has no policy changes, which the client reports as PolicyIsCorrect.
  Answer(204, {}, "");
  auto r = client->ServerAccountState(Context::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->PolicyIsCorrect);
  // An empty request encodes as {} because both arrays are omitted when empty.
  EXPECT_EQ(server.Requests().back().body, "{}");
  EXPECT_EQ(server.Requests().back().get_header_value("Accept"), "application/json, application/kxt-patch-v1");

  // The first policy carries a crypt password; the second has an explicit null password, which
  // must decode to no password rather than an error.
  Answer(200, {}, R"({"server_account_policies":[{"account_id":"a","username":"admin","password":{"password_format":"crypt","formatted_password":{"crypt_entry":"$6$x"}},"password_id":"p"},)"
                  R"({"account_id":"b","password":null}]})");
  r = client->ServerAccountState(Context::Background(), {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->PolicyIsCorrect);
  ASSERT_EQ(r->server_account_policies.size(), 2u);
  // FormattedPassword is polymorphic; the decoder picks CryptFormattedPassword for the "crypt"
  // format.
  auto* crypt = dynamic_cast<const CryptFormattedPassword*>(r->server_account_policies[0].password->FormattedPassword.get());
  ASSERT_NE(crypt, nullptr);
  EXPECT_EQ(crypt->crypt_entry, "$6$x");
  EXPECT_FALSE(r->server_account_policies[1].password);

  // Each case must fail: a password without formatted_password, an unknown format name, and a
  // patch content type that this endpoint does not accept.
  for (auto [body, type, err] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {R"({"server_account_policies":[{"password":{"password_format":"crypt"}}]})", "application/json",
            "cannot unmarshal server account password: missing formatted password"},
           {R"({"server_account_policies":[{"password":{"password_format":"x","formatted_password":{}}}]})",
            "application/json", "unknown password format x"},
           {"PATCH", "application/kxt-patch-v1",
            "Unknown Content-Type for server account state response: application/kxt-patch-v1"}}) {
    Answer(200, {}, body, type);
    auto bad = client->ServerAccountState(Context::Background(), {});
    ASSERT_FALSE(bad) << body;
    EXPECT_THAT(bad.error().Message(), HasSubstr(err));
  }

  ServerAccountStateRequest req;
  req.server_account_state.push_back({"a", "admin", true, ""});
  req.password_action_reports.push_back({"a", "admin", "p", true, {{"weak"}}});
  Answer(204, {}, "");
  ASSERT_TRUE(client->ServerAccountState(Context::Background(), req));
  // password_id is left out of the state entry because it is empty, while the non-empty faults
  // list is written as objects with fault_type.
  EXPECT_EQ(server.Requests().back().body,
            R"({"server_account_state":[{"account_id":"a","username":"admin","password_managed":true}],)"
            R"("password_action_reports":[{"account_id":"a","username":"admin","password_id":"p","password_rotated":true,"password_faults":[{"fault_type":"weak"}]}]})");
}

TEST_F(EndpointTest, DeviceInfoAndAccessCheckIntervals) {
  // A whole-number header gives that many seconds, a missing header gives zero, and a fractional
  // value fails the call.
  for (auto [header, want, ok] : std::vector<std::tuple<const char*, int64_t, bool>>{
           {"3600", 3600, true}, {nullptr, 0, true}, {"1.5", 0, false}}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (header) h.push_back({"DeviceInfo-Sync-Next", header});
    Answer(200, h, "");
    auto r = client->SubmitDeviceInfo(Context::Background(), {R"({"a": 1})"});
    ASSERT_EQ(bool(r), ok);
    if (ok) EXPECT_EQ(*r, std::chrono::seconds(want));
  }
  // The info string is parsed and re-serialized, so the space in {"a": 1} disappears on the wire.
  EXPECT_EQ(server.Requests().back().body, R"({"a":1})");
  // Info that is not JSON makes the call fail.
  EXPECT_FALSE(client->SubmitDeviceInfo(Context::Background(), {"not json"}));

  // An unparsable interval header fails the call even though the body is a valid empty list.
  Answer(200, {{"X-Server-Access-Check-Interval", "x"}}, "[]");
  EXPECT_FALSE(client->ServerAccessCheck(Context::Background(), {}));
  // Empty id and session lists are sent as null, not as empty arrays.
  EXPECT_EQ(server.Requests().back().body, R"({"team_user_ids":null,"session_info":null})");
}

TEST_F(EndpointTest, RefreshServerTokenDates) {
  const char* body = R"({"bearer_token":"new","refresh_by":"2030-01-02T03:04:05Z"})";
  struct Case {
    const char* date;
    // Zero marks a Date value that cannot be parsed, where the client falls back to the local
    // clock.
    int64_t server_time;  // 0: the local clock
  } cases[] = {{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
               {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
               {"Sun Nov  6 08:49:37 1994", 784111777},
               {"yesterday", 0}};
  for (const auto& c : cases) {
    Answer(200, {{"Date", c.date}}, body);
    auto r = client->RefreshServerToken(Context::Background(), {"{}"});
    ASSERT_TRUE(r) << c.date;
    EXPECT_EQ(r->first, "new");
    // The fake clock does not move here, so clock.Now() equals the time the client read for the
    // fallback.
    SystemTime want = c.server_time ? SystemTime(std::chrono::seconds(c.server_time)) : clock.Now();
    EXPECT_EQ(r->second.ServerTime, want) << c.date;
    // The epoch-second value of the body's refresh_by, decoded from RFC 3339.
    EXPECT_EQ(r->second.RefreshBy, SystemTime(std::chrono::seconds(1893553445)));
  }
  // The info {} is passed through as the request body.
  EXPECT_EQ(server.Requests().back().body, "{}");
}

TEST_F(EndpointTest, EnrollmentPollsUntilCompleted) {
  std::atomic<int> polls = 0;
  server.Set([&](const httplib::Request& req, httplib::Response& res) {
    std::string url = server.URL() + "/server_enrollment/e1";
    // Only GET polls are counted; the creating POST and the token POST never increment, and the
    // creating POST always reports completed false. Because the count is checked after the
    // increment, the third poll is the first one that reports completion.
    bool done = req.method == "GET" && ++polls >= 3;
    if (req.path.ends_with("/token")) {
      res.set_content(R"({"bearer_token":"tok"})", "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"id", "e1"}, {"url", url}, {"token_url", url + "/token"}, {"completed", done}}.dump(),
                    "application/json");
  });
  // With auto-advance, each Sleep returns at once and is recorded, so the back-off runs without
  // real waiting.
  clock.SetAutoAdvance(true);
  auto es = client->EnrollServer(Context::Background(), {"{}", ""});
  ASSERT_TRUE(es);
  // Empty enrollment token is omitted, leaving only the info object.
  EXPECT_EQ(server.Requests().back().body, R"({"info":{}})");
  ASSERT_TRUE(es->WaitForCompleted(Context::Background()));
  EXPECT_EQ(polls, 3);
  auto sleeps = clock.SleepLog();
  // Polls one and two are incomplete and each is followed by one sleep; the third poll completes
  // without a further sleep.
  ASSERT_EQ(sleeps.size(), 2u);
  // The server profile starts at 5 s; the bounds allow half to one and a half times that.
  EXPECT_GE(sleeps[0], std::chrono::milliseconds(2500));
  EXPECT_LE(sleeps[0], std::chrono::milliseconds(7500));
  EXPECT_EQ(*es->Token(Context::Background()), "tok");
}

}  // namespace
}  // namespace kx::client::sdk
