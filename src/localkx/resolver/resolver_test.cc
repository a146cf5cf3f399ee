/*
 * Tests for target resolution. BulkTargetResolutionWithResolver takes a destination and a list of
 * bastions, resolves each name through a FakePlatform, and returns one ResolvedServer per hop,
 * with bastions first in the order given and the destination last. The tests check hop order, that
 * only the destination fetches access methods, that look-ups run in parallel, which answers are
 * cached, how errors read, and that the first error cancels and joins the rest. The last test
 * covers CalculateResolvedSSHAddresses, which writes typed user names into SSH hop addresses and
 * credentials. Each test makes its own TempData, whose directory holds the resolver cache.
 */
#include "localkx/resolver/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "localkx/resolver/fake_client_test.h"

namespace kx::localkx::resolver {
namespace {

namespace sdk = client::sdk;
using testing::FakePlatform;
using testing::TempData;
using ::testing::HasSubstr;

// Builds one access method for alice with a fixed credential, tied to the given server ID, so a
// test can count the methods that reach the destination's entry.
sdk::UserAccessMethod Method(std::string server) {
  sdk::UserAccessMethod m;
  m.Identity = "alice";
  m.AccessCredential.value = "ssh-certificate";
  m.ServerID = std::move(server);
  return m;
}

TEST(BulkTargetResolution, BastionsThenDestination) {
  TempData data;
  auto p = std::make_shared<FakePlatform>();
  p->Known("web01", FakePlatform::MakeServer("srv-web", "web01"), {Method("srv-web")});
  p->Known("b1", FakePlatform::MakeServer("srv-b1", "b1"));
  auto r = BulkTargetResolutionWithResolver(data.ctx, p, "alice@web01", {"bob@b1", "10.0.0.5"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].ParsedUsername, "bob");
  EXPECT_EQ((*r)[0].HopTarget.key(), "id");
  EXPECT_EQ((*r)[0].HopTarget.value(), "srv-b1");
  EXPECT_TRUE((*r)[0].UserAccessMethods.empty());
  EXPECT_FALSE((*r)[1].HasServer);
  EXPECT_EQ((*r)[1].HopTarget.key(), "hostname");
  EXPECT_EQ((*r)[1].HopTarget.value(), "10.0.0.5");
  EXPECT_EQ((*r)[2].ParsedUsername, "alice");
  EXPECT_EQ((*r)[2].HopTarget.value(), "srv-web");
  ASSERT_EQ((*r)[2].UserAccessMethods.size(), 1u);
  // Only the destination asks for access methods.
  EXPECT_EQ(p->methodRequests["web01"], 1);
  EXPECT_EQ(p->methodRequests["b1"], 0);

  // With no user@ prefix, ParsedUsername stays empty. With no bastions, the result holds only the
  // destination.
  auto alone = BulkTargetResolutionWithResolver(data.ctx, p, "web01", {});
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ((*alone)[0].ParsedUsername, "");
}

// All three names are held in the fake until three requests have been seen. That count can only be
// reached if the call sends every request before any answer comes back, so a serial resolver would
// stall on the first hold and the wait would time out.
TEST(BulkTargetResolution, NamesResolveConcurrently) {
  TempData data;
  auto p = std::make_shared<FakePlatform>();
  for (const char* n : {"b1", "b2", "web01"}) p->held[n] = true;
  // The call runs on its own thread because it blocks until the holds below are released.
  std::thread call([&] { EXPECT_TRUE(BulkTargetResolutionWithResolver(data.ctx, p, "web01", {"b1", "b2"})); });
  // Every request is in flight while all of them are held.
  bool all = false;
  {
    std::unique_lock<std::mutex> l(p->mu);
    // wait_for with a predicate returns false on timeout. The names are released either way, so
    // join below still returns and the failure shows in the final check.
    all = p->cv.wait_for(l, std::chrono::seconds(30), [&] { return p->requests.size() == 3; });
  }
  for (const char* n : {"b1", "b2", "web01"}) p->Release(n);
  call.join();
  EXPECT_TRUE(all);
}

// Names the platform does not know are normalised as addresses. An IPv4-mapped IPv6 address
// becomes plain IPv4, a long IPv6 form such as 2001:0db8:0:0::1 is shortened to 2001:db8::1, and
// other names pass through unchanged.
TEST(BulkTargetResolution, UnknownNamesBecomeHostnameTargets) {
  TempData data;
  auto p = std::make_shared<FakePlatform>();
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"2001:0db8:0:0::1", "2001:db8::1"},
      {"db.internal", "db.internal"},
  };
  for (const auto& [name, want] : cases) {
    auto r = BulkTargetResolutionWithResolver(data.ctx, p, "root@" + name, {});
    ASSERT_TRUE(r) << name;
    EXPECT_EQ((*r)[0].HopTarget.key(), "hostname") << name;
    EXPECT_EQ((*r)[0].HopTarget.value(), want) << name;
    EXPECT_EQ((*r)[0].ParsedUsername, "root");
    // Never cached: a second run asks again.
    ASSERT_TRUE(BulkTargetResolutionWithResolver(data.ctx, p, name, {}));
    EXPECT_EQ(p->Requests(name), 2) << name;
  }
}

