/*
 * Checks the parser and printer against literal sources. ToJSON folds a parsed tree into nested
 * JSON so that values can be compared whole, while other checks read items, comments and positions
 * straight off the tree. Error tests match the exact 'At line:col:' text and the positional
 * payload. Round-trip tests print, reparse and compare with SameValues, which ignores layout and
 * comments. The interop test asks Python's hcl module to read the same fixtures and compares its
 * JSON with ours.
 */
#include "lib/hcl/hcl.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace kx::hcl {
namespace {

using nlohmann::json;

// EXPECT rather than ASSERT: a failed parse logs its message and the source, and the empty File
// lets the later checks fail on their own so that every mismatch is reported.
File MustParse(std::string_view src) {
  auto f = Parse(src);
  EXPECT_TRUE(f) << (f ? "" : f.error().Message()) << "\n" << src;
  return f ? std::move(*f) : File{};
}

// The values of a tree as nested objects: every key of an item opens one
// level, literals become JSON scalars.
json ToJSON(const Node& n) {
  // Both object forms fall to the default branch. Each key steps one level down, created on demand
  // by operator[], so 'a b c { d = 1 }' becomes {"a":{"b":{"c":{"d":1}}}}.
  switch (n.kind) {
    case NodeKind::kLiteral:
      switch (n.token.type) {
        case TokenType::kNumber: return *ParseInt(n.token.text);
        case TokenType::kFloat: return *ParseFloat(n.token.text);
        case TokenType::kBool: return n.token.text == "true";
        // Strings and heredocs both land here and decode through StringValue.
        default: return *StringValue(n.token);
      }
    case NodeKind::kList: {
      json a = json::array();
      for (const auto& e : n.elems) a.push_back(ToJSON(e));
      return a;
    }
    default: {
      json o = json::object();
      for (const auto& item : n.items) {
        json* at = &o;
        for (const auto& k : item.keys) at = &(*at)[*KeyName(k)];
        json v = ToJSON(item.val);
        // Two blocks that reach the same spot, such as two 'section' items, are merged with
        // update, which joins only the top-level members; any other repeat replaces the earlier
        // value.
        if (v.is_object() && at->is_object()) {
          at->update(v);
        } else {
          *at = v;
        }
      }
      return o;
    }
  }
}

TEST(Parse, ValuesOfEveryLiteralForm) {
  File f = MustParse(R"(# hash comment
// slash comment
/* block
   comment */
s = "a\"b\\c\n\t\x41\u00e9\U0001F600 ${var.x["k"]}"
n = 42
neg = -7
hex = 0x1e
oct = 017
bin = 0b101
under = 1_000
f = 1.5
e = 1e3
t = true
l = ["x", 1, false, [2]]
h = <<EOF
line one
  line two
EOF
hi = <<-EOT
    a
      b
    EOT
section "ssh" {
  keys = []
}
a b c { d = 1 }
)");
  json got = ToJSON(f.root);
  // Expected values by form: 0x1e is 30, a bare leading zero as in 017 reads as octal 15, 0b101 is
  // 5, underscores vanish, 1e3 is a float, \x41 is 'A', and text inside ${...} keeps its inner
  // quotes undecoded. '<<-' drops the closing anchor's four-space indent, so 'hi' keeps two spaces
  // on its second line.
  json want = json::parse(R"({
    "s": "a\"b\\c\n\tAé😀 ${var.x[\"k\"]}", "n": 42, "neg": -7, "hex": 30, "oct": 15, "bin": 5, "under": 1000,
    "f": 1.5, "e": 1000.0, "t": true, "l": ["x", 1, false, [2]], "h": "line one\n  line two",
    "hi": "a\n  b", "section": {"ssh": {"keys": []}}, "a": {"b": {"c": {"d": 1}}}})");
  EXPECT_EQ(got, want) << got.dump(1);
  // Fifteen top-level items, one per assignment or block; the 'section' and 'a b c' blocks are one
  // item each with several keys.
  ASSERT_EQ(f.root.items.size(), 15u);
  // All three comments before the first assignment attach to it as lead comments.
  EXPECT_EQ(f.root.items[0].lead.size(), 3u);
  EXPECT_EQ(f.root.items[0].keys[0].pos, (Pos{55, 5, 1}));
  // The value token follows 's = ', so it starts at column 5.
  EXPECT_EQ(f.root.items[0].val.token.pos.column, 5);
}

