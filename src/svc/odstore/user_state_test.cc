/*
 * Tests the on-demand user record against fixed wire bytes and round trips it through both the raw
 * UserState and DecodeUserState. It also covers the failure cases: empty input, malformed bytes,
 * an expiry the clock cannot hold and an id that is not UTF-8.
 */
#include "svc/odstore/user_state.h"

#include <gtest/gtest.h>

#include "svc/odstore/odstore.pb.h"
#include "svc/proto.h"
#include "svc/test_bytes.h"

namespace kx::svc::odstore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;


TEST(UserState, GoldenBytes) {
  auto enc = EncodeUserState("u1", SystemTime(seconds(1700000000)));
  ASSERT_TRUE(enc);
  // Pins the exact wire form, so any change to the encoding shows up here.
  EXPECT_EQ(*enc, Bytes({0x0a, 0x02, 0x75, 0x31, 0x12, 0x06, 0x08, 0x80, 0xe2, 0xcf, 0xaa, 0x06}));
}

TEST(UserState, EpochIsStillWrittenAndReadsBack) {
  auto enc = EncodeUserState("u1", SystemTime());
  ASSERT_TRUE(enc);
  // The epoch still writes an empty ExpiresAt field rather than omitting it.
  EXPECT_EQ(*enc, Bytes({0x0a, 0x02, 0x75, 0x31, 0x12, 0x00}));
  auto dec = DecodeUserState(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, SystemTime());
  // No field 2 at all reads as the same moment.
  dec = DecodeUserState(Bytes({0x0a, 0x02, 0x75, 0x31}));
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, SystemTime());
}

TEST(UserState, RoundTrips) {
  const SystemTime cases[] = {
      SystemTime(seconds(1700000000) + milliseconds(500)),
      SystemTime(std::chrono::nanoseconds(1)),
      SystemTime(-milliseconds(1500)),  // before 1970: seconds -2, nanos 500,000,000
  };
  for (SystemTime t : cases) {
    auto enc = EncodeUserState("team-user-id:abc", t);
    ASSERT_TRUE(enc);
    ::odstore::UserState st;
    ASSERT_TRUE(Decode(*enc, &st));
    // Nanos stay in [0, 1e9) for every case, including the one before 1970.
    EXPECT_GE(st.expiresat().nanos(), 0);
    EXPECT_LT(st.expiresat().nanos(), 1000000000);
    EXPECT_EQ(st.id(), "team-user-id:abc");
    auto dec = DecodeUserState(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, t);
  }
  ::odstore::UserState st;
  ASSERT_TRUE(Decode(*EncodeUserState("x", SystemTime(seconds(1700000000) + milliseconds(500))), &st));
  EXPECT_EQ(st.expiresat().nanos(), 500000000);
}

TEST(UserState, EmptyValueIsNoMomentAndGarbageIsAnError) {
  auto dec = DecodeUserState("");
  ASSERT_TRUE(dec);
  EXPECT_FALSE(dec->has_value());

  // Bytes that do not parse are an error, not an empty result.
  EXPECT_FALSE(DecodeUserState("\x0a\x05u1"));  // length past the end
  EXPECT_FALSE(DecodeUserState("\xff\xff\xff"));
  // A moment too far out for this clock is refused, not wrapped around.
  ::odstore::UserState far;
  // 2^40 seconds is about 1.1e12, and times 1e9 that is about 1.1e21, past the int64 limit of
  // about 9.2e18.
  far.mutable_expiresat()->set_seconds(int64_t{1} << 40);
  EXPECT_FALSE(DecodeUserState(far.SerializeAsString()));
  // An id that is not UTF-8 makes Encode, and so EncodeUserState, fail.
  EXPECT_FALSE(EncodeUserState("\xff", SystemTime()));
}

}  // namespace
}  // namespace kx::svc::odstore
