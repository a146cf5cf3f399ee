/*
 * Checks the wire codec three ways: it writes a mix of fields and reads them back, compares mpint
 * bytes with fixed expected encodings, and feeds in truncated or ill-formed input, each of which
 * must fail with kErrMalformed.
 */
#include "lib/ssh/wire.h"

#include <gtest/gtest.h>

namespace kx::ssh {
namespace {

TEST(Wire, RoundTrip) {
  // The first mpint has a needless leading zero ahead of a top-bit byte. The writer drops that
  // zero and adds a sign zero back, so reading it returns just 80 01.
  std::string data = Writer()
                         .U8(7)
                         .Bool(true)
                         .U32(0xdeadbeef)
                         .U64(1ull << 40)
                         .String("hello")
                         .Mpint(std::string("\x00\x80\x01", 3))
                         .Mpint("")
                         .NameList({"a", "b-c"})
                         .Take();
  Reader r(data);
  EXPECT_EQ(*r.U8(), 7);
  EXPECT_TRUE(*r.Bool());
  EXPECT_EQ(*r.U32(), 0xdeadbeefu);
  EXPECT_EQ(*r.U64(), 1ull << 40);
  EXPECT_EQ(*r.String(), "hello");
  EXPECT_EQ(*r.Mpint(), std::string("\x80\x01", 2));
  EXPECT_EQ(*r.Mpint(), "");
  EXPECT_EQ(*r.NameList(), (std::vector<std::string>{"a", "b-c"}));
  EXPECT_TRUE(r.End());
}

TEST(Wire, MpintEncodingMatchesRfc4251Examples) {
  // An empty magnitude encodes as a bare zero length.
  EXPECT_EQ(Writer().Mpint("").data(), std::string("\0\0\0\0", 4));
  EXPECT_EQ(Writer().Mpint("\x80").data(), std::string("\0\0\0\x02\x00\x80", 6));
  EXPECT_EQ(Writer().Mpint(std::string("\x09\xa3\x78\xf9\xb2\xe3\x32\xa7", 8)).data(),
            std::string("\0\0\0\x08\x09\xa3\x78\xf9\xb2\xe3\x32\xa7", 12));
}

TEST(Wire, RefusesTruncatedAndBadInput) {
  struct Case {
    std::string data;
    // Selects which reader method the case exercises.
    int field;  // 0 u32, 1 string, 2 mpint
  } cases[] = {
      {std::string("\0\0\0", 3), 0},
      {std::string("\0\0\0\x05" "abc", 7), 1},
      {std::string("\xff\xff\xff\xff", 4), 1},
      {std::string("\0\0\0\x01\x80", 5), 2},      // negative
      {std::string("\0\0\0\x02\x00\x01", 6), 2},  // needless zero
  };
  // Every case must fail, and the error must wrap kErrMalformed rather than being some other
  // failure.
  for (auto& c : cases) {
    Reader r(c.data);
    if (c.field == 0) {
      auto v = r.U32();
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().Is(kErrMalformed));
      continue;
    }
    auto res = c.field == 1 ? r.String() : r.Mpint();
    ASSERT_FALSE(res) << c.field;
    EXPECT_TRUE(res.error().Is(kErrMalformed)) << res.error().Message();
  }
  // Four zero bytes form an empty string, which leaves the single 'x' byte for End() to reject.
  std::string trailing("\0\0\0\0x", 5);
  Reader extra(trailing);
  ASSERT_TRUE(extra.String());
  EXPECT_TRUE(extra.End().error().Is(kErrMalformed));
}

}  // namespace
}  // namespace kx::ssh
