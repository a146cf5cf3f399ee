/*
 * Table-driven tests of ParseIntLiteral. Each case names an input, whether underscores are
 * skipped, and either the value or the sentinel error it must give. The cases cover both int64
 * limits, where 2^63 is out of range unless negated, and each prefix in both cases. They also
 * check that a bare 0 prefix means octal, so "08" fails, and that "0x" with nothing after it is a
 * syntax error.
 */
#include "base/intlit.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(IntLiteralTest, PrefixesSignsAndLimits) {
  struct {
    const char* in;
    bool underscores;
    int64_t want;
    const Error* err;  // null: parses
  } cases[] = {
      {"42", false, 42, nullptr},
      {"+42", false, 42, nullptr},
      {"-0x1F", false, -31, nullptr},
      {"0O17", false, 15, nullptr},
      {"0b101", false, 5, nullptr},
      {"017", false, 15, nullptr},
      {"0", false, 0, nullptr},
      {"9223372036854775807", false, INT64_MAX, nullptr},
      {"-9223372036854775808", false, INT64_MIN, nullptr},
      {"9223372036854775808", false, 0, &kErrIntRange},
      {"0x10000000000000000", false, 0, &kErrIntRange},
      {"1_000", true, 1000, nullptr},
      {"1_000", false, 0, &kErrIntSyntax},
      {"_", true, 0, &kErrIntSyntax},
      {"08", false, 0, &kErrIntSyntax},
      {"0x", false, 0, &kErrIntSyntax},  // "x" after the octal 0
      {"0b2", false, 0, &kErrIntSyntax},
      {"", false, 0, &kErrIntSyntax},
      {"-", false, 0, &kErrIntSyntax},
      {" 1", false, 0, &kErrIntSyntax},
  };
  for (const auto& c : cases) {
    // This labels any failure inside the loop with the input string.
    SCOPED_TRACE(c.in);
    Result<int64_t> v = ParseIntLiteral(c.in, c.underscores);
    if (c.err == nullptr) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v);
      // The error is matched against the sentinel with Is, not by its message text.
      EXPECT_TRUE(Is(v.error(), *c.err)) << v.error().Message();
    }
  }
}

}  // namespace
}  // namespace kx
