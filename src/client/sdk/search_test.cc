#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/sdk/paging.h"
#include "client/sdk/search.h"
#include "client/sdk/search_wire.h"
#include "base/text.h"
#include "client/sdk/user_test_fixture.h"

namespace kx::client::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ServerJSON(const std::string& host, const std::string& env, const std::string& state = "ACTIVE",
                       const std::string& last_seen = "2024-05-01T10:00:00Z") {
  return nlohmann::json{{"id", host + "-id"},    {"hostname", host},           {"project_name", "a"},
                        {"state", state},         {"last_seen", last_seen}, {"labels", {{"env", env}}}}
      .dump();
}

labels::Selector Sel(const std::string& text) {
  auto s = labels::Parse(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : labels::Selector();
}

TEST_F(UserEndpointTest, SearchServersOverThreePages) {
  Script({{200, "{\"list\":[" + ServerJSON("a1", "prod") + "," + ServerJSON("a2", "dev") + "]}",
           {{"Link", Link("/v1/teams/acme/servers?offset=p2")}}},
          {200, "{\"list\":[" + ServerJSON("b1", "prod") + "]}", {{"Link", Link("/v1/teams/acme/servers?offset=p3")}}},
          {200, "{\"list\":[" + ServerJSON("c1", "qa") + "," + ServerJSON("c2", "prod") + "]}"}});
  labels::Selector sel = Sel("project_name in (a,b),labels.env=prod");
  ServerFilter f;
  f.applySelectorAgainstAPI(sel);
  f.Selector = sel;
  auto got = client->searchServers(Context::Background(), &f);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> hosts;
  for (const auto& s : *got) hosts.push_back(s.Hostname);
  EXPECT_THAT(hosts, ElementsAre("a1", "b1", "c2"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target,
            "/v1/teams/acme/servers?count=100&project_name=a&project_name=b"
            "&selector=labels.env%3Dprod%2Cproject_name+in+%28a%2Cb%29");
  EXPECT_EQ(reqs[1].target, "/v1/teams/acme/servers?offset=p2");
  EXPECT_EQ(reqs[2].target, "/v1/teams/acme/servers?offset=p3");
  EXPECT_EQ(reqs[2].get_header_value("Authorization"), "Bearer t");
  // A key that names no field matches nothing.
  ServerFilter bare{.Selector = Sel("env=prod")};
  Script({{200, "{\"list\":[" + ServerJSON("a1", "prod") + "]}"}});
  auto none = client->searchServers(Context::Background(), &bare);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(UserEndpointTest, PagingStops) {
  struct Case {
    std::deque<Canned> answers;
    bool pager_continues;
    size_t requests;
    std::string error;
  } cases[] = {
      {{{200, R"({"list":[]})", {{"Link", Link("/v1/teams/acme/servers?")}}}}, true, 1, ""},
      {{{200, R"({"list":[]})", {{"Link", Link("/v1/teams/acme/servers?offset=x")}}}}, false, 1, ""},
      {{{200, R"([])"}}, true, 1, "cannot decode a non-object"},
      {{{200, R"({"list":[{"state":5}]})"}}, true, 1, "cannot read state"},
      {{{500, R"({"type":"internal","code":500,"message":"boom"})"}}, true, 1, "boom"},
  };
  for (const auto& c : cases) {
    size_t before = server.Requests().size();
    Script(c.answers);
    ServerFilter f;
    Result<void> s = client->SearchServersPages(Context::Background(), &f,
                                          [&](std::vector<Server>&) -> Result<bool> { return c.pager_continues; });
    EXPECT_EQ(RequestsSince(before).size(), c.requests);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Message(), HasSubstr(c.error));
    }
  }
  EXPECT_EQ(server.Requests().back().target, "/v1/teams/acme/servers?");
}

// A next link is followed only on the first request's origin, once, and a
// listing ends after kMaxListPages pages: the token goes nowhere else.
TEST_F(UserEndpointTest, NextLinksAreFollowedOnlyWhereSafe) {
  const std::string port = std::to_string(server.port());
  auto link = [](const std::string& url) { return "<" + url + ">; rel=\"next\""; };
  struct Case {
    const char* what;
    std::string next;
    size_t requests;
    std::string error;
  } cases[] = {
      {"another host", link("http://localhost:" + port + "/v1/teams/acme/servers?offset=2"), 1,
       "next page refused: the link http://localhost:" + port + "/v1/teams/acme/servers?offset=2 leaves the "
       "listing's origin http://127.0.0.1:" + port},
      {"another port", link("http://127.0.0.1:1/v1/teams/acme/servers?offset=2"), 1, "leaves the listing's origin"},
      {"another scheme", link("https://127.0.0.1:" + port + "/v1/teams/acme/servers?offset=2"), 1,
       "leaves the listing's origin"},
      {"user information", link("http://u:pw@127.0.0.1:" + port + "/v1/teams/acme/servers?offset=2"), 1,
       "next page refused: the link http://u:xxxxx@127.0.0.1:" + port + "/v1/teams/acme/servers?offset=2 carries "
       "user information"},
      {"the first page again", Link("/v1/teams/acme/servers"), 1, "was followed before"},
      {"the same link twice", Link("/v1/teams/acme/servers?offset=2"), 2, "was followed before"},
      {"the same origin spelt otherwise", link("HTTP://127.0.0.1:" + port + "/v1/teams/acme/servers?offset=3"), 2,
       "was followed before"},
  };
  for (const auto& c : cases) {
    size_t before = server.Requests().size();
    Script({{200, R"({"list":[]})", {{"Link", c.next}}}});
    Result<void> s = client->SearchServersPages(Context::Background(), nullptr,
                                                [](std::vector<Server>&) -> Result<bool> { return true; });
    EXPECT_EQ(RequestsSince(before).size(), c.requests) << c.what;
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(Is(s.error(), kErrNextPageRefused)) << c.what;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.error)) << c.what;
  }
  for (const auto& r : server.Requests()) EXPECT_EQ(r.get_header_value("Host"), "127.0.0.1:" + port) << r.target;

  // An endless listing: each page names a new next page.
  std::deque<Canned> endless;
  for (int i = 1; i <= kMaxListPages + 1; ++i) {
    endless.push_back({200, "{\"list\":[" + ServerJSON(fmt::format("h{}", i), "prod") + "]}",
                       {{"Link", Link(fmt::format("/v1/teams/acme/servers?offset={}", i))}}});
  }
  size_t before = server.Requests().size();
  Script(endless);
  ServerFilter f;
  auto got = client->searchServers(Context::Background(), &f);
  EXPECT_EQ(RequestsSince(before).size(), size_t(kMaxListPages));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrNextPageRefused));
  EXPECT_EQ(got.error().Message(), "next page refused: the listing goes on past 1000 pages");
}