TEST(Parse, ErrorsCarryPositions) {
  struct Case {
    std::string src;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a = \"open\n", "At 1:5: literal not terminated"},
      {"a b = 1", "At 1:5: nested object expected: LBRACE got: ASSIGN"},
      {"a = \n", "At 2:1: Unknown token: EOF "},
      {"x = 1\n  y = @", "At 2:7: illegal char @"},
      {"/* never closed", "At 1:1: comment not terminated"},
      {"h = <<EOF\nbody\n", "At 1:5: heredoc not terminated"},
      {"h = <<EOF body\nEOF\n", "At 1:5: heredoc anchor must be followed by a new line"},
      {"a = [1 2]", "At 1:8: unexpected token while parsing list, expected COMMA or RBRACK, got: NUMBER"},
      {"a = 1024x768", "At 1:5: illegal number 1024x768"},
      {"s \"n\" {\n  k = 1\n", "At 3:1: object expected closing RBRACE got: EOF"},
      {"a = \"\\q\"", "At 1:5: unknown escape sequence \\q"},
      {"= 1", "At 1:1: expected: IDENT | STRING, got: ASSIGN"},
      {"{\"a\": [1,}", "At 1:10: unexpected JSON value }"},
      // A NUL byte is no end of the text, in either form.
      {std::string("{\"a\":1\0}", 9), std::string("At 1:6: unexpected JSON value 1\0", 32)},
      {std::string("{\"a\":\"x\0\"}", 11), "At 1:6: invalid JSON string"},
      {std::string("a = 1\0", 6), "At 1:6: illegal char \\x00"},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.src);
    ASSERT_FALSE(f) << c.src;
    EXPECT_EQ(f.error().Message(), c.message) << c.src;
    // Each of these errors, whether from the scanner, the native parser or the JSON parser,
    // carries a PosError payload.
    EXPECT_NE(f.error().As<PosError>(), nullptr);
  }
  // FillFilename rebuilds the message with the file name in front of line:column.
  auto named = FillFilename(Parse("a = \"x").error(), "/etc/kxt.conf");
  EXPECT_EQ(named.Message(), "At /etc/kxt.conf:1:5: literal not terminated");
}

TEST(Parse, NestingIsBounded) {
  // kMaxDepth brackets is the deepest list the native form accepts; one more fails.
  std::string deep_list = "a = " + std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto f = Parse(deep_list);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("nesting too deep"), std::string::npos);
  // In the JSON form the enclosing object also counts as a level, so this nesting is rejected as
  // well.
  std::string deep_json = std::string(kMaxDepth + 2, '[') + std::string(kMaxDepth + 2, ']');
  EXPECT_FALSE(Parse("{\"a\": " + deep_json + "}"));
  std::string ok = "a = " + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok));
}

TEST(Parse, JSONFormKeepsQuotedKeysAndFlattensBlocks) {
  // The leading space still routes to the JSON parser, since Parse looks at the first non-blank
  // byte.
  File f = MustParse(R"( {"section": {"ssh": {"keys": ["a"], "n": 1.5}}, "top": true})");
  ASSERT_EQ(f.root.items.size(), 2u);
  const auto& block = f.root.items[0];
  // 'section' holds only an object, so it and 'ssh' fold into one item; ssh's own members are not
  // all objects, so flattening stops there.
  ASSERT_EQ(block.keys.size(), 2u);
  // Key tokens keep the quotes JSON wrote.
  EXPECT_EQ(block.keys[0].text, "\"section\"");
  EXPECT_EQ(block.keys[1].text, "\"ssh\"");
  EXPECT_EQ(block.keys[0].pos, (Pos{2, 1, 3}));
  EXPECT_EQ(f.root.items[1].keys[0].text, "\"top\"");
  EXPECT_EQ(ToJSON(f.root), json::parse(R"({"section": {"ssh": {"keys": ["a"], "n": 1.5}}, "top": true})"));
}

