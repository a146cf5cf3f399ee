// The OS sync with the account state manager on the simulated host: brokered
// logins, access checks and revocations reaching Windows, and every entry
// point at once on many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "kxtd/config/config.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/sessions.h"
#include "lib/winsim/testing.h"
#include "osedit/account_state_manager/account_state.h"
#include "osedit/testutil.h"
#include "tasks/ossync/ossync.h"

namespace kx::tasks::ossync {
namespace {

namespace sdk = client::sdk;
namespace models = osedit::models;
using nlohmann::json;
using std::chrono::seconds;

sdk::ServerUser SUser(const std::string& name, const std::string& status = "ACTIVE") {
  sdk::ServerUser u{"u-" + name, {}};
  json attrs = {{"windows_user_name", name}, {"team_user_id", "t-" + name}, {"user_status", status}};
  for (const auto& [k, v] : attrs.items()) u.Attributes.emplace(k, JsonValue(v));
  return u;
}

std::shared_ptr<const sdk::ServerObjects> Snapshot(std::vector<sdk::ServerUser> users) {
  auto o = std::make_shared<sdk::ServerObjects>();
  o->Users = std::move(users);
  return o;
}

bool InGroup(const std::string& user, const std::string& group) {
  auto groups = winsim::Accounts().GetUserLocalGroups(user);
  return groups && std::ranges::find(*groups, group) != groups->end();
}

bool HasSession(const std::string& user) {
  auto list = winsim::Sessions().Enumerate();
  if (!list) return false;
  for (const auto& s : *list)
    if (s.user == user) return true;
  return false;
}

class OSSyncAccountsTest : public ::testing::Test {
 protected:
  void Start(Deps deps = {}) {
    auto opts = std::make_shared<kxtd::config::Options>();
    opts->PlatformDefinedCapabilities = std::map<std::string, bool>{{"AccountStateManager", true}};
    store_ = stores_.New();
    task_ = New(store_, false, false, opts, nullptr, "srv", std::move(deps));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ASSERT_TRUE(task_->Init(ctx));
    run_ = std::jthread([t = task_] { t->Run(); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
  }
  void Hand(std::shared_ptr<const sdk::ServerObjects> s, int tries = 20000) {
    for (int i = 0; i < tries && !task_->Offer(s); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A snapshot, and the wait until it made `user`'s account.
  void SyncSnapshot(std::shared_ptr<const sdk::ServerObjects> s, const std::string& user) {
    Hand(std::move(s));
    for (int i = 0; i < 4000 && !winsim::Accounts().GetUser(user); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  osedit::testutil::TempStores stores_{"ossync_accounts"};
  std::shared_ptr<localstore::LocalStore> store_;
  std::shared_ptr<OSSyncTask> task_;
  CancelFunc cancel_;
  std::jthread run_;
  models::LmxEntitlements admin_{"hash-1", true};
};

TEST_F(OSSyncAccountsTest, WithoutTheCapabilityBrokeredLoginsFail) {
  winsim::ScopedHost sim;
  auto store = stores_.New();
  auto task = New(store, false, false, std::make_shared<kxtd::config::Options>(), nullptr, "srv");
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(task->Init(ctx));
  auto r = task->EnableUserFromAttributesAndSync(SUser("n"), admin_, "s");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("AccountStateManager"), std::string::npos);
  EXPECT_FALSE(winsim::Accounts().GetUser("n"));
  EXPECT_FALSE(store->IsSet("account_state_manager", "data").value());
  cancel();
}

TEST_F(OSSyncAccountsTest, BrokeredLoginsAccessChecksAndRevocations) {
  winsim::ScopedHost sim;
  Start();
  SyncSnapshot(Snapshot({SUser("p"), SUser("r")}), "r");
  ASSERT_TRUE(winsim::Accounts().GetUser("p"));

  // A brokered login with admin entitlements: account in Administrators.
  auto changed = task_->EnableUserFromAttributesAndSync(SUser("n"), admin_, "s-n");
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_TRUE(winsim::Accounts().GetUser("n"));
  EXPECT_TRUE(InGroup("n", "Administrators"));
  ASSERT_TRUE(task_->EnableUserFromAttributesAndSync(SUser("p"), admin_, "s-p"));
  EXPECT_TRUE(InGroup("p", "Administrators"));

  // No access for both: the persistent one is downgraded, the other removed.
  auto principals = task_->GetPrincipalAccountUsernames();
  ASSERT_TRUE(principals);
  EXPECT_EQ(principals->size(), 4u);  // p, r from sync; n, p brokered
  utils::tickets::Ticket start = task_->GetTicket();
  std::vector<utils::logins::LoginRecord> logins = {{"n", SystemClock().Now()}, {"p", SystemClock().Now()}};
  auto infos = task_->GetSessionInfoForLoginUsernames({"n", "p"});
  ASSERT_TRUE(infos);
  EXPECT_EQ(infos->at("n").at(0).opaque_session_id, "s-n");
  std::vector<sdk::ServerAccessCheckResponse> no = {{"t-n", false, false, {}}, {"t-p", false, false, {}}};
  ASSERT_TRUE(task_->UpdateWithCurrentLoginsAndAccessChecks(logins, no, start));
  EXPECT_FALSE(winsim::Accounts().GetUser("n"));
  ASSERT_TRUE(winsim::Accounts().GetUser("p"));
  EXPECT_FALSE(InGroup("p", "Administrators"));

  // r was logged on before its brokered login: its sessions end, then the
  // completion clears the request and a new session stays.
  ASSERT_TRUE(winsim::Sessions().Add(winsim::Session{.user = "r"}));
  ASSERT_TRUE(task_->EnableUserFromAttributesAndSync(SUser("r"), admin_, "s-r"));
  EXPECT_FALSE(HasSession("r"));
  EXPECT_TRUE(winsim::Accounts().GetUser("r"));
  ASSERT_TRUE(winsim::Sessions().Add(winsim::Session{.user = "r"}));
  ASSERT_TRUE(task_->EnableUserAndSync("u-none"));
  EXPECT_TRUE(HasSession("r"));
  std::string stored = *store_->Get("account_state_manager", "data");
  json doc = json::parse(stored);
  ASSERT_EQ(doc["revocation_states"].size(), 3u);  // n and p: none needed; r: completed
  for (const auto& s : doc["revocation_states"])
    if (s["Username"] == "r") EXPECT_EQ(s["State"], 2);
}

// The platform's groups list members by platform user id, while the users
// the manager hands on carry "team-user-id:" ids: listed users still join
// the group, and stay in it through later syncs.
TEST_F(OSSyncAccountsTest, PlatformGroupMembersJoinAndStay) {
  winsim::ScopedHost sim;
  Start();
  auto snapshot = [](std::vector<std::string> members) {
    auto o = std::make_shared<sdk::ServerObjects>();
    o->Users = {SUser("p"), SUser("q")};
    sdk::ServerGroup g{"g-ops", {}};
    json attrs = {{"windows_group_name", "ops"}, {"group_status", "ACTIVE"}, {"group_members", members}};
    for (const auto& [k, v] : attrs.items()) g.Attributes.emplace(k, JsonValue(v));
    o->Groups = {std::move(g)};
    return o;
  };
  auto until = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 4000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
  };
  Hand(snapshot({"u-p"}));
  ASSERT_TRUE(until([] { return InGroup("p", "ops"); }));
  EXPECT_FALSE(InGroup("q", "ops"));
  // A brokered login syncs again from the integrated objects: p stays.
  ASSERT_TRUE(task_->EnableUserFromAttributesAndSync(SUser("q"), admin_, "s-q"));
  EXPECT_TRUE(InGroup("p", "ops"));
  EXPECT_FALSE(InGroup("q", "ops"));
  // The platform moves the membership.
  Hand(snapshot({"u-q"}));
  ASSERT_TRUE(until([] { return InGroup("q", "ops") && !InGroup("p", "ops"); }));
}

TEST_F(OSSyncAccountsTest, InitGracePeriodLoadErrorAndRejectedSnapshots) {
  winsim::ScopedHost sim;
  auto core = std::make_shared<osedit::testutil::RecordingCore>();
  auto restore = log::typed::ReplaceGlobals(log::typed::Logger(core));
  auto opts = std::make_shared<kxtd::config::Options>();
  opts->PlatformDefinedCapabilities = std::map<std::string, bool>{{"AccountStateManager", true}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  for (int grace : {0, 45}) {
    opts->BrokeredLoginGracePeriodInSeconds = grace;
    int before = core->Count("using default brokered login grace period of 30s");
    auto t = New(stores_.New(), false, false, opts, nullptr, "srv");
    ASSERT_TRUE(t->Init(ctx));
    EXPECT_EQ(core->Count("using default brokered login grace period of 30s"), before + (grace == 0 ? 1 : 0));
  }
  // A stored record that does not load fails Init (the agent's pass retries).
  auto bad = stores_.New();
  ASSERT_TRUE(bad->Set("account_state_manager", "data", "{not json"));
  EXPECT_FALSE(New(bad, false, false, opts, nullptr, "srv")->Init(ctx));
  EXPECT_EQ(core->Count("Error deserializing account state manager data from local store"), 1);
  cancel();
  restore();

  // A snapshot the manager rejects leaves the cache; the next one is tried afresh.
  Start();
  SyncSnapshot(Snapshot({SUser("p")}), "p");
  sdk::ServerUser broken{"u-x", {}};
  broken.Attributes.emplace("windows_user_name", JsonValue(json("x")));
  Hand(Snapshot({SUser("p"), SUser("q"), broken}));
  SyncSnapshot(Snapshot({SUser("p"), SUser("r")}), "r");
  EXPECT_FALSE(winsim::Accounts().GetUser("q"));
  EXPECT_TRUE(winsim::Accounts().GetUser("p"));
}

// Every entry point at once; a lock-order inversion shows as a hang that the
// watchdog turns into a failure (and, under TSan, as a report).
TEST_F(OSSyncAccountsTest, EveryEntryPointAtOnce) {
  winsim::ScopedHost sim;
  Start();
  SyncSnapshot(Snapshot({SUser("p"), SUser("r")}), "r");
  std::atomic<bool> stop = false;
  std::atomic<int> done = 0;
  std::atomic<int64_t> progress = 0;
  std::vector<std::function<void(int)>> work = {
      [&](int i) { Hand(Snapshot({SUser("p"), SUser("r"), SUser("s" + std::to_string(i % 3))}), 200); },
      [&](int i) { (void)task_->EnableUserFromAttributesAndSync(SUser("b" + std::to_string(i % 4)), admin_, "s"); },
      [&](int) { (void)task_->EnableUserAndSync("u-p"); },
      [&](int) {
        utils::tickets::Ticket start = task_->GetTicket();
        (void)task_->GetSessionInfoForLoginUsernames({"p", "b1"});
        std::vector<sdk::ServerAccessCheckResponse> checks = {{"t-b1", false, false, {}}};
        (void)task_->UpdateWithCurrentLoginsAndAccessChecks({{"b1", SystemClock().Now()}}, checks, start);
      },
      [&](int) { (void)task_->GetPrincipalAccountUsernames(); },
      // Logged on before a brokered login: the kill-all inside the sync
      // reports its completion through the manager.
      [&](int i) {
        std::string name = "k" + std::to_string(i % 2);
        (void)winsim::Sessions().Add(winsim::Session{.user = name});
        (void)task_->EnableUserFromAttributesAndSync(SUser(name), admin_, "s-k");
      },
  };
  std::vector<std::jthread> threads;
  for (size_t w = 0; w < work.size(); ++w) {
    for (int copy = 0; copy < 2; ++copy) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 15 && !stop; ++i) {
          work[w](i);
          ++progress;
        }
        ++done;
      });
    }
  }
  // Slow is fine (sanitizers); ten seconds without a single call ending is not.
  int want = static_cast<int>(threads.size());
  int64_t seen = -1;
  auto since = std::chrono::steady_clock::now();
  while (done < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (int64_t now = progress.load(); now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > seconds(10)) {
      std::fprintf(stderr, "entry points blocked for 10 s: lock-order inversion\n");
      std::_Exit(1);  // the blocked threads cannot be joined
    }
  }
  stop = true;
}

}  // namespace
}  // namespace kx::tasks::ossync