// An answer is cached only when it is Cacheable and its max age is at least 300 s. Over two runs,
// 300 s and 86400 s give one platform request per name, while 299 s and no-store give two.
TEST(BulkTargetResolution, CachesOnlyAnswersAllowedForFiveMinutes) {
  struct Case {
    const char* what;
    bool cacheable;
    int64_t age;
    int want_requests;  // after two runs
  };
  const Case cases[] = {
      {"300 s", true, 300, 1},
      {"one day", true, 86400, 1},
      {"299 s", true, 299, 2},
      {"no-store", false, 0, 2},
  };
  for (const auto& c : cases) {
    TempData data;
    auto p = std::make_shared<FakePlatform>();
    p->Known("web01", FakePlatform::MakeServer("srv-web", "web01"), {Method("srv-web")}, c.cacheable, c.age);
    p->Known("b1", FakePlatform::MakeServer("srv-b1", "b1"), {}, c.cacheable, c.age);
    for (int run = 0; run < 2; ++run) {
      auto r = BulkTargetResolutionWithResolver(data.ctx, p, "alice@web01", {"b1"});
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ((*r)[1].HopTarget.value(), "srv-web") << c.what;
      EXPECT_EQ((*r)[1].ParsedUsername, "alice") << c.what;
      ASSERT_EQ((*r)[1].UserAccessMethods.size(), 1u) << c.what;
      // An entry served from the cache comes back with Cacheable false and MaxCacheTimeSeconds 0.
      if (run == 1 && c.want_requests == 1) {
        EXPECT_FALSE((*r)[1].Cacheable);  // an answer from the cache
        EXPECT_EQ((*r)[1].MaxCacheTimeSeconds, 0);
      }
    }
    EXPECT_EQ(p->Requests("web01"), c.want_requests) << c.what;
    EXPECT_EQ(p->Requests("b1"), c.want_requests) << c.what;
  }
}

// Resolving web01 as a bastion caches its server without access methods. When web01 is later the
// destination, that entry is not enough, so it is asked again: a second request and the first
// methods request. That answer is then cached, so the third run makes no request.
TEST(BulkTargetResolution, CachedServerWithoutMethodsIsResolvedAgain) {
  TempData data;
  auto p = std::make_shared<FakePlatform>();
  p->Known("web01", FakePlatform::MakeServer("srv-web", "web01"), {Method("srv-web")});
  // As a bastion, web01's server is cached without access methods.
  ASSERT_TRUE(BulkTargetResolutionWithResolver(data.ctx, p, "db", {"web01"}));
  ASSERT_EQ(p->Requests("web01"), 1);
  ASSERT_TRUE(BulkTargetResolutionWithResolver(data.ctx, p, "web01", {}));
  EXPECT_EQ(p->Requests("web01"), 2);
  EXPECT_EQ(p->methodRequests["web01"], 1);
  ASSERT_TRUE(BulkTargetResolutionWithResolver(data.ctx, p, "web01", {}));
  EXPECT_EQ(p->Requests("web01"), 2);
}

// Setting KXT_SKIP_RESOLVE_CACHE turns caching off even when its value is an empty string. Both
// runs reach the platform and no resolver_cache file appears under the data directory.
TEST(BulkTargetResolution, SkipResolveCacheKeepsNothing) {
  TempData data;
  ::setenv("KXT_SKIP_RESOLVE_CACHE", "", 1);
  auto p = std::make_shared<FakePlatform>();
  p->Known("web01", FakePlatform::MakeServer("srv-web", "web01"));
  ASSERT_TRUE(BulkTargetResolutionWithResolver(data.ctx, p, "web01", {}));
  ASSERT_TRUE(BulkTargetResolutionWithResolver(data.ctx, p, "web01", {}));
  ::unsetenv("KXT_SKIP_RESOLVE_CACHE");
  EXPECT_EQ(p->Requests("web01"), 2);
  EXPECT_FALSE(std::filesystem::exists(data.dir + "/resolver_cache"));
}

