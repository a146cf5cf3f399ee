// Target resolution and the SSH connection request against the stand-in
// platform: concurrency, the disk cache and what the platform receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "client/sdk/remote_client.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/logger.h"
#include "localkx/resolver/resolver.h"
#include "localkx/sshto/sshto.h"
#include "standin.h"
#include "support/standin_env.h"
#include "test_util.h"

namespace kx::localkx::sshto {
namespace {

namespace sdk = client::sdk;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::StandInEnv;
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandInEnv);

// Base scenario: twin exists in two projects so a lookup of it is ambiguous, the two twin servers
// carry registration times with different offsets, and the connection info returns three SSH hops.
constexpr const char* kScenario = R"({
  "team": "acme",
  "servers": [
    {"id": "s-web", "hostname": "web01", "project_name": "a", "registered_at": "2023-03-07T14:05:00Z"},
    {"id": "s-b1", "hostname": "b1", "project_name": "a"},
    {"id": "s-b2", "hostname": "b2", "project_name": "a"},
    {"id": "s-twin1", "hostname": "twin", "project_name": "a", "registered_at": "2023-03-07T14:05:00Z"},
    {"id": "s-twin2", "hostname": "twin", "project_name": "b", "registered_at": "2024-01-02T03:04:00+02:00"}],
  "user_access_methods": [],
  "connection_info": {
    "hops": [{"type": "ssh", "hop_details": {"address": "10.0.0.1"}},
             {"type": "ssh", "hop_details": {"address": "10.0.0.2"}},
             {"type": "ssh", "hop_details": {"address": "10.0.0.3"}}],
    "credentials": {}}
})";

// Picks the first offered method; shows the pending request.
class PickFirst final : public kxt::interaction::Activities {
 public:
  using CR = kxt::interaction::ConfirmResult;
  kxt::interaction::Answer<CR> ConfirmUnenrollFromTeam(const Context&, const std::string&) override { return {}; }
  kxt::interaction::Answer<CR> ConfirmWithWarning(const Context&, const std::string&) override { return {}; }
  kxt::interaction::Answer<kxt::interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const Context&, const std::vector<std::string>&) override {
    return {};
  }
  kxt::interaction::Answer<kxt::interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const Context&, const std::string&, const std::vector<sdk::UserAccessMethod>& methods) override {
    kxt::interaction::Answer<kxt::interaction::UserAccessMethodResult> a;
    // Selects the first offered method, or none (null) when the list is empty. The other prompts
    // return an empty answer.
    a.Put({std::nullopt, methods.empty() ? nullptr : &methods[0]});
    return a;
  }
  kxt::interaction::Answer<kxt::interaction::UserAccessMethodResultWithSDKModel>
  RequestUserAccessMethodWithSDKModel(const Context&, const std::string&,
                                      const std::vector<client::lmx::UserAccessMethod>&) override {
    return {};
  }
  kxt::interaction::Answer<kxt::interaction::AccessRequestPendingResult> ShowAccessRequestPending(
      const Context&, const std::string&, const std::string&) override {
    kxt::interaction::Answer<kxt::interaction::AccessRequestPendingResult> a;
    a.Put({});
    return a;
  }
  Result<void> WarningWithoutPrompt(const Context&, const std::string&) override { return Ok(); }
};

class ResolveStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::StandIn::New(kScenario, StandInEnv::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    ASSERT_TRUE(standin_->Start());
    platform_ = Client();
    data_ = standin::testing::TempDir();
    ctx_ = appdir::WithContext(Context::Background(), appdir::Appdir{.Data = data_});
    kxt::interaction::SetUser(std::make_shared<PickFirst>());
  }
  void TearDown() override {
    kxt::interaction::SetUser(kxt::interaction::NewConsole());
    if (standin_) standin_->Stop();
    std::filesystem::remove_all(data_);
  }
  // Builds a new client with a token issued for client-1 on every call, so a test can show that
  // caching survives a new client.
  std::shared_ptr<sdk::ProxyCommandClient> Client() {
    sdk::Options opts;
    return sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts),
                                       sdk::NewStaticTokenSource(standin_->IssueToken("client-1")),
                                       standin_->BaseURL() + "/v1", "acme", opts, SystemClock());
  }
  // The names of every resolve request so far.
  std::vector<std::string> Resolved() {
    // Collects names from the JSON body of every request whose path ends in /resolve, in request
    // order.
    std::vector<std::string> names;
    for (const auto& r : standin_->Requests()) {
      if (!r.path.ends_with("/resolve")) continue;
      const json body = json::parse(r.body);
      for (const auto& n : body["names"]) names.push_back(n.get<std::string>());
    }
    return names;
  }
  // Edits a copy of the base scenario rather than the current one, so every call starts from
  // kScenario.
  void Scenario(const std::function<void(json&)>& edit) {
    json sc = json::parse(kScenario);
    edit(sc);
    ASSERT_TRUE(standin_->ReplaceScenario(sc.dump()));
  }

  std::unique_ptr<standin::StandIn> standin_;
  std::shared_ptr<sdk::ProxyCommandClient> platform_;
  std::string data_;
  Context ctx_;
};

