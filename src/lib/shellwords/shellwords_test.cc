/*
 * Checks Quote against Python's shlex.quote and Split against shlex.split, and checks that Split
 * reads back Join. PythonLines sends the words to a python3 child as NUL-terminated strings on
 * stdin and splits its NUL-terminated output, so words holding blanks, newlines or quotes pass
 * through intact.
 */
#include "lib/shellwords/shellwords.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace kx::shellwords {
namespace {

const std::vector<std::string> kWords = {
    "",      "plain", "a b",     "it's", "\"dq\"", "$HOME", "a\\b", "tab\there", "new\nline", "ünï",
    "-flag", "x=1,y", "a@b%c+d", "~user", "*.txt", "semi;colon", "back`tick`", "'", "''", "under_score",
};

// Independent peer: python3's shlex.quote and shlex.split.
std::vector<std::string> PythonLines(const std::string& code, const std::vector<std::string>& words) {
  std::string input;
  // Every word, the empty one too, ends in a NUL; the Python side drops the empty piece after the
  // last NUL.
  for (const auto& w : words) input += w + '\0';
  auto r = RunProcess(Context::Background(), {.argv = {"/usr/bin/python3", "-c", code}}, input);
  EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
  std::vector<std::string> out;
  std::string cur;
  // If the run fails, the output is taken as empty, so the size assertions in the callers fail
  // instead of reading a missing result.
  for (char c : r ? r->out : "") {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

TEST(ShellWords, QuoteMatchesPythonShlex) {
  auto want = PythonLines(
      "import sys,shlex\n"
      "for w in sys.stdin.buffer.read().decode().split('\\0')[:-1]: sys.stdout.write(shlex.quote(w)+'\\0')",
      kWords);
  ASSERT_EQ(want.size(), kWords.size());
  for (size_t i = 0; i < kWords.size(); ++i) EXPECT_EQ(Quote(kWords[i]), want[i]) << kWords[i];
}

TEST(ShellWords, SplitReadsBackJoinAndAgreesWithPython) {
  auto split = Split(Join(kWords));
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, kWords);
  const std::vector<std::string> lines = {"a  b\tc", "'a b' \"c d\" e\\ f", "\"x\\\"y\" 'z'\"w\"", "", "  lead trail  ",
                                          "a\\\\b"};
  auto want = PythonLines(
      "import sys,shlex\n"
      "for l in sys.stdin.buffer.read().decode().split('\\0')[:-1]: sys.stdout.write('\\1'.join(shlex.split(l))+'\\0')",
      lines);
  ASSERT_EQ(want.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto got = Split(lines[i]);
    ASSERT_TRUE(got) << lines[i];
    std::string joined;
    // Words are joined with byte 1, which none of the lines contain, so word boundaries are
    // compared as well as the text.
    for (size_t j = 0; j < got->size(); ++j) joined += (j ? "\1" : "") + (*got)[j];
    EXPECT_EQ(joined, want[i]) << lines[i];
  }
  // A trailing backslash is reported with the same sentinel as an unclosed quote.
  for (std::string bad : {"'open", "\"open", "trailing\\"}) {
    auto r = Split(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrUnterminatedQuote));
  }
}

}  // namespace
}  // namespace kx::shellwords
