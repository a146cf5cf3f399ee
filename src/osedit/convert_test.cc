/*
 * Tests the conversion with a real on-demand manager over a temporary local store and a fake
 * clock, so expiry times can be placed just before or just after now.
 */
#include "osedit/convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "osedit/testutil.h"

namespace kx::osedit {
namespace {

using std::chrono::seconds;

// Each test gets a fresh store and a manager bound to that store and the fixture's clock.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = stores_.New();
    ASSERT_NE(store_, nullptr);
    od_ = ondemand::NewManager(store_, clock_);
  }

  testutil::TempStores stores_{"convert_test"};
  FakeClock clock_;
  std::shared_ptr<localstore::LocalStore> store_;
  std::unique_ptr<ondemand::Manager> od_;
};

client::sdk::ServerObjects Objects(std::string_view json) {
  auto o = client::sdk::ServerObjects::Parse(json);
  EXPECT_TRUE(o) << o.error().Message();
  return *o;
}

// Covers duplicate ids and the three on-demand cases. A user whose expiry has passed and one never
// given an expiry both become deleted, while one expiring later ends as disabled. The later "u1"
// and "g1" replace the earlier ones, leaving four users and one group.
TEST_F(ConvertTest, LaterIdWinsAndOnDemandApplies) {
  ASSERT_TRUE(od_->SetUserExpires("expired", clock_.Now() - seconds(1)));
  ASSERT_TRUE(od_->SetUserExpires("current", clock_.Now() + seconds(1)));
  auto objects = Objects(R"({
    "users": [
      {"id": "u1", "attributes": {"windows_user_name": "first", "user_status": "ACTIVE"}},
      {"id": "expired", "attributes": {"user_status": "ACTIVE", "user_on_demand_period": 60}},
      {"id": "current", "attributes": {"user_status": "DISABLED", "user_on_demand_period": 60}},
      {"id": "never", "attributes": {"user_status": "ACTIVE", "user_on_demand_period": 60}},
      {"id": "u1", "attributes": {"windows_user_name": "second", "user_status": "ACTIVE"}}
    ],
    "groups": [
      {"id": "g1", "attributes": {"windows_group_name": "old"}},
      {"id": "g1", "attributes": {"windows_group_name": "new", "group_members": ["u1"]}}
    ],
    "trusts": [{"id": "t1", "attributes": {"ca_type": "rdp"}}],
    "entitlements": [{"id": "e1", "attributes": {"ent_type": "x"}}],
    "options": {"authorized_principals.enable": "yes"}
  })");
  auto os = ModelFromClientServerObjects(objects, *od_);
  ASSERT_TRUE(os) << os.error().Message();

  ASSERT_EQ(os->Users.size(), 4u);
  EXPECT_EQ(*os->Users.at("u1").WindowsUserName(), "second");
  EXPECT_EQ(*os->Users.at("expired").UserStatus(), models::UserStatus::kDeleted);
  EXPECT_EQ(*os->Users.at("never").UserStatus(), models::UserStatus::kDeleted);
  EXPECT_EQ(*os->Users.at("current").UserStatus(), models::UserStatus::kDisabled);
  ASSERT_EQ(os->Groups.size(), 1u);
  EXPECT_EQ(*os->Groups.at("g1").WindowsGroupName(), "new");
  EXPECT_EQ(*os->Trusts.at("t1").CAType(), "rdp");
  EXPECT_EQ(*os->Entitlements.at("e1").EntType(), "x");
  EXPECT_TRUE(os->Options.AuthorizedPrincipalsEnabled());
  EXPECT_FALSE(os->BulkMode);
  EXPECT_EQ(os->ConfigOptions, nullptr);

  // The caller's objects are its own: the status went into the model only.
  EXPECT_EQ(objects.Users[1].Attributes.at("user_status"), "ACTIVE");
}

TEST_F(ConvertTest, OnDemandErrorGivesNoModel) {
  auto objects = Objects(R"({"users": [
      {"id": "plain", "attributes": {"user_status": "ACTIVE"}},
      {"id": "od", "attributes": {"user_status": "ACTIVE", "user_on_demand_period": 60}}]})");
  ASSERT_TRUE(store_->Close());
  auto os = ModelFromClientServerObjects(objects, *od_);
  ASSERT_FALSE(os);
  // Closing the store makes the manager's lookup fail. The conversion's error equals the store's
  // own error for that same lookup, passed through unchanged.
  EXPECT_EQ(os.error().Message(), store_->Get("OnDemandStatus", "od").error().Message());

  // Without on-demand users the store is never asked.
  objects.Users.pop_back();
  // With only the plain user left, the conversion succeeds even though the store is closed.
  EXPECT_TRUE(ModelFromClientServerObjects(objects, *od_));
}

}  // namespace
}  // namespace kx::osedit
