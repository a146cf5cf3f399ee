/*
 * Checks each of Parse's length checks in turn, its slicing of every field, and the smallest block
 * it accepts. Also checks that a sealed block verifies only with its own key and fails once any
 * byte, signature included, changes.
 */
#include "blockseal/blockseal.h"

#include <gtest/gtest.h>

#include "logwriter.h"

namespace kx::blockseal {
namespace {

// Little-endian u16, as the format stores it.
std::string Le16(uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }

TEST(BlocksealTest, ParseRefusesShortAndMalformedBlocks) {
  const std::string sig(64, 's');
  struct Case {
    std::string block;
    std::string want;
  } cases[] = {
      {std::string(65, 'S'), "blockseal.Parse: short data"},
      {"XX" + std::string(72, '\0'), "blockseal.Parse: invalid block header"},
      // K = 100 with only 66 bytes in all.
      {"S2" + Le16(100) + std::string(62, 'x'), "blockseal.Parse: short read on KeyID data"},
      {"S2" + Le16(61) + std::string(62, 'x'), "blockseal.Parse: short read on PeriodIncrement"},
      {"S2" + Le16(58) + std::string(62, 'x'), "blockseal.Parse: short read on Block Counter"},
      {"S2" + Le16(1) + std::string(70, 'x'), "blockseal.Parse: short read on Signature"},
  };
  // Traced: 65 bytes fails the first check. K = 100 needs 104 bytes. K = 61 passes 65 but fails
  // 67. K = 58 fails 68. K = 1 in 74 bytes fails 75.
  for (const auto& c : cases) {
    auto p = Parse(c.block);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(BlocksealTest, ParseSlicesTheFields) {
  const std::string block = "S2" + Le16(3) + "kid" + Le16(7) + std::string("\x05\x04\x03\x02", 4) + "payload" +
                            std::string(64, 'S');
  auto p = Parse(block);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->KeyID, "kid");
  EXPECT_EQ(p->PeriodIncrement, 7);
  EXPECT_EQ(p->Counter, 0x02030405u);
  EXPECT_EQ(p->Data, "payload");
  EXPECT_EQ(p->Signature, std::string(64, 'S'));
  // The views point into the caller's string, not into a copy.
  EXPECT_EQ(p->raw.data(), block.data());

  // The smallest block: empty key id and payload.
  auto smallest = Parse("S2" + Le16(0) + Le16(1) + std::string(4, '\0') + std::string(64, 's'));
  ASSERT_TRUE(smallest);
  EXPECT_TRUE(smallest->Data.empty());
}

TEST(BlocksealTest, SignaturesCoverEverythingBeforeThem) {
  auto key = sessionlogtest::MakeKey("k1", "seed");
  auto other = sessionlogtest::MakeKey("k1", "other seed");
  auto block = Seal("k1", 2, 9, "frames", key.seed);
  ASSERT_TRUE(block);
  auto p = Parse(*block);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Verify(key.public_raw));
  auto wrong_key = p->Verify(other.public_raw);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(Is(wrong_key.error(), kErrInvalidSignature));
  EXPECT_EQ(wrong_key.error().Message(), "blockseal: invalid signature");

  // The block is 82 bytes long: 0 is in "S2", 5 is in the key id "k1", 12 is the first payload
  // byte and 81 is the last signature byte. Flipping bit 0x20 at 0 makes Parse fail, so that case
  // is skipped.
  for (size_t i : {size_t(0), size_t(5), block->size() - 70, block->size() - 1}) {
    std::string bad = *block;
    bad[i] ^= 0x20;
    auto q = Parse(bad);
    if (!q) continue;  // the prefix itself
    EXPECT_TRUE(Is(q->Verify(key.public_raw).error(), kErrInvalidSignature)) << i;
  }
}

}  // namespace
}  // namespace kx::blockseal