TEST(Print, CanonicalLayoutKeepsComments) {
  File f = MustParse(R"(# top
top   =   "v"  # after top
other=1


/* before block */
section "rdp" {
screensize="1x1"   // size
  # about keys
     keys = [ "a" ,
 # inside
 "b", ]
   empty {}
   # last in block
}
section ssh { }
# end of file
)");
  auto out = Print(f);
  ASSERT_TRUE(out) << out.error().Message();
  // The printer normalizes spacing around '=', indents by two spaces, collapses runs of blank
  // lines, sets blocks off with blank lines, spreads a commented list one element per line with
  // trailing commas, prints empty braces as {}, and keeps each comment beside what it stood next
  // to.
  EXPECT_EQ(*out, R"(# top
top = "v" # after top
other = 1

/* before block */
section "rdp" {
  screensize = "1x1" // size
  # about keys
  keys = [
    "a",
    # inside
    "b",
  ]

  empty {}
  # last in block
}

section ssh {}

# end of file
)");
  // The canonical text is a fixed point.
  File again = MustParse(*out);
  // Reparsing and printing the canonical text again must give the same bytes.
  EXPECT_EQ(*Print(again), *out);
}

TEST(Print, RoundTripsToTheSameValues) {
  std::vector<std::string> sources = {
      "a = <<EOF\nx\nEOF\nb = [<<EOT\ny\nEOT\n, \"z\"] # c\n",
      "x = [{a = 1}, [1, 2], \"s\"]\n",
      "k = <<-EOF\n   one\n    two\n   EOF\n",
      "{\"section\": {\"a\": {\"b\": {\"c\": [1, 2.5]}}}, \"q\\\"k\": \"v\\u0001\"}",
      "m = {\n  # c\n}\nn = [\n  # only a comment\n]\n",
      "a = 1, b = 2\nc = \"\\x00\\U0010FFFF\"\n",
  };
  // Layout may change on printing, so the check compares values through SameValues rather than
  // text.
  for (const auto& src : sources) {
    File f = MustParse(src);
    auto out = Print(f);
    ASSERT_TRUE(out) << src;
    File back = MustParse(*out);
    EXPECT_TRUE(SameValues(f.root, back.root)) << src << "\n---\n" << *out;
  }
}

TEST(Numbers, ParseIntAndFloat) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"30", 30, ""},
      {"-0x1E", -30, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b1_01", 5, ""},
      {"1_000_000", 1000000, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"08", std::nullopt, "ParseInt: parsing \"08\": invalid syntax"},
      {"1__0", std::nullopt, "ParseInt: parsing \"1__0\": invalid syntax"},
      {"5s", std::nullopt, "ParseInt: parsing \"5s\": invalid syntax"},
      {"0x", std::nullopt, "ParseInt: parsing \"0x\": invalid syntax"},
  };
  // A bare leading zero means octal, so 017 is 15 and 08 is a syntax error. Underscores must sit
  // between digits. INT64_MIN parses because a negative value may reach one past INT64_MAX.
  for (const auto& c : cases) {
    auto r = ParseInt(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ(*ParseFloat("1.5e3"), 1500.0);
  // Hex floats are refused, and ParseBool takes only its fixed spellings, so 'yes' fails.
  EXPECT_EQ(ParseFloat("0x1p3").error().Message(), "ParseFloat: parsing \"0x1p3\": invalid syntax");
  EXPECT_EQ(ParseBool("yes").error().Message(), "ParseBool: parsing \"yes\": invalid syntax");
}

// python3-pyhcl reads the fixtures to the values we read.
TEST(Interop, PyhclReadsFixturesAlike) {
  // Without the Python hcl module the test skips rather than fails.
  auto probe = RunProcess(Context::Background(), {.argv = {KX_SYSTEM_PYTHON, "-c", "import hcl"}, .err = Stdio::kPipe});
  if (!probe || !probe->status.Success()) GTEST_SKIP() << "python3-pyhcl is not installed";
  int n = 0;
  // Every fixture in the pyhcl directory must parse here and give the same JSON through pyhcl's
  // loader; at least three fixtures must be read, so an empty directory cannot pass.
  for (const auto& e : std::filesystem::directory_iterator(std::string(KX_HCL_TESTDATA) + "/pyhcl")) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    File f = MustParse(ss.str());
    auto py = RunProcess(Context::Background(),
                         {.argv = {KX_SYSTEM_PYTHON, "-c",
                                   "import hcl, json, sys; print(json.dumps(hcl.load(open(sys.argv[1]))))",
                                   e.path().string()},
                          .out = Stdio::kPipe,
                          .err = Stdio::kPipe});
    ASSERT_TRUE(py && py->status.Success()) << e.path() << (py ? py->err : "");
    EXPECT_EQ(ToJSON(f.root), json::parse(py->out)) << e.path();
    ++n;
  }
  EXPECT_GE(n, 3);
}

}  // namespace
}  // namespace kx::hcl
