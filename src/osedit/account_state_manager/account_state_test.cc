/*
 * Tests for the account state manager: how it stores its record, how it loads that record back,
 * and how it integrates the record's parts into server objects. Each test gets a fresh temporary
 * local store and a fake clock, and the on-demand manager shares both. A recording log core lets
 * tests count logged messages. The helpers build server users from JSON attributes and wrap them
 * in snapshots. They then look up integrated users by windows_user_name, so each expectation reads
 * one attribute of one user by name.
 */
#include "osedit/account_state_manager/account_state_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "osedit/convert.h"
#include "osedit/testutil.h"

namespace kx::osedit::account_state_manager {
namespace {

namespace sdk = client::sdk;
using nlohmann::json;
using std::chrono::seconds;

// Builds a server user with the given id, converting each member of the JSON object into a
// JsonValue attribute.
sdk::ServerUser SUser(const std::string& id, const json& attrs) {
  sdk::ServerUser u{id, {}};
  for (const auto& [k, v] : attrs.items()) u.Attributes.emplace(k, JsonValue(v));
  return u;
}

// The three attributes every integrated user needs. team_user_id is "t-" plus the name, so the
// integrated id becomes "team-user-id:t-<name>". `extra` is applied with update, so its keys
// override these defaults.
json Attrs(const std::string& name, const std::string& status = "ACTIVE", json extra = json::object()) {
  json a = {{"windows_user_name", name}, {"team_user_id", "t-" + name}, {"user_status", status}};
  a.update(extra);
  return a;
}

std::shared_ptr<const sdk::ServerObjects> Snapshot(std::vector<sdk::ServerUser> users) {
  auto o = std::make_shared<sdk::ServerObjects>();
  o->Users = std::move(users);
  return o;
}

// Linear scan that returns the first user whose windows_user_name matches. It uses at(), so every
// user searched must carry that attribute.
const sdk::ServerUser* Find(const sdk::ServerObjects& o, const std::string& name) {
  for (const auto& u : o.Users)
    if (u.Attributes.at("windows_user_name") == json(name)) return &u;
  return nullptr;
}

// Returns distinct sentinels for a missing user and a missing attribute, so an expectation can
// tell the two apart from a real value.
json A(const sdk::ServerObjects& o, const std::string& name, const std::string& key) {
  const sdk::ServerUser* u = Find(o, name);
  if (!u) return "<no user>";
  auto it = u->Attributes.find(key);
  return it == u->Attributes.end() ? json("<absent>") : it->second.json();
}

class AccountStateTest : public ::testing::Test {
 protected:
  // The on-demand manager is built over the same store and clock as the account state manager that
  // Open creates.
  void SetUp() override {
    store_ = stores_.New();
    ASSERT_TRUE(store_);
    od_ = ondemand::NewManager(store_, clock_);
  }
  // Grace defaults to 30 s, which LoginRecordGracePeriod relies on. A failed construction records
  // a non-fatal failure and yields nullptr.
  std::unique_ptr<AccountStateManager> Open(Duration grace = seconds(30)) {
    auto m = AccountStateManager::NewWithClock(*od_, grace, logger_, store_, clock_);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }
  // Parses the raw stored document. It dereferences the Get result, so it is only called once
  // something has been written.
  json Stored() { return json::parse(*store_->Get(kBucket, kKey)); }

