/*
 * Tests the text conversions and the JSON helpers, mostly table-driven: each case is formatted
 * and, where a parser exists, parsed back and compared, so a change to either direction breaks the
 * round trip. Other checks pin exact error messages, the rejection of malformed input, and the
 * JSON depth limit across every parse entry point.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/json.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII kept
      {"\xc2\xa0", R"("\u00a0")"},                                     // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                         // tag character
      {"\xff\xfe", R"("\xff\xfe")"},                                   // invalid UTF-8
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                            // a real U+FFFD
  };
  // Each expected literal must unquote back to the input, so the table also tests Unquote,
  // including \x of raw invalid bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    auto back = Unquote(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
  // An empty list prints empty braces unless nil is set.
  EXPECT_EQ(StringListLiteral({"a", "b"}), R"([]string{"a", "b"})");
  EXPECT_EQ(StringListLiteral({}), "[]string{}");
  EXPECT_EQ(StringListLiteral({}, true), "[]string(nil)");
}

TEST(TextTest, Durations) {
  struct Case {
    Duration d;
    std::string s;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1100ms, "1.1s"},
      {2min + 300ms, "2m0.3s"},
      {1h + 5min, "1h5m0s"},
      {-2s, "-2s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // Every case must round-trip; the INT64_MIN case depends on ParseDuration allowing one past
  // INT64_MAX for negative input.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.s);
    auto p = ParseDuration(c.s);
    ASSERT_TRUE(p) << c.s << ": " << p.error().Message();
    EXPECT_EQ(*p, c.d) << c.s;
  }
  // 1.5h is 3600 s plus 1800 s, checking that fractions scale by the unit.
  EXPECT_EQ(*ParseDuration("1.5h"), 90min);
  EXPECT_EQ(*ParseDuration("300us"), 300us);
  EXPECT_EQ(*ParseDuration("+0"), 0ns);
  EXPECT_EQ(ParseDuration("1").error().Message(), R"(time: missing unit in duration "1")");
  EXPECT_EQ(ParseDuration("3x").error().Message(), R"(time: unknown unit "x" in duration "3x")");
  EXPECT_EQ(ParseDuration("").error().Message(), R"(time: invalid duration "")");
  // 9223372037 s is 9223372037000000000 ns, just above INT64_MAX, 9223372036854775807.
  EXPECT_FALSE(ParseDuration("9223372037s"));  // overflow
  EXPECT_FALSE(ParseDuration("."));
}

TEST(TextTest, RFC3339) {
  SystemTime t = SystemTime(1136214245s);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 120ms), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 1ns), "2006-01-02T15:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339(t + 120ms), "2006-01-02T15:04:05Z");
  // A -7h offset moves the printed clock back seven hours and prints the offset instead of Z.
  EXPECT_EQ(FormatRFC3339Nano(t, -7h), "2006-01-02T08:04:05-07:00");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime(0s)), "1970-01-01T00:00:00Z");

  // Parsing undoes the shift: 08:04:05 at -07:00 is the same instant as t.
  auto z = ParseRFC3339("2006-01-02T08:04:05.5-07:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->time, t + 500ms);
  EXPECT_EQ(z->offset, -7h);
  // Fraction digits past the ninth are ignored, not rounded.
  EXPECT_EQ(ParseRFC3339("2006-01-02T15:04:05.123456789123Z")->time, t + 123456789ns);
  // In order: a space for T, no zone, a date that does not exist, an empty fraction, hour 25, an
  // offset without a colon, and two years outside the clock's range.
  for (const char* bad : {"2006-01-02 15:04:05Z", "2006-01-02T15:04:05", "2006-02-30T00:00:00Z",
                          "2006-01-02T15:04:05.Z", "2006-01-02T25:04:05Z", "2006-01-02T15:04:05+0700",
                          "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TextTest, HTTPDates) {
  SystemTime want = SystemTime(784111777s);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The same instant in each of the three accepted layouts.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, want) << s;
  }
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Only the literal GMT suffix is accepted; text with no comma goes to the asctime branch and
  // fails its length check.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 UTC"));
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

TEST(TextTest, BinaryEncodings) {
  struct Case {
    // b64raw and b32raw are the unpadded forms.
    std::string in, b64, b64raw, b64url, b32, b32raw;
  } cases[] = {
      {"", "", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "MY======", "MY"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "MZXQ====", "MZXQ"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI======", "MZXW6YTBOI"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "7P7Q====", "7P7Q"},
  };
  // The last case makes the encoding use the final two alphabet characters, the only ones where
  // the standard and URL alphabets differ.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    EXPECT_EQ(Base64RawEncode(c.in), c.b64raw);
    EXPECT_EQ(Base64URLEncode(c.in), c.b64url);
    EXPECT_EQ(Base32Encode(c.in), c.b32);
    EXPECT_EQ(Base32Encode(c.in, false), c.b32raw);
    EXPECT_EQ(*Base64Decode(c.b64), c.in);
    EXPECT_EQ(*Base64RawDecode(c.b64raw), c.in);
    EXPECT_EQ(*Base64URLDecode(c.b64url), c.in);
    EXPECT_EQ(*Base32Decode(c.b32), c.in);
    EXPECT_EQ(*Base32Decode(c.b32raw, false), c.in);
    EXPECT_EQ(*HexDecode(HexEncode(c.in)), c.in);
  }
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  // Padded decoding needs a multiple of 4 characters, raw decoding rejects '=', and '*' is outside
  // the alphabet.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64RawDecode("Zg=="));
  EXPECT_FALSE(Base64Decode("Z*=="));
  // "abc" has a valid first pair but odd length; "zz" fails on its first byte.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(JSONTest, WriterForm) {
  nlohmann::json v = {
      {"z", 1},
      {"a", "<b>&\xe2\x80\xa8\xe2\x80\xa9"},
      {"B", nullptr},
      {"ctl", std::string("\x01\n\t\"\\", 5)},
      {"list", {true, false, 1.5, -3}},
      {"\xc3\xa9", "ok"},
  };
  EXPECT_EQ(WriteJSON(v),
            R"({"B":null,"a":"\u003cb\u003e\u0026\u2028\u2029","ctl":"\u0001\n\t\"\\",)"
            R"("list":[true,false,1.5,-3],"z":1,"é":"ok"})");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = {{"y", true}, {"b", nullptr}};
  // ordered_json keeps insertion order instead of sorting.
  EXPECT_EQ(WriteJSON(o), R"({"z":1,"a":{"y":true,"b":null}})");
  o["l"] = {1, nlohmann::ordered_json::object(), nlohmann::ordered_json::array(), "<"};
  // Empty containers print as {} and [] on one line even when indenting.
  EXPECT_EQ(WriteJSONIndent(o, "  "),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": true,\n    \"b\": null\n  },\n"
            "  \"l\": [\n    1,\n    {},\n    [],\n    \"\\u003c\"\n  ]\n}");
  std::string invalid;
  AppendJSONString(invalid, "a\xff" "b\xc3");
  EXPECT_EQ(invalid, R"("a\ufffdb\ufffd")");
}

TEST(JSONTest, Floats) {
  struct Case {
    double v;
    const char* s;
  } cases[] = {
      {0.0, "0"},       {1.0, "1"},          {0.1, "0.1"},        {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},     {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},                {0.0000005, "5e-7"}, {1.234e-10, "1.234e-10"},
      {123456.789, "123456.789"},            {0.30000000000000004, "0.30000000000000004"},
  };
  // Expects plain decimals up to 1e20 and exponent form from 1e21; small values switch to exponent
  // form below 0.000001.
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.v), c.s) << c.s;
  auto p = ParseJSON("{\"a\":");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("invalid JSON"), std::string::npos);
}

// Builds depth copies of open, a 1, then depth copies of close: with the default brackets
// Nested(2) is "[[1]]".
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Every parser of outside JSON stops at the limit: a deep document is an error
// before a tree exists, never a stack overflow later.
TEST(JSONTest, NestingLimit) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kMaxJSONDepth), true},
      {Nested(kMaxJSONDepth + 1), false},
      {Nested(100000), false},
      {Nested(kMaxJSONDepth, "{\"a\":", "}"), true},
      {Nested(kMaxJSONDepth + 1, "{\"a\":", "}"), false},
      {Nested(100000, "[{\"k\":", "}]"), false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(100000, '[') + "\\\"\"]", true},
  };
  // Every parse entry point, including the stream one and the discarding forms, must agree on each
  // case, and failures must carry kErrJSONTooDeep.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto j = ParseJSON(c.text);
    auto o = ParseOrderedJSON(c.text);
    std::istringstream in(c.text);
    auto s = ParseJSON(in);
    EXPECT_EQ(bool(j), c.ok);
    EXPECT_EQ(bool(o), c.ok);
    EXPECT_EQ(bool(s), c.ok);
    EXPECT_EQ(ParseJSONOrDiscarded(c.text).is_discarded(), !c.ok);
    EXPECT_EQ(ParseOrderedJSONOrDiscarded(c.text).is_discarded(), !c.ok);
    EXPECT_EQ(JSONNestingWithin(c.text), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(j.error().Is(kErrJSONTooDeep)) << j.error().Message();
      EXPECT_TRUE(o.error().Is(kErrJSONTooDeep));
      EXPECT_TRUE(s.error().Is(kErrJSONTooDeep));
    }
  }
  // A shallow but malformed document fails with a different error.
  EXPECT_FALSE(ParseJSON(Nested(10) + "x").error().Is(kErrJSONTooDeep));
  // A NUL byte ends nothing: what follows it is not skipped unread.
  for (std::string text : {std::string("{}\0{\"a\":1}", 10), std::string("1\0", 2), std::string("[\"a\0b\"]", 7)}) {
    EXPECT_FALSE(ParseJSON(text)) << text;
    EXPECT_TRUE(ParseOrderedJSONOrDiscarded(text).is_discarded());
  }
}

// A tree built in code can be deeper than any parsed one; the writer must not
// recurse over it.
TEST(JSONTest, WriterTakesDeepTrees) {
  constexpr int kDepth = 100000;
  nlohmann::ordered_json o = 1;
  for (int i = 0; i < kDepth; ++i) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    a.push_back(std::move(o));
    o = std::move(a);
  }
  EXPECT_EQ(WriteJSON(o), Nested(kDepth));
  std::string indented = WriteJSONIndent(o, "");
  // With an empty indent each array level adds two newlines, one after [ and one before ], so the
  // indented text is exactly 2 per level longer.
  EXPECT_EQ(indented.size(), Nested(kDepth).size() + 2 * kDepth);
  nlohmann::json m = 1;
  // The same depth built from single-key objects.
  for (int i = 0; i < kDepth; ++i) {
    nlohmann::json obj = nlohmann::json::object();
    obj["a"] = std::move(m);
    m = std::move(obj);
  }
  EXPECT_EQ(WriteJSON(m), Nested(kDepth, "{\"a\":", "}"));
}

TEST(TextTest, ToLowerASCII) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"HostName", "hostname"},
      {"@[AZ]`{az}", "@[az]`{az}"},  // the bytes beside A-Z stay
      {"\xc3\x84RGER", "\xc3\x84rger"},  // UTF-8 kept byte for byte
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  // An embedded NUL must not end processing: the B after it is still lowered.
  for (const auto& c : cases) EXPECT_EQ(ToLowerASCII(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kx
