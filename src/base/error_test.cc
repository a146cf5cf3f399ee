/*
 * Tests Error chains: finding a sentinel through KX_TRY_WRAP levels, finding payloads through Wrap
 * and Join, the assign-or-return macros with the fmt helpers, and the answers Is gives for errors
 * built by WithCause. Leaf, Mid and Top build the three-level chain "a: b: c" that the first test
 * inspects.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/cause.h"
#include "base/errorf.h"

namespace kx {
namespace {

const Error kErrLeaf = Error::Sentinel("c");

struct HttpStatus {
  int code;
};

// The sentinel converts implicitly through Result's Error constructor into the error case.
Result<void> Leaf() { return kErrLeaf; }
Result<void> Mid() {
  KX_TRY_WRAP(Leaf(), "b");
  return Ok();
}
Result<int> Top() {
  KX_TRY_WRAP(Mid(), "a");
  return 1;
}

TEST(ErrorTest, SentinelFoundThroughThreeLevelsOfWrapping) {
  Result<int> r = Top();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a: b: c");
  EXPECT_TRUE(Is(r.error(), kErrLeaf));
  EXPECT_FALSE(Is(r.error(), Error::Sentinel("c")));  // same text, other identity
  EXPECT_FALSE(Is(Error("c"), kErrLeaf));
}

TEST(ErrorTest, PayloadTravelsThroughWrapAndJoin) {
  Error e = Error("denied").WithPayload(HttpStatus{403}).Wrap("fetch");
  ASSERT_NE(As<HttpStatus>(e), nullptr);
  EXPECT_EQ(As<HttpStatus>(e)->code, 403);
  EXPECT_EQ(As<int>(e), nullptr);

  // The second part is a copy of the sentinel carrying 7, wrapped as "y". The joined text is
  // therefore "x", a line feed, then "y: c", and Is/As reach the sentinel and the payload by
  // recursing into joined.
  Error j = Error::Join({Error("x"), kErrLeaf.WithPayload(7).Wrap("y")});
  EXPECT_EQ(j.Message(), "x\ny: c");
  EXPECT_TRUE(Is(j, kErrLeaf));
  ASSERT_NE(As<int>(j), nullptr);
  EXPECT_EQ(*As<int>(j), 7);
}

TEST(ErrorTest, AssignOrReturnAndErrorf) {
  auto f = [](bool fail) -> Result<std::string> {
    auto g = [&]() -> Result<int> {
      if (fail) return Errorf("bad {}", 42);
      return 5;
    };
    // On failure this returns g's error wrapped as "g", giving "g: bad 42". On success it declares
    // v as 5.
    KX_ASSIGN_OR_WRAP(int v, g(), "g");
    return std::to_string(v);
  };
  EXPECT_EQ(*f(false), "5");
  EXPECT_EQ(f(true).error().Message(), "g: bad 42");
  EXPECT_EQ(Wrapf(kErrLeaf, "open {}", "/x").Message(), "open /x: c");
  // A cause shown inside the text, then wrapped again.
  Error mid = Errorw(kErrLeaf.Wrap("b"), "disabled - {} (retry)", "b: c").Wrap("a");
  // The embedding node stops Message's walk, so "b: c" appears once, from the formatted text,
  // while Is still reaches the sentinel through the cause link.
  EXPECT_EQ(mid.Message(), "a: disabled - b: c (retry)");
  EXPECT_TRUE(Is(mid, kErrLeaf));
}

TEST(ErrorTest, SentinelWithCauseAnswersForBoth) {
  const Error lost = Error::Sentinel("connection lost");
  const Error other = Error::Sentinel("other");
  struct Case {
    const char* name;
    Error err;
    std::string text;
    std::vector<const Error*> is;
    std::vector<const Error*> is_not;
  } cases[] = {
      {"sentinel and sentinel cause", WithCause(lost, kErrLeaf), "connection lost: c", {&lost, &kErrLeaf}, {&other}},
      {"wrapped cause", WithCause(lost, kErrLeaf.Wrap("read")), "connection lost: read: c", {&lost, &kErrLeaf}, {}},
      {"then wrapped", WithCause(lost, kErrLeaf).Wrap("ssh"), "ssh: connection lost: c", {&lost, &kErrLeaf}, {&other}},
      {"plain cause", WithCause(lost, Error("eof")), "connection lost: eof", {&lost}, {&kErrLeaf}},
      {"cause after an existing one", WithCause(lost.Wrap("x"), kErrLeaf), "x: connection lost: c", {&lost, &kErrLeaf}, {}},
      {"sentinel unchanged", lost, "connection lost", {&lost}, {&kErrLeaf}},
  };
  // Each case lists the sentinels Is must find and the ones it must not. SCOPED_TRACE tags any
  // failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
    for (const Error* t : c.is) EXPECT_TRUE(Is(c.err, *t)) << t->Text();
    for (const Error* t : c.is_not) EXPECT_FALSE(Is(c.err, *t)) << t->Text();
  }
  // The payload of the cause is still found.
  EXPECT_NE(As<HttpStatus>(WithCause(lost, Error("x").WithPayload(HttpStatus{500}))), nullptr);
}

}  // namespace
}  // namespace kx