  testutil::TempStores stores_{"asm"};
  std::shared_ptr<localstore::LocalStore> store_;
  FakeClock clock_;
  std::unique_ptr<ondemand::Manager> od_;
  std::shared_ptr<testutil::RecordingCore> core_ = std::make_shared<testutil::RecordingCore>();
  log::typed::Logger logger_{core_};
  // Entitlements with admin set, used wherever a brokered login should carry them.
  models::LmxEntitlements admin_{"hash-1", true};
};

TEST_F(AccountStateTest, StoredFormAndReload) {
  auto m = Open();
  // A first open over an empty store logs the missing data exactly once.
  EXPECT_EQ(core_->Count("No account state manager data in store"), 1);
  // The second user lacks windows_user_name, so the whole update fails.
  ASSERT_FALSE(m->UpdateWithServerSyncState(Snapshot({SUser("u-ann", Attrs("ann", "DISABLED", {{"n", 3}})),
                                                      SUser("u-x", {{"user_status", "ACTIVE"}})})));
  // A user without windows_user_name fails integration: nothing is stored.
  EXPECT_FALSE(store_->IsSet(kBucket, kKey).value());
  // The valid snapshot is then stored, after which a brokered login for bob with entitlements and
  // bob's completed revocation are added.
  ASSERT_TRUE(m->UpdateWithServerSyncState(Snapshot({SUser("u-ann", Attrs("ann", "DISABLED", {{"n", 3}}))})));
  ASSERT_TRUE(m->UpdateWithBrokeredLogin(SUser("c", Attrs("bob")), admin_, {}, "sess-1"));
  ASSERT_TRUE(m->UpdateWithCompletedRevocationState("bob"));
  json doc = Stored();
  std::string text = *store_->Get(kBucket, kKey);
  // Each find returns the first occurrence. "brokered_logins" also appears inside the next two
  // keys, so the order check holds only if the plain key is written first.
  size_t p1 = text.find("brokered_logins"), p2 = text.find("downgraded_brokered_logins"),
         p3 = text.find("removed_brokered_logins"), p4 = text.find("server_sync_usernames"),
         p5 = text.find("revocation_states");
  EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 < p4 && p4 < p5) << text;
  // Exactly the five top-level keys, with nothing else.
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_EQ(doc["server_sync_usernames"], json({"ann"}));
  const json& holder = doc["brokered_logins"][0]["User"];
  // The holder's id is the prefix plus bob's team user id, "t-bob", not the id "c" the login was
  // given.
  EXPECT_EQ(holder["ServerUser"]["id"], "team-user-id:t-bob");
  EXPECT_EQ(holder["LmxEntitlements"], json({{"hash_value", "hash-1"}, {"admin", true}}));
  // The stored attributes under ServerUser and under User are the same object.
  EXPECT_EQ(holder["ServerUser"]["attributes"], holder["User"]);
  // The completed revocation is stored with state 2.
  EXPECT_EQ(doc["revocation_states"][0]["State"], 2);

  // Reopened: tickets continue above every stored one; before the first
  // sync the stored names are written back as they were.
  m.reset();
  auto again = Open();
  EXPECT_EQ(again->GetTicket().Number(), 5u);  // the completion was number 4
  // The names come from the stored sync names ("ann") and the brokered login ("bob").
  auto names = again->GetLoginUsernames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"ann", "bob"}));
  ASSERT_TRUE(again->UpdateWithOnDemandLogin("nobody"));
  EXPECT_EQ(Stored()["server_sync_usernames"], json({"ann"}));
}

TEST_F(AccountStateTest, LoadEdgeCases) {
  // An empty object loads as an empty record, so tickets start at 1.
  ASSERT_TRUE(store_->Set(kBucket, kKey, "{}"));
  auto m = Open();
  EXPECT_EQ(m->GetTicket().Number(), 1u);
  // Malformed JSON makes construction fail rather than start empty.
  ASSERT_TRUE(store_->Set(kBucket, kKey, "{not json"));
  auto bad = AccountStateManager::NewWithClock(*od_, seconds(30), logger_, store_, clock_);
  EXPECT_FALSE(bad);
  EXPECT_EQ(core_->Count("Error deserializing account state manager data from local store"), 1);
  // Null lists and integer attributes read back; numbers as doubles, null entitlements as none.
  json doc = {{"brokered_logins",
               {{{"User",
                  {{"ServerUser", {{"id", "team-user-id:t-a"}, {"attributes", Attrs("a", "ACTIVE", {{"p", 5}})}}},
                   {"User", Attrs("a")},
                   {"LmxEntitlements", nullptr},
                   {"LoginUsername", "a"},
                   {"TeamUserId", "t-a"},
                   {"Ticket", {{"number", 3}, {"timestamp_nanos", 0}}}}},
                 {"Ticket", {{"number", 3}, {"timestamp_nanos", 0}}}}}},
              {"downgraded_brokered_logins", nullptr},
              {"removed_brokered_logins", json::array()},
              {"server_sync_usernames", nullptr},
              {"revocation_states", {{{"Username", "a"}, {"State", 1}, {"Ticket", {{"number", 9}}}}}}};
  // Deserialize is given a dispenser so that it can raise its counter above every ticket it reads.
  TicketDispenser d(clock_);
  ASSERT_TRUE(store_->Set(kBucket, kKey, doc.dump()));
  auto r = Deserialize(logger_, *store_, d);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->BrokeredLogins.size(), 1u);
  EXPECT_FALSE(r->BrokeredLogins[0].User.LmxEntitlements);
  // The integer 5 written under "p" reads back as a floating-point number.
  EXPECT_TRUE(r->BrokeredLogins[0].User.Attrs().at("p").json().is_number_float());
  EXPECT_EQ(d.GetTicket().Number(), 10u);  // the largest is a revocation state's
}

