/*
 * Tests the host name, IP, host-or-IP and UUID string validators, and the formatting and
 * flattening of nested validation errors. Every case compares an error message with an expected
 * text, where an empty text means the value was accepted. A last test compares ToASCII with the
 * idn2 command-line tool and skips itself when that tool is absent.
 */
#include "fieldcheck/validators/validators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ssh/test_util.h"

namespace kx::fieldcheck::validators {
namespace {

// Folds a result into one string so each case compares a single value. The std::any parameter lets
// strings and non-strings go through the same helper, which the invalid type cases rely on.
std::string Check(const Validator& v, std::any value) {
  auto r = v.Validate(value);
  return r ? "" : r.error().Message();
}

// Code points whose properties agree in Unicode 8.0, 13.0 and 15.0.
TEST(HostNameValidator, Cases) {
  HostNameValidator v;
  struct Case {
    std::string in, want;  // want empty: accepted
  };
  // The cases expect a single 252-byte label to pass and a 253-byte one to fail with "label too
  // long".
  std::string l252(252, 'a'), l253(253, 'a');
  // Messages quote the name after lower casing, as the A..B case shows. The xn--abc case shows
  // that a label already in ACE form is refused by the consecutive hyphen rule rather than
  // accepted as Punycode.
  std::vector<Case> cases = {
      {"my-host.example", ""},
      {"MY-HOST", ""},
      {"host_1", ""},
      {"", ""},
      {"host.", ""},
      {"1host", ""},
      {"café-bar", ""},
      {"l\u00b7l", ""},
      {"\u05d0\u05d1", ""},                   // Hebrew letters, right to left
      {"\u0627\u0644\u0639\u0631\u0628\u064a\u0629", ""},  // Arabic
      {"\u65e5\u672c\u30fb\u8a9e", ""},       // KATAKANA MIDDLE DOT beside Han
      {"-host", "invalid hostname: -host: leading or trailing hyphen"},
      {"host-", "invalid hostname: host-: leading or trailing hyphen"},
      {"ab--cd", "invalid hostname: ab--cd: Consecutive hyphens"},
      {"xn--abc", "invalid hostname: xn--abc: Consecutive hyphens"},
      {"a..b", "invalid hostname: a..b: Cannot contain non-terminating null label"},
      {".host", "invalid hostname: .host: Cannot contain non-terminating null label"},
      {"A..B", "invalid hostname: a..b: Cannot contain non-terminating null label"},
      {l252, ""},
      {l253, "invalid hostname: " + l253 + ": label too long"},
      {"café.1host", "invalid hostname: café.1host: Invalid Bidi class for first character of label"},
      {"l\u00b7", "invalid hostname: l\u00b7: disallowed based on context"},
      {"a b", "invalid hostname: a b: disallowed value ' '"},
      {"a\u200db", "invalid hostname: a\u200db: disallowed based on context"},
      {"\U00017000", "invalid hostname: \U00017000: Invalid Bidi class for first character of label"},
      {"\U0001F600x", "invalid hostname: \U0001F600x: disallowed value '\U0001F600'"},
      {"\u0378", "invalid hostname: \u0378: unassigned"},
      {"\u0660\u06f0", "invalid hostname: \u0660\u06f0: disallowed based on context"},
      {"\u05d0a", "invalid hostname: \u05d0a: Invalid bidi for RTL label"},
      {"a\u05d0", "invalid hostname: a\u05d0: Invalid bidi for LTR label"},
      {"\u05d01\u0661", "invalid hostname: \u05d01\u0661: label cannot have both AN and EN Bidi"},
      {"é.ab!", "invalid hostname: é.ab!: disallowed value '!'"},
  };
  // The input is streamed after a failed expectation so that a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(Check(v, c.in), c.want) << c.in;
  // 64 labels of 3 letters: an ASCII form of 255 bytes passes, 256 fails.
  std::string name;
  // 63 copies of "abc." make 252 bytes. Adding "abc" gives 255 bytes and passes; adding "abcd"
  // gives 256 bytes and hits the length error.
  for (int i = 0; i < 63; ++i) name += "abc.";
  EXPECT_EQ(Check(v, name + "abc"), "");
  EXPECT_EQ(Check(v, name + "abcd"), "punycode translation exceeds maximum length");
  // Any non-string value, here the int 42, is refused before any host name rule runs.
  EXPECT_EQ(Check(v, 42), "invalid type");
}

TEST(IPValidator, Cases) {
  IPValidator ip;
  HostnameOrIpValidator either;
  EXPECT_EQ(Check(ip, std::string("10.1.1.1")), "");
  EXPECT_EQ(Check(ip, std::string("::1")), "");
  EXPECT_EQ(Check(ip, std::string("::ffff:1.2.3.4")), "");
  EXPECT_EQ(Check(ip, std::string("010.1.1.1")), "invalid ip address");
  EXPECT_EQ(Check(ip, std::string("[::1]")), "invalid ip address");
  EXPECT_EQ(Check(ip, std::string("fe80::1%eth0")), "invalid ip address");
  EXPECT_EQ(Check(ip, 1), "invalid type");
  EXPECT_EQ(Check(either, std::string("010.1.1.1")), "");
  EXPECT_EQ(Check(either, std::string("::1")), "");
  EXPECT_EQ(Check(either, std::string("[::1]")), "invalid hostname: [::1]: disallowed value '['");
}

// Upper and lower case hex and versions 1 and 4 are accepted. The all-zero UUID, version 6, a
// variant nibble of c and a leading space are refused. A non-string gets its own message.
TEST(UUIDStringValidator, Cases) {
  UUIDStringValidator u;
  EXPECT_EQ(Check(u, std::string("F47AC10B-58CC-4372-A567-0E02B2C3D479")), "");
  EXPECT_EQ(Check(u, std::string("f47ac10b-58cc-1372-8567-0e02b2c3d479")), "");
  EXPECT_EQ(Check(u, std::string("00000000-0000-0000-0000-000000000000")), "not a valid UUID");
  EXPECT_EQ(Check(u, std::string("f47ac10b-58cc-6372-a567-0e02b2c3d479")), "not a valid UUID");
  EXPECT_EQ(Check(u, std::string("f47ac10b-58cc-4372-c567-0e02b2c3d479")), "not a valid UUID");
  EXPECT_EQ(Check(u, std::string(" f47ac10b-58cc-4372-a567-0e02b2c3d479")), "not a valid UUID");
  EXPECT_EQ(Check(u, 7), "not a string");
}

// Flatten leaves out the top level that has an empty message. It gives each nested error the path
// of its ancestors, with every segment escaped as in JSON Pointer (~ to ~0, / to ~1). So a/b
// becomes /a~1b, x~y under it becomes /a~1b/x~0y, and an empty path becomes /.
TEST(ValidationErrors, Formatting) {
  ValidationError top{"", "", {}};
  ValidationError a{"a/b", "bad", {}};
  a.AddError({"x~y", "worse", {}});
  top.AddError(a);
  top.AddError({"", "plain", {}});
  EXPECT_EQ(a.Error(), "a/b: bad\nx~yx~y: worse\n");
  MultiValidationError m = top.Flatten();
  ASSERT_EQ(m.Errors().size(), 3u);
  EXPECT_EQ(m.Errors()[0].Path, "/a~1b");
  EXPECT_EQ(m.Errors()[1].Path, "/a~1b/x~0y");
  EXPECT_EQ(m.Errors()[2].Path, "/");
  EXPECT_EQ(m.Error(), "Validation Errors: \n/a~1b: bad\n/a~1b/x~0y: worse\n/: plain\n");
}

// The ASCII form of names both accept equals that of idn2.
TEST(HostNameValidator, AsciiFormMatchesIdn2) {
  // Sh returns the command's exit status, so a non-zero status means idn2 is not on the PATH.
  if (ssh::testing::Sh("command -v idn2 >/dev/null") != 0) GTEST_SKIP() << "idn2 not installed";
  for (std::string name : {"café-bar.example", "bücher.de", "日本語.jp", "\u05d0\u05d1.il",
                           "straße.de", "ελληνικά.gr", "пример.рф", "plain.example"}) {
    ASSERT_EQ(Check(HostNameValidator(), name), "") << name;
    std::string out;
    // --no-tr46 turns off idn2's TR46 mapping so both sides apply IDNA2008 alone. The name goes
    // inside single quotes, which none of the listed names contain. idn2 ends its output with a
    // newline, which is stripped before the comparison.
    ASSERT_EQ(ssh::testing::Sh("idn2 --no-tr46 '" + name + "'", &out), 0) << name;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // ToASCII is dereferenced without a check; this is only reached after Check has accepted the
    // name.
    EXPECT_EQ(*ToASCII(name), out) << name;
  }
}

}  // namespace
}  // namespace kx::fieldcheck::validators
