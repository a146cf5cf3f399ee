/*
 * Tests parsing, canonical printing, rejection and matching of label selectors. Each accepted
 * input is printed, parsed again and compared with the first result, so String and Parse must
 * agree on every operator. Error cases check only that an expected phrase appears somewhere in the
 * message. Match cases all run against one Set that includes a key with an empty value.
 */
#include "lib/labels/selector.h"

#include <gtest/gtest.h>

namespace kx::labels {
namespace {

TEST(Selector, ParsesToCanonicalText) {
  struct Case {
    std::string in, canonical;
  } cases[] = {
      {"", ""},
      {"  x = y ", "x=y"},
      {"b==1,a!=2", "a!=2,b==1"},
      {"env in (prod, dev ,prod)", "env in (dev,prod)"},
      {"env notin (a)", "env notin (a)"},
      {"!gone, here", "!gone,here"},
      {"n>3,n<10", "n>3,n<10"},
      {"k=", "k="},
      {"k=in", "k=in"},
      {"example.com/role=web", "example.com/role=web"},
      {"project_name in (a,b),labels.env=prod", "labels.env=prod,project_name in (a,b)"},
  };
  for (const auto& c : cases) {
    auto sel = Parse(c.in);
    ASSERT_TRUE(sel) << c.in << ": " << sel.error().Message();
    EXPECT_EQ(sel->String(), c.canonical) << c.in;
    // Reparsing the canonical text must give an equal selector, requirement by requirement; e.g.
    // "b==1,a!=2" prints as "a!=2,b==1" and must read back to the same two requirements in the
    // same order.
    auto again = Parse(sel->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *sel) << c.in;
  }
}

TEST(Selector, RejectsBadInput) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"a in ()", "values set can't be empty"},
      {"a in (b,)", "found ')', expected: identifier"},
      {"a,", "found 'end of string', expected: identifier after ','"},
      {"a b", "found 'b', expected: =, !=, ==, in, notin, >, <"},
      {"a=b c", "found 'c', expected: ',' or 'end of string'"},
      {"=a", "found '=', expected: !, identifier, or 'end of string'"},
      {"!a=b", "found '=', expected: ',' or 'end of string'"},
      {"a>x", "the value must be an integer"},
      {"a>1.5", "the value must be an integer"},
      {"-a=b", "must start and end with an alphanumeric character"},
      {"a=-b", "invalid label value \"-b\""},
      {"Bad.Prefix/a=b", "prefix must be a lower-case DNS subdomain"},
      {"a=" + std::string(64, 'v'), "no more than 63 characters"},
      {std::string(64, 'k'), "no more than 63 characters"},
      {"in=a", "found 'in', expected: !, identifier, or 'end of string'"},
  };
  for (const auto& c : cases) {
    auto sel = Parse(c.in);
    ASSERT_FALSE(sel) << c.in;
    EXPECT_NE(sel.error().Message().find(c.error), std::string::npos) << c.in << ": " << sel.error().Message();
  }
  // Sixty-three characters is the longest value accepted; the 64-character case above is the first
  // one rejected.
  EXPECT_TRUE(Parse("a=" + std::string(63, 'v')));
}

TEST(Selector, MatchesWithPresentMeaningNonEmpty) {
  // The key "empty" holds an empty string, so Has reports it absent: "empty" fails, "!empty"
  // holds, and even "empty=" fails.
  Set ls({{"env", "prod"}, {"n", "5"}, {"empty", ""}, {"word", "x"}});
  struct Case {
    std::string sel;
    bool want;
  } cases[] = {
      {"env=prod", true},   {"env==dev", false},      {"env!=dev", true},       {"missing!=x", true},
      {"env in (a,prod)", true}, {"env notin (prod)", false}, {"missing notin (a)", true},
      {"env", true},        {"empty", false},         {"!empty", true},         {"!env", false},
      {"empty=", false},    {"n>4", true},            {"n>5", false},           {"n<6", true},
      {"missing<6", false}, {"word>1", false},        {"env=prod,n>9", false},  {"", true},
  };
  for (const auto& c : cases) {
    auto sel = Parse(c.sel);
    ASSERT_TRUE(sel) << c.sel;
    EXPECT_EQ(sel->Matches(ls), c.want) << c.sel;
  }
}

TEST(Selector, AddKeepsKeyOrder) {
  auto sel = Parse("b=1,d=2");
  ASSERT_TRUE(sel);
  // The repeated "z" is dropped and the values sorted, so the output shows "(y,z)", and Add places
  // the requirement between b and d by key.
  auto r = NewRequirement("c", Operator::kIn, {"z", "y", "z"});
  ASSERT_TRUE(r);
  sel->Add(*r);
  EXPECT_EQ(sel->String(), "b=1,c in (y,z),d=2");
  // An equality with two values and an existence test with any value are both refused when the
  // requirement is built.
  EXPECT_FALSE(NewRequirement("c", Operator::kEquals, {"a", "b"}));
  EXPECT_FALSE(NewRequirement("c", Operator::kExists, {"a"}));
}

}  // namespace
}  // namespace kx::labels