TEST_F(AccountStateTest, RevocationStatesCollapse) {
  // `st` makes a revocation state for user "u" with ticket number n. `fold` applies states in
  // order from an empty record, dereferencing each result, so every step must succeed.
  auto st = [&](uint64_t n, uint64_t state) { return RevocationStateWrap{"u", false, state, Ticket(n, clock_.Now())}; };
  auto fold = [&](std::vector<RevocationStateWrap> seq) {
    AccountState r;
    for (auto& s : seq) r = *WithRevocationState(r, s, logger_);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& s : r.RevocationStates) out.emplace_back(s.Ticket.Number(), s.State);
    return out;
  };
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  // Requests 1 and 2, then complete 3: the completion answers one request, and the later request
  // (2) is left outstanding.
  EXPECT_EQ(fold({st(1, REVOKE_REQUEST), st(2, REVOKE_REQUEST), st(3, REVOKE_COMPLETE)}), (V{{2, REVOKE_REQUEST}}));
  // A second completion then clears the remaining request, leaving only the latest completion (4).
  EXPECT_EQ(fold({st(1, REVOKE_REQUEST), st(2, REVOKE_REQUEST), st(3, REVOKE_COMPLETE), st(4, REVOKE_COMPLETE)}),
            (V{{4, REVOKE_COMPLETE}}));
  int before = core_->Count("received multiple revoke session complete events for a single revoke request");
  // A further completion after that replaces the lone completion without logging the duplicate
  // message.
  EXPECT_EQ(fold({st(1, REVOKE_REQUEST), st(2, REVOKE_REQUEST), st(3, REVOKE_COMPLETE), st(4, REVOKE_COMPLETE),
                  st(5, REVOKE_COMPLETE)}),
            (V{{5, REVOKE_COMPLETE}}));
  EXPECT_EQ(core_->Count("received multiple revoke session complete events for a single revoke request"), before);
  EXPECT_EQ(fold({st(5, REVOKE_COMPLETE)}), (V{{5, REVOKE_COMPLETE}}));

  // As a stored record may hold it: request(1), complete(2), complete(3).
  AccountState stored;
  // Folding never produces this shape, but a stored record can: request 1 already answered by
  // complete 2.
  stored.RevocationStates = {st(1, REVOKE_REQUEST), st(2, REVOKE_COMPLETE)};
  // Adding complete 3 collapses the three into one entry with ticket 3 and logs the duplicate
  // message once.
  auto r = WithRevocationState(stored, st(3, REVOKE_COMPLETE), logger_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->RevocationStates.size(), 1u);
  EXPECT_EQ(r->RevocationStates[0].Ticket.Number(), 3u);
  EXPECT_EQ(core_->Count("received multiple revoke session complete events for a single revoke request"), before + 1);

  // Same number, another time: refused, the record untouched.
  auto broken = WithRevocationState(stored, RevocationStateWrap{"u", false, REVOKE_COMPLETE,
                                                                Ticket(2, clock_.Now() + seconds(1))}, logger_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(utils::tickets::kErrInvalidDispensing));
}

