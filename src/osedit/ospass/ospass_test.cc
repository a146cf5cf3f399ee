/*
 * Tests password generation with a scripted byte source that records each fill's size and can fail
 * on demand. The tests check uniform character choice, skipping of high bytes, batch sizes, class
 * counts, that guaranteed characters move across positions, and error wrapping.
 */
#include "osedit/ospass/ospass.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace kx::osedit::ospass {
namespace {

// A sentinel, so tests can check with Is that the wrapped error still carries it.
const Error kErrDrained = Error::Sentinel("entropy drained");

// Hands out the scripted bytes, then 0xff (rejected by every alphabet); fails
// once `fail_after` fills have been served.
class ScriptedRandom final : public Random {
 public:
  explicit ScriptedRandom(std::deque<uint8_t> bytes, int fail_after = -1)
      : bytes_(std::move(bytes)), fail_after_(fail_after) {}
  // Only TryFill is read by the code under test, so Fill just discards its result.
  void Fill(std::span<uint8_t> out) override { (void)TryFill(out); }
  Result<void> TryFill(std::span<uint8_t> out) override {
    // The failure check comes before the count, so fills() and sizes() record only served fills.
    if (fail_after_ >= 0 && fills_ >= fail_after_) return kErrDrained;
    ++fills_;
    sizes_.push_back(out.size());
    for (auto& b : out) {
      b = bytes_.empty() ? 0xff : bytes_.front();
      if (!bytes_.empty()) bytes_.pop_front();
    }
    return Ok();
  }
  int fills() const { return fills_; }
  const std::vector<size_t>& sizes() const { return sizes_; }

 private:
  std::deque<uint8_t> bytes_;
  int fail_after_;
  int fills_ = 0;
  std::vector<size_t> sizes_;
};

std::deque<uint8_t> AllBytes() {
  std::deque<uint8_t> d;
  for (int b = 0; b < 256; ++b) d.push_back(static_cast<uint8_t>(b));
  return d;
}

TEST(OspassTest, EveryByteOnceGivesEveryCharacterEquallyOften) {
  for (std::string_view alphabet : {kUpper, kLower, kDigits, kSymbols, kAll}) {
    SCOPED_TRACE(alphabet);
    const size_t n = alphabet.size();
    // Each byte value appears once, so the accepted bytes are exactly 0 to per_char*n-1. For
    // digits, bytes 0–249 give each digit 25 times, and 250–255 plus the 0xff padding are skipped.
    const size_t per_char = 256 / n;
    ScriptedRandom src(AllBytes());
    auto s = newLenChars(src, per_char * n, alphabet);
    ASSERT_TRUE(s) << s.error().Message();
    std::map<char, int> counts;
    for (char c : *s) ++counts[c];
    ASSERT_EQ(counts.size(), n);
    for (auto [c, k] : counts) EXPECT_EQ(k, static_cast<int>(per_char)) << c;
  }
}

TEST(OspassTest, HighBytesAreSkippedAcrossBatches) {
  // One character: batches of one byte; 250-255 are above the digits' limit.
  ScriptedRandom src({250, 255, 251, 249, 0});
  auto s = newLenChars(src, 1, kDigits);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "9");
  // Four one-byte fills: three skipped bytes, then 249, which gives 249 mod 10 = 9. The trailing 0
  // is never read.
  EXPECT_EQ(src.fills(), 4);

  // This source fails after one fill, so only the first batch is recorded: 56 + 56/4 = 70.
  ScriptedRandom batch({}, 1);
  (void)newLenChars(batch, 56, kAll);
  ASSERT_FALSE(batch.sizes().empty());
  EXPECT_EQ(batch.sizes()[0], 56u + 14u);
}

TEST(OspassTest, PasswordsHoldEveryClassAndDiffer) {
  auto count = [](const std::string& pw, std::string_view cls) {
    return std::count_if(pw.begin(), pw.end(),
                         [&](char c) { return cls.find(c) != std::string_view::npos; });
  };
  std::set<std::string> seen;
  // Ten thousand passwords from the default source are all expected to differ.
  for (int i = 0; i < 10000; ++i) {
    auto pw = Generate();
    ASSERT_TRUE(pw) << pw.error().Message();
    ASSERT_EQ(pw->size(), 64u);
    // Every character must be in kAll, so none comes from outside the four classes.
    ASSERT_EQ(count(*pw, kAll), 64) << *pw;
    for (std::string_view cls : {kUpper, kLower, kDigits, kSymbols}) {
      ASSERT_GE(count(*pw, cls), 2) << *pw << " " << cls;
    }
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(OspassTest, GuaranteedCharactersMove) {
  // Over many passwords, every position holds a symbol at least once; a
  // shuffle that left the first eight characters in place would not.
  std::vector<bool> symbol_at(64);
  for (int i = 0; i < 2000; ++i) {
    auto pw = Generate();
    ASSERT_TRUE(pw);
    for (size_t p = 0; p < 64; ++p) {
      if (kSymbols.find((*pw)[p]) != std::string_view::npos) symbol_at[p] = true;
    }
  }
  EXPECT_EQ(std::count(symbol_at.begin(), symbol_at.end(), true), 64);
}

TEST(OspassTest, SourceFailureIsReturned) {
  // Fails on the first read, and later during the shuffle.
  for (int fail_after : {0, 5}) {
    ScriptedRandom src(AllBytes(), fail_after);
    auto pw = Generate(src);
    ASSERT_FALSE(pw);
    EXPECT_TRUE(pw.error().Is(kErrDrained));
    EXPECT_EQ(pw.error().Message(), "ospass: reading random bytes: entropy drained");
  }
  ScriptedRandom src({});
  EXPECT_EQ(newLenChars(src, 0, kDigits).value(), "");
  // A one-character alphabet is rejected before any byte is read.
  EXPECT_FALSE(newLenChars(src, 3, "a"));
}

}  // namespace
}  // namespace kx::osedit::ospass