TEST_F(ResolveStandIn, DestinationAndBastionsThenTheCache) {
  // Results come back bastions first, then the destination. Each HopTarget value is the server id,
  // and a user@ prefix is split off into ParsedUsername.
  auto r = resolver::BulkTargetResolutionWithResolver(ctx_, platform_, "alice@web01", {"b1", "bob@b2"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].HopTarget.value(), "s-b1");
  EXPECT_EQ((*r)[1].HopTarget.value(), "s-b2");
  EXPECT_EQ((*r)[1].ParsedUsername, "bob");
  EXPECT_EQ((*r)[2].HopTarget.value(), "s-web");
  EXPECT_EQ((*r)[2].ParsedUsername, "alice");
  EXPECT_THAT(Resolved(), ::testing::UnorderedElementsAre("b1", "b2", "web01"));

  standin_->ClearRequests();
  // A new client with the same data directory sends no resolve request, because all three names
  // come from the disk cache.
  ASSERT_TRUE(resolver::BulkTargetResolutionWithResolver(ctx_, Client(), "alice@web01", {"b1", "bob@b2"}));
  EXPECT_TRUE(Resolved().empty());

  // A platform client of another team keeps its own cache.
  auto other = appdir::WithContext(Context::Background(), appdir::Appdir{.Data = data_ + "/other"});
  // A separate data directory means a separate cache, so only web01 is requested.
  ASSERT_TRUE(resolver::BulkTargetResolutionWithResolver(other, Client(), "web01", {}));
  EXPECT_EQ(Resolved(), std::vector<std::string>{"web01"});
}