TEST_F(AccountStateTest, IntegrationCases) {
  AccountState r;
  // A record with no snapshot integrates to no users.
  auto obj = Integrate(r, false, *od_);
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->Users.empty());

  // a and b are admins in the snapshot. od has an on-demand period but no expiry in the on-demand
  // manager.
  r.ServerSyncState = {Snapshot({SUser("u-a", Attrs("a", "ACTIVE", {{"windows_admin", true}})),
                                 SUser("u-b", Attrs("b", "ACTIVE", {{"windows_admin", true}})),
                                 SUser("u-od", Attrs("od", "ACTIVE", {{"user_on_demand_period", 60}}))}),
                       Ticket(1, clock_.Now())};
  // Access check for t-a saying no access, with a ticket after the sync ticket.
  r.LastAccessCheck = {{{"t-a", false, false, {}}}, Ticket(2, clock_.Now())};
  // With new_access_check true, a's denied check revokes it. b has no check and keeps
  // windows_admin.
  obj = Integrate(r, true, *od_);
  ASSERT_TRUE(obj);
  EXPECT_EQ(Find(*obj, "a")->ID, "team-user-id:t-a");
  EXPECT_EQ(A(*obj, "a", "windows_admin"), "<absent>");  // covered by the check
  EXPECT_EQ(A(*obj, "b", "windows_admin"), true);
  EXPECT_EQ(A(*obj, "a", "user_status"), "ACCESS_REVOKED");
  EXPECT_EQ(A(*obj, "od", "user_status"), "DELETED");  // never connected
  // Without a new access check, the same denial no longer downgrades the status.
  obj = Integrate(r, false, *od_);
  EXPECT_EQ(A(*obj, "a", "user_status"), "ACTIVE");

  // Brokered logins merge with the snapshot user, or stand on their own.
  auto holder = [&](const std::string& name, const std::string& status, std::optional<models::LmxEntitlements> e,
                    bool persistent, uint64_t n, json extra = json::object()) {
    return *NewUserHolder(SUser("c", Attrs(name, status, extra)), e, persistent, "s-" + name, Ticket(n, clock_.Now()));
  };
  r.LastAccessCheck = {};
  // b's login (ticket 3) is newer than the sync (ticket 1) and carries entitlements. c has no
  // snapshot user, so it enters on its own.
  r.BrokeredLogins = {{holder("b", "ACTIVE", models::LmxEntitlements{"h", false}, true, 3), Ticket(3, clock_.Now())},
                      {holder("c", "ACTIVE", std::nullopt, false, 4), Ticket(4, clock_.Now())}};
  obj = Integrate(r, false, *od_);
  EXPECT_EQ(A(*obj, "b", "windows_admin"), false);  // newer entitlements win
  EXPECT_EQ(A(*obj, "b", "lmx_entitlements_hash"), "h");
  EXPECT_EQ(Find(*obj, "c")->ID, "team-user-id:t-c");

  // Union of admin flags without entitlements; a non-boolean fails.
  auto known = holder("d", "DISABLED", std::nullopt, true, 5, {{"windows_admin", false}});
  auto newer = holder("d", "ACTIVE", std::nullopt, false, 6, {{"windows_admin", true}});
  auto merged = MergeAttributes(known, newer);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->UserStatus, "ACTIVE");
  EXPECT_EQ(merged->Attrs().at("windows_admin"), json(true));
  // A live brokered login outranks a later non-active server-sync record.
  auto live = holder("d", "ACTIVE", std::nullopt, false, 7);
  // MergeAttributes(gone, live): gone's ticket 8 is after live's 7, so the arguments are swapped.
  // live is then the older, active, non-persistent holder, and gone is newer, persistent and not
  // active, so live is returned unchanged.
  auto gone = holder("d", "DISABLED", std::nullopt, true, 8);
  EXPECT_EQ(MergeAttributes(gone, live)->UserStatus, "ACTIVE");
  // The admin flag "yes" is not boolean, so joining it with known's false fails.
  auto weird = holder("d", "ACTIVE", std::nullopt, false, 9, {{"windows_admin", "yes"}});
  EXPECT_FALSE(MergeAttributes(known, weird));
  // Same ticket number 5 as known but 1 s later: the equality check fails instead of treating them
  // as the same.
  auto twin = holder("d", "ACTIVE", std::nullopt, false, 5);
  twin.Ticket = Ticket(5, clock_.Now() + seconds(1));
  EXPECT_TRUE(MergeAttributes(known, twin).error().Is(utils::tickets::kErrInvalidDispensing));

  // Downgraded, removed and revocations.
  r.DowngradedBrokeredLogins = {{holder("b", "ACTIVE", admin_, true, 10), Ticket(10, clock_.Now())}};
  // c is still present from its brokered login, so its removal is skipped. e is nowhere else, so
  // it is added as DELETED.
  r.RemovedBrokeredLogins = {{holder("c", "ACTIVE", std::nullopt, false, 11), Ticket(11, clock_.Now())},
                             {holder("e", "ACTIVE", std::nullopt, false, 12), Ticket(12, clock_.Now())}};
  // A request sets revoke_sessions to true, and a completion sets it to false.
  r.RevocationStates = {{"a", false, REVOKE_REQUEST, Ticket(13, clock_.Now())},
                        {"c", false, REVOKE_COMPLETE, Ticket(14, clock_.Now())}};
  obj = Integrate(r, false, *od_);
  EXPECT_EQ(A(*obj, "b", "user_status"), "ACCESS_REVOKED");
  EXPECT_EQ(A(*obj, "b", "windows_admin"), false);
  EXPECT_EQ(A(*obj, "b", "lmx_entitlements_hash"), "<absent>");
  EXPECT_EQ(A(*obj, "c", "user_status"), "ACTIVE");  // the live login stays in force
  EXPECT_EQ(A(*obj, "e", "user_status"), "DELETED");
  EXPECT_EQ(A(*obj, "a", "revoke_sessions"), true);
  EXPECT_EQ(A(*obj, "c", "revoke_sessions"), false);
  // State 7 is beyond REVOKE_COMPLETE, and user a exists, so integration fails.
  r.RevocationStates.push_back({"a", false, 7, Ticket(15, clock_.Now())});
  EXPECT_FALSE(Integrate(r, false, *od_));

  // Two team users behind one Windows name.
  r.RevocationStates.clear();
  // A login naming Windows user "a" but team user "other", while the snapshot's "a" is t-a.
  r.BrokeredLogins.push_back({*NewUserHolder(SUser("c", {{"windows_user_name", "a"}, {"team_user_id", "other"},
                                                          {"user_status", "ACTIVE"}}),
                                             std::nullopt, false, "", Ticket(16, clock_.Now())),
                              Ticket(16, clock_.Now())});
  auto conflict = Integrate(r, false, *od_);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(), R"(conflicting username attribute "a" for user-ids of "t-a" & "other")");
}

