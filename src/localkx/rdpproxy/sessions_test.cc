/*
 * Tests the session table with a fake account manager, a controllable clock, a per-user map that
 * answers the RDP session count, and a temporary store, all injected through SessionDeps. Each
 * test builds its own fixture, moves the clock, runs ExpireSessions directly or Watch on a thread,
 * then checks which accounts were disabled, what Snapshot holds and which user keys remain in the
 * "Sessions" bucket.
 */
#include "localkx/rdpproxy/sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "osedit/testutil.h"

namespace kx::localkx::rdpproxy {
namespace {

// Records each enable and disable in call order, so tests can compare exact lists. DisableUser
// records nothing when it fails: failDisable is checked first and gives a plain error, then names
// in foreign get kErrNotManaged wrapped around the name.
class FakeManager final : public osedit::osrdp::Manager {
 public:
  Result<std::string> CreateNewPassword(const Context&, const std::string&) override { return std::string("pw"); }
  Result<void> DisableUser(const Context&, const std::string& u) override {
    if (failDisable) return Error("disable failed");
    if (foreign.contains(u)) return osedit::osrdp::kErrNotManaged.Wrap(u);
    disabled.push_back(u);
    return Ok();
  }
  Result<void> EnableUser(const Context&, const std::string& u) override {
    enabled.push_back(u);
    return Ok();
  }
  Result<std::string> GetPassword(const Context&, const std::string&) override { return std::string(); }
  std::vector<std::string> enabled, disabled;
  bool failDisable = false;
  std::set<std::string> foreign;  // names that no longer give an account of the agent's
};

// The manager's deps point at clock and rdp, so the fixture must outlive it; each test declares
// the fixture before the manager, which is therefore destroyed first.
struct SessionsFixture {
  osedit::testutil::TempStores stores{"sessions"};
  std::shared_ptr<localstore::LocalStore> store = stores.New();
  FakeClock clock;
  std::shared_ptr<FakeManager> mgr = std::make_shared<FakeManager>();
  std::map<std::string, int> rdp;  // RDP sessions per user
  std::unique_ptr<SystemSessionManager> New() {
    SessionDeps d;
    d.clock = &clock;
    // rdp[u] inserts 0 for a user no test has set, so that user counts as having no RDP session.
    d.rdpSessionCount = [this](const std::string& u) -> Result<int> { return rdp[u]; };
    d.logger = log::typed::Logger();
    auto m = SystemSessionManager::New(mgr, store, d);
    EXPECT_TRUE(m);
    // A failed New is already recorded by the EXPECT; the caller then gets nullptr.
    return m ? std::move(*m) : nullptr;
  }
};

// 32 bytes are 256 bits; at 5 bits per base32 character that takes 52 characters, and padding to a
// multiple of 8 gives 56, the last 4 being "=".
TEST(SessionId, FiftySixBase32Characters) {
  auto id = NewSessionId();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 56u);
  EXPECT_TRUE(id->ends_with("===="));
  EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567="), std::string::npos);
}

// The cases put the cut at 10 minutes after the last heartbeat: the heartbeat sets ExpireAt 5
// minutes ahead and kExpiryGrace adds 5 more, so 9 minutes stays and 11 goes unless the user still
// has an RDP session. An expiry 11 hours ahead lies past kFutureBound and also goes.
TEST(Sessions, ExpiryByLastHeartbeat) {
  struct Case {
    const char* name;
    Duration since_heartbeat;  // negative: the expiry lies that far ahead
    int rdp_sessions;
    bool disabled;
  } cases[] = {
      {"9 min ago stays", std::chrono::minutes(9), 0, false},
      {"11 min ago goes", std::chrono::minutes(11), 0, true},
      {"11 min ago with an RDP session stays", std::chrono::minutes(11), 1, false},
      {"clock set back over 10 h goes", -std::chrono::hours(11), 0, true},
  };
  for (const Case& c : cases) {
    SessionsFixture f;
    auto m = f.New();
    auto s = m->AddAndEnableNewSession(Context::Background(), "ann");
    ASSERT_TRUE(s);
    EXPECT_EQ(f.mgr->enabled, std::vector<std::string>{"ann"});
    EXPECT_EQ(*f.store->ListKeys("Sessions"), std::vector<std::string>{"ann"}) << c.name;
    // A negative offset moves the clock back with Set, leaving the expiry that far in the future.
    if (c.since_heartbeat > Duration::zero()) f.clock.Advance(c.since_heartbeat);
    else f.clock.Set(f.clock.Now() + c.since_heartbeat);
    f.rdp["ann"] = c.rdp_sessions;
    EXPECT_TRUE(m->ExpireSessions(Context::Background()));
    EXPECT_EQ(f.mgr->disabled.size(), c.disabled ? 1u : 0u) << c.name;
    EXPECT_EQ(m->Snapshot().size(), c.disabled ? 0u : 1u) << c.name;
    EXPECT_EQ(f.store->ListKeys("Sessions")->size(), c.disabled ? 0u : 1u) << c.name;
    // A session kept only by a live RDP session must go once the user has logged off.
    if (!c.disabled) {
      f.rdp["ann"] = 0;
      f.clock.Advance(std::chrono::hours(1));
      if (c.since_heartbeat < Duration::zero()) continue;
      EXPECT_TRUE(m->ExpireSessions(Context::Background()));
      EXPECT_EQ(f.mgr->disabled.size(), 1u) << c.name << ": after logoff";
    }
  }
}

// Restored sessions carry zero expiry, so the first check tries both; failed disables keep them in
// the table, are joined into one error, and are retried on the next check.
TEST(Sessions, RestoreFromTheStoreAndRetryFailedDisables) {
  SessionsFixture f;
  ASSERT_TRUE(f.store->Set("Sessions", "ann", "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(f.store->Set("Sessions", "bob", "2024-01-01T00:00:00Z"));
  auto m = f.New();
  ASSERT_EQ(m->Snapshot().size(), 2u);
  f.mgr->failDisable = true;
  Result<void> st = m->ExpireSessions(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("ExpireSessions errors: disable failed; disable failed"));
  EXPECT_EQ(m->Snapshot().size(), 2u);
  f.mgr->failDisable = false;
  EXPECT_TRUE(m->ExpireSessions(Context::Background()));
  std::sort(f.mgr->disabled.begin(), f.mgr->disabled.end());
  EXPECT_EQ(f.mgr->disabled, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_TRUE(f.store->ListKeys("Sessions")->empty());
}

// A session whose name now gives an account the agent does not manage ends
// without a disable, once, instead of failing every watch.
TEST(Sessions, ExpiryLeavesAnAccountTheAgentDoesNotManage) {
  SessionsFixture f;
  ASSERT_TRUE(f.store->Set("Sessions", "ann", "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(f.store->Set("Sessions", "bob", "2024-01-01T00:00:00Z"));
  auto m = f.New();
  f.mgr->foreign = {"ann"};
  EXPECT_TRUE(m->ExpireSessions(Context::Background()));
  EXPECT_EQ(f.mgr->disabled, std::vector<std::string>{"bob"});
  EXPECT_TRUE(m->Snapshot().empty());
  EXPECT_TRUE(f.store->ListKeys("Sessions")->empty());
}

// The store holds one key per user, so ann's two sessions share a key, which stays after the old
// session is dropped; the old one leaves without a disable while the fresh one is live.
TEST(Sessions, ExpiredSessionOfAUserWithALiveOneIsDroppedOnly) {
  SessionsFixture f;
  auto m = f.New();
  auto old = m->AddAndEnableNewSession(Context::Background(), "ann");
  f.clock.Advance(std::chrono::minutes(11));
  auto fresh = m->AddAndEnableNewSession(Context::Background(), "ann");
  ASSERT_TRUE(old && fresh);
  EXPECT_TRUE(m->ExpireSessions(Context::Background()));
  EXPECT_TRUE(f.mgr->disabled.empty());
  ASSERT_EQ(m->Snapshot().size(), 1u);
  EXPECT_EQ(m->Snapshot()[0].Id, fresh->Id);
  EXPECT_EQ(f.store->ListKeys("Sessions")->size(), 1u);
}

TEST(Sessions, HeartbeatsKeepASessionAndUnknownIdsFail) {
  SessionsFixture f;
  auto m = f.New();
  auto s = m->AddAndEnableNewSession(Context::Background(), "ann");
  ASSERT_TRUE(s);
  // Forty heartbeats 30 s apart span 20 minutes, twice the cut, but each moves the expiry 5
  // minutes past the current time, so no check disables anything.
  for (int i = 0; i < 40; ++i) {
    f.clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(m->HeartbeatSession(s->Id));
    ASSERT_TRUE(m->ExpireSessions(Context::Background()));
  }
  EXPECT_TRUE(f.mgr->disabled.empty());
  EXPECT_EQ(m->HeartbeatSession("nope").error().Message(), "Session ID not found: nope");
  EXPECT_EQ(m->RemoveSession("nope").error().Message(), "Error: No session with ID: nope");
  EXPECT_EQ(m->AddSession(*s).error().Message(), "Already seen session with ID: " + s->Id);
}

TEST(Sessions, WatchChecksEveryThirtySecondsUntilCancelled) {
  SessionsFixture f;
  // The stored value is not a time; the restored session still gets zero expiry, so the first
  // check disables ann.
  ASSERT_TRUE(f.store->Set("Sessions", "ann", "x"));
  auto m = f.New();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = ctx] { EXPECT_TRUE(m->Watch(c)); });
  // The watch is blocked in its first sleep with nothing disabled, so it sleeps one period before
  // its first check.
  ASSERT_TRUE(f.clock.WaitForSleeps(1, std::chrono::seconds(20)));
  EXPECT_TRUE(f.mgr->disabled.empty());
  f.clock.Advance(kWatchPeriod);
  // Reaching a second sleep means exactly one check ran after the advance.
  ASSERT_TRUE(f.clock.WaitForSleeps(2, std::chrono::seconds(20)));
  EXPECT_EQ(f.mgr->disabled, std::vector<std::string>{"ann"});
  cancel();
  t.join();
}

}  // namespace
}  // namespace kx::localkx::rdpproxy