// A bad answer for a bastion fails the whole call with that error's text. Zero or two results are
// refused because exactly one is wanted, a transport error passes through unchanged, and two
// servers for one name give a list of the matches.
TEST(BulkTargetResolution, AnswerErrors) {
  TempData data;
  auto p = std::make_shared<FakePlatform>();
  p->answers["none"] = [] { return Result<sdk::ResolveResult>(sdk::ResolveResult{}); };
  p->answers["two"] = [] { return Result<sdk::ResolveResult>(FakePlatform::Unknown({"a", "b"})); };
  p->answers["down"] = [] { return Result<sdk::ResolveResult>(Error("POST /resolve: status 500")); };
  sdk::Server a = FakePlatform::MakeServer("srv-1", "web");
  a.RegisteredAt.time = SystemTime(std::chrono::seconds(1678197900));  // 2023-03-07 14:05 UTC
  sdk::Server b = FakePlatform::MakeServer("srv-2", "web");
  b.RegisteredAt.time = SystemTime(std::chrono::seconds(1678197900));
  // An offset of 120 minutes makes the same instant print as 16:05 +0200, so each registration
  // time is shown in its own offset.
  b.RegisteredAt.offset_minutes = 120;
  p->answers["web"] = [=] {
    sdk::ResolveResult r;
    r.results.push_back({"web", {a, b}, {}});
    return Result<sdk::ResolveResult>(r);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"none", "received 0 results from the server, expecting exactly one"},
      {"two", "received 2 results from the server, expecting exactly one"},
      {"down", "POST /resolve: status 500"},
      {"web",
       "found multiple matches: \n  srv-1 (web, Registered March 7, 2023 14:05 UTC)"
       "\n  srv-2 (web, Registered March 7, 2023 16:05 +0200)"},
  };
  for (const auto& [name, want] : cases) {
    auto r = BulkTargetResolutionWithResolver(data.ctx, p, "ok", {name});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), want);
  }
  // As the destination, the same ambiguous name gives an error whose payload is ErrMultipleMatches
  // holding both servers.
  auto r = BulkTargetResolutionWithResolver(data.ctx, p, "web", {});
  ASSERT_FALSE(r);
  const auto* mm = r.error().As<ErrMultipleMatches>();
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->Matches.size(), 2u);
}

// "bad" fails at once while "slow" is held. The call must cancel its own tasks and wait for them,
// so both look-ups have finished by the time it returns. Only a child of data.ctx may be
// cancelled.
TEST(BulkTargetResolution, FirstErrorCancelsAndJoinsTheOtherTasks) {
  TempData data;
  auto p = std::make_shared<FakePlatform>();
  p->held["slow"] = true;  // answers only when its context ends
  p->answers["bad"] = [] { return Result<sdk::ResolveResult>(Error("bad name")); };
  auto r = BulkTargetResolutionWithResolver(data.ctx, p, "bad", {"slow"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad name");
  {
    std::lock_guard<std::mutex> l(p->mu);
    EXPECT_EQ(p->finished, 2) << "a look-up outlived the call";
  }
  EXPECT_FALSE(data.ctx.Done());  // only the call's own tasks were cancelled
  // Releasing the hold and waiting for both finishes leaves no task inside the fake when the test
  // ends.
  p->Release("slow");
  p->WaitFinished(2);
}

// Wraps an address and an optional credential key as a hop of kind "ssh".
sdk::ConnectionHop SSHHop(std::string address, std::string key = "") {
  sdk::SSHConnectionHop h;
  h.Address = std::move(address);
  h.CredentialKey = std::move(key);
  return {"ssh", h};
}

TEST(CalculateResolvedSSHAddresses, UserNamesGoToTheLastHops) {
  sdk::ConnectionInfo info;
  info.Hops = {SSHHop("10.1.0.2"), SSHHop("10.1.0.3", "c1")};
  info.Creds = std::map<std::string, std::string>{
      {"c1", R"({"type":"ssh","ssh_user_name":"platform","details":{"username":"platform","public_key":"",)"
             R"("private_key":"","certificate":""}})"}};
  std::vector<ResolvedServer> names(3);
  names[0].ParsedUsername = "nobody";  // pairs with no hop
  names[1].ParsedUsername = "bob";
  names[2].ParsedUsername = "alice";
  ASSERT_TRUE(CalculateResolvedSSHAddresses(info, names));
  EXPECT_EQ(std::get<sdk::SSHConnectionHop>(info.Hops[0].Details).Address, "bob@10.1.0.2");
  EXPECT_EQ(std::get<sdk::SSHConnectionHop>(info.Hops[1].Details).Address, "10.1.0.3");
  auto cred = info.GetSSHConnectionCred("c1");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->SSHUserName, "alice");
  EXPECT_EQ(std::get<sdk::SSHCertificateCredentialDetails>(cred->Details).username, "alice");

  // Without a typed user name nothing changes.
  sdk::ConnectionInfo same = info;
  // Both names have an empty ParsedUsername, so the address already rewritten above is left as it
  // is.
  std::vector<ResolvedServer> plain(2);
  ASSERT_TRUE(CalculateResolvedSSHAddresses(same, plain));
  EXPECT_EQ(std::get<sdk::SSHConnectionHop>(same.Hops[0].Details).Address, "bob@10.1.0.2");

  // A hop naming a credential key that Creds lacks fails with an error naming both the hop and the
  // key.
  sdk::ConnectionInfo missing;
  missing.Hops = {SSHHop("10.1.0.9", "gone")};
  missing.Creds = std::map<std::string, std::string>{};
  auto r = CalculateResolvedSSHAddresses(missing, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("hop 10.1.0.9 referenced credential gone that isn't in creds: "));
}

}  // namespace
}  // namespace kx::localkx::resolver
