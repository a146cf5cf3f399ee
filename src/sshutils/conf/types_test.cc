/*
 * Checks that each conf value type reads its text, keeps that text so String() prints it back as
 * written, and gives a canonical text when built directly; errors are compared by their exact
 * messages.
 */
#include "sshutils/conf/types.h"

#include <gtest/gtest.h>

namespace kx::sshutils::conf {
namespace {

// Empty text means the parse succeeded, so an expected empty string asserts success.
std::string ErrText(const Result<void>& st) { return st ? "" : st.error().Message(); }

TEST(SizeTest, Parse) {
  // The unit may come before or after the digits; each spelling is kept and printed back, and all
  // three read as 10 times 1024.
  for (const char* t : {"10K", "10k", "k10"}) {
    Size s;
    ASSERT_TRUE(s.Parse(t)) << t;
    EXPECT_EQ(s.V, 10240) << t;
    EXPECT_EQ(s.String(), t);
  }
  Size s;
  EXPECT_EQ(ErrText(s.Parse("1.5M")), "only numbers and an optional size specifier (k|m|g) allowed");
  EXPECT_EQ(ErrText(s.Parse("")), "field must be numeric");
  // Twenty digits exceed the signed 64-bit range, and this is reported as a non-numeric field
  // rather than as an overflow.
  EXPECT_EQ(ErrText(s.Parse("99999999999999999999")), "field must be numeric");
  EXPECT_FALSE(s.Parse("9999999999999g"));  // overflows the signed 64-bit range
}

// Without remembered text the largest unit that divides the count is chosen: 2048 is 2k, 1536 is
// not a multiple of 1024 so it stays plain, zero divides every unit and prints 0g, and 5<<40
// prints 5120g because g is the largest unit.
TEST(SizeTest, CanonicalText) {
  EXPECT_EQ((Size{2048, std::nullopt}.String()), "2k");
  EXPECT_EQ((Size{1536, std::nullopt}.String()), "1536");
  EXPECT_EQ((Size{0, std::nullopt}.String()), "0g");
  EXPECT_EQ((Size{int64_t{5} << 40, std::nullopt}.String()), "5120g");
  // The default V of -1 prints nothing and counts as zero bytes.
  EXPECT_EQ((Size{-1, std::nullopt}.String()), "");
  EXPECT_EQ((Size{-1, std::nullopt}.Bytes()), 0u);
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    int64_t seconds;
  } ok[] = {{"1h30m", 5400}, {"1h30", 3630}, {"2W", 1209600}, {"90", 90}, {"0", 0}};
  for (const auto& c : ok) {
    Duration d;
    ASSERT_TRUE(d.Parse(c.text)) << c.text;
    EXPECT_EQ(d.Seconds(), c.seconds) << c.text;
    EXPECT_EQ(d.String(), c.text);
  }
  Duration d;
  EXPECT_EQ(ErrText(d.Parse("5x")), "only numbers and an optional time specifier (s|m|h|d|w) allowed");
  EXPECT_EQ(ErrText(d.Parse("1 h")), "only numbers and an optional time specifier (s|m|h|d|w) allowed");
  EXPECT_EQ(ErrText(d.Parse("")), "Duration cannot be empty");
  EXPECT_EQ(ErrText(d.Parse("h")), "field must be numeric");
  EXPECT_FALSE(d.Parse("99999999999w"));  // overflows
  // Each part alone fits in int64 nanoseconds, but their sum of about 1.84e19 does not, so adding
  // parts is range-checked too.
  EXPECT_FALSE(d.Parse("9223372036s9223372036s"));
}

TEST(DurationTest, CanonicalText) {
  EXPECT_EQ(Duration::FromSeconds(60).String(), "1m");
  EXPECT_EQ(Duration::FromSeconds(61).String(), "1m1s");
  EXPECT_EQ(Duration::FromSeconds(86400).String(), "1d");
  EXPECT_EQ(Duration::FromSeconds(90).String(), "1m30s");
  // Zero prints as empty text, and V -1 gives 0 seconds because integer division by 1e9 truncates
  // toward zero.
  EXPECT_EQ(Duration::FromSeconds(0).String(), "");
  EXPECT_EQ((Duration{-1, std::nullopt}.Seconds()), 0);
}

// A size alone leaves Duration absent, so Seconds() is -1; each later Parse replaces both parts,
// and none is stored as V -1.
TEST(RekeyLimitTest, Parse) {
  RekeyLimit r;
  ASSERT_TRUE(r.Parse("1G"));
  EXPECT_EQ(r.Bytes(), uint64_t{1} << 30);
  EXPECT_EQ(r.Seconds(), -1);
  ASSERT_TRUE(r.Parse("1G 1h"));
  EXPECT_EQ(r.Seconds(), 3600);
  EXPECT_EQ(r.String(), "1G 1h");
  ASSERT_TRUE(r.Parse("512M none"));
  EXPECT_EQ(r.Duration->V, -1);
  EXPECT_EQ(r.String(), "512M none");
  // Parse refuses this text, which is what a value built with both parts at -1 prints; a third
  // field is refused as well.
  EXPECT_FALSE(r.Parse("default none"));
  EXPECT_FALSE(r.Parse("1G 1h 2"));
  // Empty text parses and leaves no size, so Bytes() is 0.
  ASSERT_TRUE(r.Parse(""));
  EXPECT_EQ(r.Bytes(), 0u);
  RekeyLimit d{Size{-1, std::nullopt}, Duration{-1, std::nullopt}};
  EXPECT_EQ(d.String(), "default none");
}

TEST(HostPortTest, Parse) {
  HostPort hp;
  ASSERT_TRUE(hp.Parse("8080"));
  EXPECT_EQ(hp.Port, 8080);
  EXPECT_EQ(hp.Host, "");
  EXPECT_FALSE(hp.Wildcard);
  // Every wildcard spelling sets Wildcard and prints as *:8080.
  for (const char* w : {"*:8080", "0.0.0.0:8080", ":8080", "[::]:8080"}) {
    ASSERT_TRUE(hp.Parse(w)) << w;
    EXPECT_TRUE(hp.Wildcard) << w;
    EXPECT_EQ(hp.String(), "*:8080");
  }
  // Brackets are dropped from an IPv6 host on parse and put back on print.
  ASSERT_TRUE(hp.Parse("[::1]:8080"));
  EXPECT_EQ(hp.Host, "::1");
  EXPECT_EQ(hp.String(), "[::1]:8080");
  EXPECT_EQ(ErrText(hp.Parse("a:b:1")), "address a:b:1: too many colons in address");
  EXPECT_EQ(ErrText(hp.Parse("x")), "parsing \"x\" as a number: invalid syntax");
}

TEST(ForwardTest, Parse) {
  Forward f;
  ASSERT_TRUE(f.Parse("8080 localhost:80"));
  EXPECT_EQ(f.String(), "8080 localhost:80");
  EXPECT_EQ(ErrText(f.Parse("8080 80")), "Second argument of a Forwarding specification must include an address");
  Forward s;
  // The parts are printed from their own texts, so the run of spaces becomes a single space.
  ASSERT_TRUE(s.Parse("/tmp/a.sock   localhost:80"));
  EXPECT_EQ(s.String(), "/tmp/a.sock localhost:80");
  EXPECT_EQ(ErrText(f.Parse("8080")), "Forwarding specification must contain 2 fields");
  EXPECT_EQ(ErrText(f.Parse("x:y h:1")),
            "First argument of Forwarding specification must be host:port, port, or /path/to/unix.socket");
  EXPECT_EQ(ErrText(f.Parse("1 h:y")),
            "Second argument of a Forwarding specification must be host:port or /path/to/unix.socket");
}

TEST(ControlPersistTest, Parse) {
  // Either case reads as V 0 and is printed back as written.
  for (const char* t : {"YES", "yes"}) {
    ControlPersist c;
    ASSERT_TRUE(c.Parse(t));
    EXPECT_EQ(c.duration->V, 0);
    EXPECT_EQ(c.String(), t);
  }
  ControlPersist c;
  ASSERT_TRUE(c.Parse("10m"));
  EXPECT_EQ(c.Seconds(), 600);
  ASSERT_TRUE(c.Parse("no"));
  EXPECT_EQ(c.duration->V, -1);
  // A failing duration keeps its own message behind a ControlPersist prefix.
  EXPECT_EQ(ErrText(c.Parse("x")),
            "ControlPersist must specify a duration: only numbers and an optional time specifier (s|m|h|d|w) allowed");
  ControlPersist made;
  // V -1 without remembered text prints as no.
  made.duration->V = -1;
  EXPECT_EQ(made.String(), "no");
}

TEST(LexemeErrorTest, Text) {
  // File and line give file:line: msg, a line alone gives line N: msg, a file alone is joined to
  // the message with no separator, and neither leaves the bare message.
  EXPECT_EQ((LexemeError{"Missing value", "config", 4}.Text()), "config:4: Missing value");
  EXPECT_EQ((LexemeError{"m", "", 4}.Text()), "line 4: m");
  EXPECT_EQ((LexemeError{"m", "f", 0}.Text()), "f:m");
  EXPECT_EQ((LexemeError{"m", "", 0}.Text()), "m");
}

}  // namespace
}  // namespace kx::sshutils::conf