// The platform's groups list members by the snapshot's user ids; integrated
// users carry "team-user-id:" ids. After integration each listed member names
// the integrated user, so the model's groups and users meet.
TEST_F(AccountStateTest, GroupMembersNameTheIntegratedUsers) {
  // Group whose windows_group_name is its id, active, with the given JSON as members.
  auto group = [](const std::string& id, json members) {
    sdk::ServerGroup g{id, {}};
    g.Attributes.emplace("windows_group_name", JsonValue(json(id)));
    g.Attributes.emplace("group_status", JsonValue(json("ACTIVE")));
    g.Attributes.emplace("group_members", JsonValue(members));
    return g;
  };
  auto snap = std::make_shared<sdk::ServerObjects>();
  snap->Users = {SUser("u-a", Attrs("a")), SUser("u-b", Attrs("b"))};
  // ops mixes a snapshot id, an unknown id and an already integrated id. odd holds a non-string,
  // none holds null, and text is a string rather than a list.
  snap->Groups = {group("ops", {"u-a", "u-elsewhere", "team-user-id:t-b"}), group("odd", {"u-b", 7}),
                  group("none", nullptr), group("text", "u-a")};
  AccountState r;
  r.ServerSyncState = {snap, Ticket(1, clock_.Now())};
  auto obj = Integrate(r, false, *od_);
  ASSERT_TRUE(obj) << obj.error().Message();
  auto members = [&](const sdk::ServerObjects& o, const std::string& id) {
    for (const auto& g : o.Groups)
      if (g.ID == id) return g.Attributes.at("group_members").json();
    return json("<no group>");
  };
  // Ids of users the snapshot does not hold, and members that are not text, stay.
  EXPECT_EQ(members(*obj, "ops"), json({"team-user-id:t-a", "u-elsewhere", "team-user-id:t-b"}));
  EXPECT_EQ(members(*obj, "odd"), json({"team-user-id:t-b", 7}));
  EXPECT_EQ(members(*obj, "none"), json(nullptr));
  EXPECT_EQ(members(*obj, "text"), json("u-a"));
  EXPECT_EQ(members(*snap, "ops"), json({"u-a", "u-elsewhere", "team-user-id:t-b"}));  // the snapshot is never edited

  // The model is built from the integrated objects, so its users are keyed by integrated ids.
  auto model = ModelFromClientServerObjects(*obj, *od_);
  ASSERT_TRUE(model) << model.error().Message();
  auto listed = model->Groups.at("ops").GroupMembers();
  ASSERT_TRUE(listed);
  std::vector<std::string> found;
  // Only listed ids that name a model user are kept, which drops "u-elsewhere".
  for (const auto& id : *listed)
    if (model->Users.contains(id)) found.push_back(id);
  EXPECT_EQ(found, (std::vector<std::string>{"team-user-id:t-a", "team-user-id:t-b"}));
}

