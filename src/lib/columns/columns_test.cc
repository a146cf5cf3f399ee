#include "lib/columns/columns.h"

#include <gtest/gtest.h>

namespace kx::columns {
namespace {

std::string Align(std::string_view in, int minwidth, int padding, unsigned flags = 0) {
  Writer w(minwidth, 0, padding, ' ', flags);
  w.Write(in);
  return w.Flush();
}

TEST(Columns, BlocksAlignOnTheirOwnWidestCell) {
  struct Case {
    std::string in;
    int minwidth, padding;
    unsigned flags;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Account\tteam (default)\nId\t1\nUser\tü\n", 0, 2, 0, "Account  team (default)\nId       1\nUser     ü\n"},
      // A line without a tab ends the block; the next block has its own width.
      {"a\tb\nlonger\tc\nbreak\nx\ty\n", 0, 1, 0, "a      b\nlonger c\nbreak\nx y\n"},
      // Nested columns: the second column spans only the lines that have it.
      {"a\tbb\tc\naaa\tb\tc\nx\ty\n", 0, 1, 0, "a   bb c\naaa b  c\nx   y\n"},
      {"a\tb\nccc\td", 5, 0, 0, "a    b\nccc  d"},
      {"1\tx\n100\ty\n", 0, 1, kAlignRight, "   1x\n 100y\n"},
      {"\tx\n\ty\n", 0, 3, kDiscardEmptyColumns, "x\ny\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Align(c.in, c.minwidth, c.padding, c.flags), c.want) << c.in;
}

}  // namespace
}  // namespace kx::columns
