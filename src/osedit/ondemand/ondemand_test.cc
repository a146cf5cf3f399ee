/*
 * Tests the on-demand manager over temporary local stores and a fake clock. It covers status
 * decisions across stored expiries and period values, expiries that only move later, clamping of
 * huge periods, passing on of store and decode errors, and the stored bytes as protoc decodes
 * them.
 */
#include "osedit/ondemand/ondemand.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "osedit/testutil.h"
#include "svc/odstore/user_state.h"

namespace kx::osedit::ondemand {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using nlohmann::json;

class OnDemandTest : public ::testing::Test {
 protected:
  std::shared_ptr<localstore::LocalStore> NewStore() {
    auto s = stores_.New();
    EXPECT_NE(s, nullptr);
    return s;
  }
  static models::User OnDemandUser(json period) {
    models::User u{json{{"user_status", "ACTIVE"}}.get<models::Attributes>()};
    // A discarded json value stands for an absent attribute, so the key is left out entirely.
    if (!period.is_discarded()) u.attrs["user_on_demand_period"] = period;
    return u;
  }

  testutil::TempStores stores_{"ondemand_test"};
  FakeClock clock_;
};

TEST_F(OnDemandTest, UpdateUserStatus) {
  const SystemTime now = clock_.Now();
  const json kMissing = json(json::value_t::discarded);
  struct Case {
    const char* name;
    json period;
    std::optional<SystemTime> stored;  // nullopt: no entry
    bool other_key_in_bucket;          // bucket exists, this key does not
    std::string want;
  };
  const Case cases[] = {
      {"never connected, no bucket", 3600, std::nullopt, false, "DELETED"},
      {"never connected, bucket exists", 3600, std::nullopt, true, "DELETED"},
      {"expiry equal to now", 3600, now, false, "ACTIVE"},
      {"one nanosecond past", 3600, now - nanoseconds(1), false, "DELETED"},
      {"future", 1, now + seconds(1), false, "ACTIVE"},
      {"epoch", 3600, SystemTime(), false, "DELETED"},
      {"fractional period", 0.5, std::nullopt, false, "ACTIVE"},  // reads 0
      {"period zero", 0, std::nullopt, false, "ACTIVE"},
      {"period negative", -10, std::nullopt, false, "ACTIVE"},
      {"period missing", kMissing, std::nullopt, false, "ACTIVE"},
      {"period as text", "3600", std::nullopt, false, "ACTIVE"},
      {"period huge", 1e30, std::nullopt, false, "ACTIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case means no bucket exists unless the case writes one.
    auto store = NewStore();
    // Writing through Store directly seeds records without the manager's later-only rule.
    Store raw(store, "OnDemandStatus");
    if (c.stored) {
      ASSERT_TRUE(raw.SetExpiresAt("u1", *c.stored));
    }
    if (c.other_key_in_bucket) {
      ASSERT_TRUE(raw.SetExpiresAt("u2", now + seconds(60)));
    }
    auto m = NewManager(store, clock_);
    auto user = OnDemandUser(c.period);
    ASSERT_TRUE(m->UpdateUserStatus("u1", user));
    EXPECT_EQ(user.attrs.at("user_status"), c.want);
  }
}

TEST_F(OnDemandTest, ExpiryOnlyMovesLater) {
  auto store = NewStore();
  auto m = NewManager(store, clock_);
  Store raw(store, "OnDemandStatus");
  const SystemTime t = clock_.Now() + seconds(100);

  // On a store with no bucket, GetExpiresAt gives an empty optional, not an error.
  EXPECT_EQ(*raw.GetExpiresAt("k"), std::nullopt);  // no bucket yet
  ASSERT_TRUE(m->SetUserExpires("k", t));
  EXPECT_EQ(*raw.GetExpiresAt("k"), t);
  // One nanosecond earlier is ignored, and one nanosecond later replaces the record.
  ASSERT_TRUE(m->SetUserExpires("k", t - nanoseconds(1)));
  EXPECT_EQ(*raw.GetExpiresAt("k"), t);
  ASSERT_TRUE(m->SetUserExpires("k", t + nanoseconds(1)));
  EXPECT_EQ(*raw.GetExpiresAt("k"), t + nanoseconds(1));

  // A first expiry at the epoch is still written; an empty value is no record.
  ASSERT_TRUE(m->SetUserExpires("e", SystemTime()));
  EXPECT_EQ(*raw.GetExpiresAt("e"), SystemTime());
  // A value with no bytes, written straight to the bucket, reads back as no record.
  ASSERT_TRUE(store->Set("OnDemandStatus", "blank", ""));
  EXPECT_EQ(*raw.GetExpiresAt("blank"), std::nullopt);
}

TEST_F(OnDemandTest, HugePeriodNeverExpiresEarly) {
  const SystemTime now = clock_.Now();
  EXPECT_EQ(ExpiryAfter(now, 3600), now + seconds(3600));
  EXPECT_EQ(ExpiryAfter(now, INT64_MAX), SystemTime::max());
  // 2^40 seconds fits in int64 but its nanoseconds do not, so the multiply overflow clamps.
  EXPECT_EQ(ExpiryAfter(now, int64_t{1} << 40), SystemTime::max());
  EXPECT_EQ(ExpiryAfter(now, INT64_MIN), SystemTime::min());

  auto store = NewStore();
  auto m = NewManager(store, clock_);
  ASSERT_TRUE(m->SetUserExpires("u", ExpiryAfter(now, int64_t{1} << 40)));
  // After two hundred years the clamped expiry still lies ahead of the advanced clock, so the user
  // stays ACTIVE.
  clock_.Advance(std::chrono::hours(24 * 365 * 200));
  auto user = OnDemandUser(int64_t{1} << 40);
  ASSERT_TRUE(m->UpdateUserStatus("u", user));
  EXPECT_EQ(user.attrs.at("user_status"), "ACTIVE");
}

TEST_F(OnDemandTest, StoreAndDecodeErrorsAreReturned) {
  auto store = NewStore();
  // Bytes the decoder rejects. The manager must return the decode error unchanged and leave the
  // status alone.
  ASSERT_TRUE(store->Set("OnDemandStatus", "bad", "\xff\xff\xff"));
  auto m = NewManager(store, clock_);
  auto user = OnDemandUser(60);
  auto bad = m->UpdateUserStatus("bad", user);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), svc::odstore::DecodeUserState("\xff\xff\xff").error().Message());
  EXPECT_EQ(user.attrs.at("user_status"), "ACTIVE");
  // SetUserExpires reads the current record first, so the same decode error stops the write.
  EXPECT_FALSE(m->SetUserExpires("bad", clock_.Now()));