TEST_F(AccountStateTest, LoginRecordGracePeriod) {
  auto m = Open();
  ASSERT_TRUE(m->UpdateWithServerSyncState(Snapshot({SUser("u-p", Attrs("p"))})));
  SystemTime t0 = clock_.Now();
  // p also has a snapshot user. q and w exist only through their brokered logins, without
  // entitlements.
  ASSERT_TRUE(m->UpdateWithBrokeredLogin(SUser("c", Attrs("p")), admin_, {}, "s1"));   // persistent admin
  ASSERT_TRUE(m->UpdateWithBrokeredLogin(SUser("c", Attrs("q")), std::nullopt, {}, "s2"));
  ASSERT_TRUE(m->UpdateWithBrokeredLogin(SUser("c", Attrs("w")), std::nullopt, {}, "s3"));
  clock_.Advance(seconds(10));
  // w's Windows session began 40 s after its brokered login: a later login.
  std::vector<LoginRecord> w_late = {{"w", t0 + seconds(40)}};
  // Ten seconds in, inside the 30 s grace: q has no session record and stays active. w's only
  // session started after its brokered login, so w is removed at once.
  auto obj = m->UpdateWithCurrentLogins(w_late, m->GetTicket());
  ASSERT_TRUE(obj);
  EXPECT_EQ(A(*obj, "q", "user_status"), "ACTIVE");
  EXPECT_EQ(A(*obj, "w", "user_status"), "DELETED");
  // Now 31 s after the logins, past the grace: with no sessions, p is kept as revoked and q is
  // removed.
  clock_.Advance(seconds(21));
  obj = m->UpdateWithCurrentLogins({}, m->GetTicket());
  ASSERT_TRUE(obj);
  EXPECT_EQ(A(*obj, "p", "user_status"), "ACCESS_REVOKED");  // downgraded
  EXPECT_EQ(A(*obj, "q", "user_status"), "DELETED");          // removed
  // A start ticket not before the end ticket.
  utils::tickets::Ticket late(1000, clock_.Now());
  auto bad = m->UpdateWithCurrentLoginsAndAccessChecks({}, {}, late);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "start Ticket must be before end Ticket");
}

TEST_F(AccountStateTest, AccessChecksAndRevocations) {
  auto m = Open();
  ASSERT_TRUE(m->UpdateWithServerSyncState(Snapshot({SUser("u-p", Attrs("p"))})));
  // p was logged on before the brokered login: earlier sessions must end.
  std::vector<LoginRecord> logins = {{"p", clock_.Now() - seconds(5)}};
  auto obj = m->UpdateWithBrokeredLogin(SUser("c", Attrs("p")), admin_, logins, "s1");
  ASSERT_TRUE(obj);
  EXPECT_EQ(A(*obj, "p", "revoke_sessions"), true);
  EXPECT_EQ(A(*obj, "p", "windows_admin"), true);
  // Completing the revocation clears the flag on the next integration.
  obj = m->UpdateWithCompletedRevocationState("p");
  EXPECT_EQ(A(*obj, "p", "revoke_sessions"), false);

  // A check that began before a brokered login leaves that login alone.
  utils::tickets::Ticket start = m->GetTicket();
  ASSERT_TRUE(m->UpdateWithBrokeredLogin(SUser("c", Attrs("n")), std::nullopt, {}, "s2"));
  // Both checks deny access. They are matched to users by team user id.
  std::vector<sdk::ServerAccessCheckResponse> no = {{"t-n", false, false, {}}, {"t-p", false, false, {}}};
  logins = {{"n", clock_.Now()}, {"p", clock_.Now()}};
  obj = m->UpdateWithCurrentLoginsAndAccessChecks(logins, no, start);
  ASSERT_TRUE(obj);
  EXPECT_EQ(A(*obj, "n", "user_status"), "ACTIVE");
  EXPECT_EQ(A(*obj, "p", "user_status"), "ACCESS_REVOKED");  // persistent: downgraded, kept
  // The next check that postdates it removes the non-persistent one.
  obj = m->UpdateWithCurrentLoginsAndAccessChecks(logins, no, m->GetTicket());
  EXPECT_EQ(A(*obj, "n", "user_status"), "DELETED");
  // Access back: the server-sync user is active again.
  std::vector<sdk::ServerAccessCheckResponse> yes = {{"t-p", true, false, {}}};
  obj = m->UpdateWithCurrentLoginsAndAccessChecks({}, yes, m->GetTicket());
  EXPECT_EQ(A(*obj, "p", "user_status"), "ACTIVE");
  // "zz" is unknown and yields no entry, so only p is returned.
  auto infos = m->GetSessionInfoForLoginUsernames({"p", "zz"});
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_EQ(infos->at("p").at(0).team_user_id, "t-p");
}

}  // namespace
}  // namespace kx::osedit::account_state_manager