TEST_F(ResolveStandIn, AnswersThatMayNotBeCached) {
  // Each value must leave the answer uncached, giving two resolve requests for two lookups. The
  // values are a max-age below 300, no-store, and a max-age that does not parse.
  for (const char* cc : {"max-age=299", "no-store", "max-age=abc"}) {
    Scenario([&](json& sc) { sc["resolve_cache_control"] = cc; });
    standin_->ClearRequests();
    ASSERT_TRUE(resolver::BulkTargetResolutionWithResolver(ctx_, platform_, "web01", {}));
    ASSERT_TRUE(resolver::BulkTargetResolutionWithResolver(ctx_, platform_, "web01", {}));
    EXPECT_EQ(Resolved().size(), 2u) << cc;
  }
  Scenario([&](json& sc) { sc["resolve_cache_control"] = "max-age=300"; });
  ::setenv("KXT_SKIP_RESOLVE_CACHE", "", 1);
  // With max-age=300 the answer could be cached, but KXT_SKIP_RESOLVE_CACHE, even set to an empty
  // string, sends both lookups to the platform and leaves no cache directory. A fresh data
  // directory keeps earlier cached answers out of the count.
  standin_->ClearRequests();
  auto fresh = appdir::WithContext(Context::Background(), appdir::Appdir{.Data = data_ + "/skip"});
  ASSERT_TRUE(resolver::BulkTargetResolutionWithResolver(fresh, platform_, "web01", {}));
  ASSERT_TRUE(resolver::BulkTargetResolutionWithResolver(fresh, platform_, "web01", {}));
  ::unsetenv("KXT_SKIP_RESOLVE_CACHE");
  EXPECT_EQ(Resolved().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/skip/resolver_cache"));
}

TEST_F(ResolveStandIn, AddressesAndMultipleMatches) {
  // An IPv4-mapped IPv6 address is not looked up by name. It becomes a hostname target with the
  // ::ffff: prefix removed.
  auto r = resolver::BulkTargetResolutionWithResolver(ctx_, platform_, "root@::ffff:10.0.0.5", {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].HopTarget.key(), "hostname");
  EXPECT_EQ((*r)[0].HopTarget.value(), "10.0.0.5");

  auto twin = resolver::BulkTargetResolutionWithResolver(ctx_, platform_, "twin", {});
  ASSERT_FALSE(twin);
  // The error lists every match with its hostname and registration time. The UTC time prints as
  // UTC, while the +02:00 time keeps its offset as +0200.
  EXPECT_EQ(twin.error().Message(),
            "found multiple matches: \n  s-twin1 (twin, Registered March 7, 2023 14:05 UTC)"
            "\n  s-twin2 (twin, Registered January 2, 2024 03:04 +0200)");
}

TEST_F(ResolveStandIn, ConnectionRequestAndPendingAccessRequest) {
  auto info = Resolve(ctx_, platform_, "alice@web01", {"b1", "bob@b2"});
  ASSERT_TRUE(info) << info.error().Message();
  // Hop addresses get the parsed user prepended: bob for the second bastion and alice for the
  // destination.
  EXPECT_EQ(std::get<sdk::SSHConnectionHop>(info->Hops[1].Details).Address, "bob@10.0.0.2");
  EXPECT_EQ(std::get<sdk::SSHConnectionHop>(info->Hops[2].Details).Address, "alice@10.0.0.3");
  auto sent = json::parse(standin_->RequestsTo("/v1/teams/acme/connection_info").back().body);
  EXPECT_EQ(sent["connection_type"], "ssh");
  // The platform receives the resolved server ids in hop order.
  EXPECT_EQ(sent["targets"], json::parse(R"([{"id":"s-b1"},{"id":"s-b2"},{"id":"s-web"}])"));

  // Gives alice on s-web a single method whose access-request condition is unmet.
  Scenario([](json& sc) {
    sc["user_access_methods"] = json::parse(R"([{"identity": "alice", "access_credential": "ssh-certificate",
      "server_id": "s-web", "conditionals": [{"type": "access_request", "condition_is_met": false,
      "access_request_type_id": "art-1"}]}])");
  });
  std::string logged;
  std::mutex mu;
  // Captures log lines into logged under mu, and the same lock is held when the text is checked.
  log::StandardLogger().SetOutput([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    logged += line;
  });
  // A fresh cache: the first run cached web01 without access methods.
  auto fresh = appdir::WithContext(Context::Background(), appdir::Appdir{.Data = data_ + "/fresh"});
  auto pending = Resolve(fresh, platform_, "alice@web01", {});
  // The capture is removed before any ASSERT can return early, because the callback refers to
  // locals of this test.
  log::StandardLogger().SetOutput(log::StderrOutput());
  ASSERT_FALSE(pending);
  // The failure must be a ConditionalError, no error-level line may be logged, and exactly one
  // access request must reach the platform.
  EXPECT_NE(pending.error().As<sdk::ConditionalError>(), nullptr) << pending.error().Message();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(logged, Not(HasSubstr("level=error"))) << logged;
  EXPECT_EQ(standin_->RequestsTo("/v1/teams/acme/access_requests").size(), 1u);
}

// Figures for the closing note: cold against warm cache, a destination and
// two bastions. Run with --gtest_also_run_disabled_tests.
TEST_F(ResolveStandIn, DISABLED_Benchmark) {
  constexpr int kRuns = 50;
  auto time = [&](bool cold) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
      // Cold runs delete the cache directory first. Warm runs follow and reuse the cache left by
      // the last cold run.
      if (cold) std::filesystem::remove_all(data_ + "/resolver_cache");
      auto start = std::chrono::steady_clock::now();
      auto r = resolver::BulkTargetResolutionWithResolver(ctx_, platform_, "alice@web01", {"b1", "b2"});
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      EXPECT_TRUE(r);
    }
    std::sort(ms.begin(), ms.end());
    // Takes the median after sorting; with 50 runs this is index 25, the upper of the two middle
    // values.
    return ms[ms.size() / 2];
  };
  double cold = time(true);
  double warm = time(false);
  std::printf("resolve 3 names, median of %d: cold %.2f ms, warm %.2f ms\n", kRuns, cold, warm);
}

}  // namespace
}  // namespace kx::localkx::sshto