  ASSERT_TRUE(store->Close());
  // After Close, Get fails with an error other than a missing bucket, and GetExpiresAt passes it
  // through.
  auto closed = m->UpdateUserStatus("u", user);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), store->Get("OnDemandStatus", "u").error().Message());
  EXPECT_FALSE(m->SetUserExpires("u", clock_.Now()));
  // A user the manager never reads needs no store.
  auto plain = OnDemandUser(0);
  EXPECT_TRUE(m->UpdateUserStatus("u", plain));
}

// The stored bytes as an independent decoder reads them.
TEST_F(OnDemandTest, StoredValueDecodesWithProtoc) {
  auto store = NewStore();
  auto m = NewManager(store, clock_);
  // Half a second past a whole second checks that the nanoseconds survive encoding.
  const SystemTime at = SystemTime(seconds(1700000000) + nanoseconds(500000000));
  ASSERT_TRUE(m->SetUserExpires("team-user-id:t-42", at));
  std::string value = *store->Get("OnDemandStatus", "team-user-id:t-42");

  ProcessOptions o;
  // The macro and the "-I" literal join by string-literal concatenation into one include argument.
  o.argv = {"protoc", "--decode=odstore.UserState", "-I" KX_ODSTORE_PROTO_DIR,
            "-I/usr/include", "odstore.proto"};
  o.in = Stdio::kPipe;
  o.out = Stdio::kPipe;
  o.err = Stdio::kPipe;
  // The encoded value goes to protoc's stdin, and its text-format decoding comes back on stdout.
  auto r = RunProcess(Context::Background(), o, value);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->status.Success()) << r->err;
  EXPECT_EQ(r->out,
            "Id: \"team-user-id:t-42\"\n"
            "ExpiresAt {\n"
            "  seconds: 1700000000\n"
            "  nanos: 500000000\n"
            "}\n");
}

}  // namespace
}  // namespace kx::osedit::ondemand
