/*
 * Tests MatchPattern on a table of texts and patterns and on long star patterns that must finish
 * quickly. Also tests MatchPatternList for conjunction, negation, an empty list and pattern
 * lowercasing.
 */
#include "sshutils/match/match.h"

#include <gtest/gtest.h>

namespace kx::sshutils::match {
namespace {

TEST(MatchPatternTest, Globs) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  } cases[] = {
      {"abc", "a*c", true},   {"ac", "a*c", true},     {"ac", "a?c", false}, {"abc", "a?c", true},
      {"", "*", true},        {"a", "a**", false},     {"ab", "a**", true},  {"", "", true},
      {"a", "", false},       {"Web1", "web*", false}, {"abcbd", "a*b?", true}, {"x.y.z", "*.z", true},
      {"abc", "abc*", true},  {"ab", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPattern(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
  }
}

TEST(MatchPatternTest, ManyStarsStayFast) {
  std::string text(300, 'a');
  std::string stars;
  // This builds 100 "*?" pairs to run against 300 bytes; each star branches, so the test relies on
  // the failed-position cache to finish.
  for (int i = 0; i < 100; ++i) stars += "*?";
  EXPECT_FALSE(MatchPattern(text, stars + "b"));
  EXPECT_TRUE(MatchPattern(text, stars + "a"));
  EXPECT_FALSE(MatchPattern(text, std::string(100, '*') + "a*b"));
}

TEST(MatchPatternListTest, EveryPatternMustHold) {
  EXPECT_FALSE(MatchPatternList("a", {"a", "b"}, false));
  EXPECT_TRUE(MatchPatternList("good.example.com", {"*.example.com", "!bad.example.com"}, false));
  EXPECT_FALSE(MatchPatternList("bad.example.com", {"*.example.com", "!bad.example.com"}, false));
  EXPECT_TRUE(MatchPatternList("anything", {}, false));
  // Only the pattern is lowercased, so "WEB*" becomes "web*" and matches; without the flag the
  // case differs and it fails.
  EXPECT_TRUE(MatchPatternList("web1", {"WEB*"}, true));
  EXPECT_FALSE(MatchPatternList("web1", {"WEB*"}, false));
}

}  // namespace
}  // namespace kx::sshutils::match
