/*
 * Checks LineSplitter's pieces for line endings, carriage returns, NULs and lines at and over
 * kMaxLine, each input fed in reads of several sizes, so the result must not depend on where reads
 * cut.
 */
#include "localkx/winservice/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::localkx::winservice {
namespace {

constexpr size_t kMax = LineSplitter::kMaxLine;

// Feeds `in` in reads of `chunk` bytes, then calls Finish, collecting every piece.
std::vector<std::string> Split(std::string_view in, size_t chunk) {
  LineSplitter s;
  std::vector<std::string> out;
  auto sink = [&](std::string_view l) { out.emplace_back(l); };
  for (size_t i = 0; i < in.size(); i += chunk) s.Feed(in.substr(i, chunk), sink);
  s.Finish(sink);
  return out;
}

TEST(LineSplitterTest, Lines) {
  const std::string big(kMax, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"carriage return before the feed dropped", "abc\r\n", {"abc"}},
      {"empty lines kept", "\n\r\n", {"", ""}},
      {"lone carriage returns kept", "a\rb\r\r\n", {"a\rb\r"}},
      {"unterminated rest", "a\nb", {"a", "b"}},
      {"unterminated rest with a carriage return", "a\r", {"a"}},
      {"NUL replaced", std::string("a\0b\n", 4), {"a\xEF\xBF\xBD" "b"}},
      {"a line of exactly the limit", big + "\n", {big}},
      {"one byte over the limit", big + "y\n", {big, "y"}},
      {"1 MiB in 16 pieces", std::string(16 * kMax, 'x') + "\nafter\n",
       {big, big, big, big, big, big, big, big, big, big, big, big, big, big, big, big, "after"}},
      {"a piece keeps its carriage return", std::string(kMax - 1, 'x') + "\r" + "z\n",
       {std::string(kMax - 1, 'x') + "\r", "z"}},
  };
  // Reads of kMax−1, kMax and kMax+1 bytes put the cuts just before, at and after the piece limit.
  for (const auto& c : cases) {
    // However the stream arrives in reads, the lines are the same.
    for (size_t chunk : {size_t{1}, size_t{7}, kMax - 1, kMax, kMax + 1, size_t{1} << 22}) {
      // Skips byte-at-a-time reads of the large inputs to keep the test fast.
      if (chunk == 1 && c.in.size() > 10000) continue;
      EXPECT_EQ(Split(c.in, chunk), c.want) << c.name << ", reads of " << chunk;
    }
  }
}

}  // namespace
}  // namespace kx::localkx::winservice