TEST_F(UserEndpointTest, ProjectSearchQueries) {
  struct Case {
    std::string selector, target;
  } cases[] = {
      {"assigned", "/v1/teams/acme/projects?count=100&self=true"},
      {"!assigned", "/v1/teams/acme/projects?count=100"},
      {"assigned,name in (p1)", "/v1/teams/acme/projects?count=100&selector=name+in+%28p1%29&self=true"},
  };
  Script({{200, R"({"list":[{"name":"p1","team":"acme"},{"name":"p2"}]})"}});
  for (const auto& c : cases) {
    ProjectsFilter f = NewProjectFilterFromSelectors(Sel(c.selector));
    auto got = client->SearchProjects(Context::Background(), &f);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(server.Requests().back().target, c.target);
    EXPECT_EQ(got->size(), c.selector.find("p1") == std::string::npos ? 2u : 1u);
  }
}

TEST_F(UserEndpointTest, RecentServers) {
  auto ago = [&](int hours) { return FormatRFC3339(clock.Now() - std::chrono::hours(hours)); };
  Script({{200, "{\"list\":[" + ServerJSON("old", "x", "INACTIVE", ago(97)) + "," +
                    ServerJSON("recent", "x", "INACTIVE", ago(95)) + "," + ServerJSON("up", "x", "ACTIVE", ago(500)) +
                    "]}"}});
  ServerFilter f{.State = "DELETED"};
  auto got = client->RecentServers(Context::Background(), &f);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> hosts;
  for (const auto& s : *got) hosts.push_back(s.Hostname);
  EXPECT_THAT(hosts, ElementsAre("recent", "up"));
  EXPECT_EQ(server.Requests().back().target, "/v1/teams/acme/servers?count=100&state=ACTIVE");
  ASSERT_TRUE(client->RecentServers(Context::Background(), nullptr));
}

TEST(ServerLabels, LookupAndValidation) {
  auto j = nlohmann::json::parse(R"({
    "id": "s1", "hostname": "web", "alt_names": ["a", "b"], "bastion": null, "managed": true,
    "registered_at": "2024-05-01T10:00:00.500+02:00", "last_seen": "2024-05-01T10:00:00Z",
    "labels": {"team": "red", "big": 1000000, "small": 0.00001, "mid": 123456, "n": 5, "z": {"b": 1, "a": [1, "x"]},
               "a.b": "dotted"},
    "instance_details": {"region": "eu"}})");
  Server s;
  ASSERT_TRUE(wire::DecodeRecord(j, s));
  EXPECT_EQ(s.Get("hostname"), "");  // not from a search: no lookup
  s.selectable = true;
  struct Case {
    std::string label, text;
  } cases[] = {
      {"labels.team", "red"},
      {"labels.big", "1e+06"},
      {"labels.small", "1e-05"},
      {"labels.mid", "123456"},
      {"labels.n", "5"},
      {"labels.z", R"({"a":[1,"x"],"b":1})"},
      {"labels.a.b", "dotted"},
      {"labels.missing", ""},
      {"instance_details.region", "eu"},
      {"bastion", ""},
      {"hostnme", ""},
      {"hostname.x", ""},
      {"alt_names", "[a b]"},
      {"managed", "true"},
      {"registered_at", "2024-05-01 10:00:00.5 +0200 +0200"},
      {"last_seen", "2024-05-01 10:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Get(c.label), c.text) << c.label;
  EXPECT_EQ(s.Get("labels"), R"({"a.b":"dotted","big":1000000,"mid":123456,"n":5,"small":0.00001,"team":"red",)"
                             R"("z":{"a":[1,"x"],"b":1}})");
  EXPECT_TRUE(s.Has("labels.team"));
  EXPECT_FALSE(s.Has("bastion"));

  EXPECT_TRUE(SelectorBestEffortValidate(Sel("hostname=web,labels.env=prod"), ServerFieldNames()));
  Result<void> bad = SelectorBestEffortValidate(Sel("hostname=web,labelz.env=prod"), ServerFieldNames());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "selector: 'labelz' is not a known key");
  EXPECT_TRUE(SelectorBestEffortValidate(Sel("assigned"), ProjectFieldNames(), {"assigned"}));
}

TEST(ServerLabels, KnownHosts) {
  Server s;
  s.SSHHostKeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl host@example"};
  auto lines = s.KnownHosts({"a", "b"});
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_THAT(*lines, ElementsAre("a,b ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"));
  s.SSHHostKeys.push_back("not a key");
  EXPECT_FALSE(s.KnownHosts({"a"}));
}

}  // namespace
}  // namespace kx::client::sdk
