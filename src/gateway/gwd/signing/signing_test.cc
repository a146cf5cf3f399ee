/*
 * Tests Ed25519Verifier and InsecureEd25519Verifier on blocks sealed by the sessionlogtest
 * helpers. It covers the period and counter rules, the once-per-key-id fetch cache, key algorithm
 * and curve checks, the version 2 hash chain, and the parse-only path. FakePlatform serves JWK
 * texts per key id, counts fetches and can fail on demand.
 */
#include "gateway/gwd/signing/signing.h"

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "blockseal/blockseal.h"
#include "logwriter.h"

namespace kx::gateway::gwd::signing {
namespace {

namespace t = sessionlogtest;
namespace cl = connection_log;

// keys maps a key id to JWK texts, fetches counts the calls per id, and fail, when set, is
// returned instead of keys.
struct FakePlatform {
  std::map<std::string, std::vector<std::string>> keys;  // key id -> JWK texts
  std::map<std::string, int> fetches;
  std::optional<Error> fail;

  // The fetcher captures this, so the platform must outlive every verifier built from it.
  KeyFetcher Fetcher() {
    return [this](const Context&, const std::string& id) -> Result<std::vector<jose::Jwk>> {
      ++fetches[id];
      if (fail) return *fail;
      std::vector<jose::Jwk> out;
      // keys[id] inserts an empty list for an unknown id, which is how the empty platform answers
      // with no keys.
      for (const auto& j : keys[id]) {
        KX_ASSIGN_OR_RETURN(auto k, jose::Jwk::Parse(j));
        out.push_back(std::move(k));
      }
      return out;
    };
  }
};

cl::Frames OneFrame(const std::string& data) { return t::FramesOf({t::IoFrame(1, cl::OUTGOING, data)}); }

// Feeds the blocks in order to one verifier, so its state carries from block to block. It stops at
// the first failure and returns that message.
std::string VerifyAll(Verifier& v, const std::vector<std::string>& blocks) {
  for (const auto& b : blocks) {
    auto r = v.Verify(Context::Background(), b);
    if (!r) return r.error().Message();
  }
  return "ok";
}

TEST(SigningTest, VerifiesCounterPeriodKeysAndSignatures) {
  const auto k1 = t::MakeKey("kid-a", "one");
  const auto k2 = t::MakeKey("kid-a", "two");
  const auto kb = t::MakeKey("kid-b", "three");
  FakePlatform p;
  p.keys["kid-a"] = {k1.JwkJSON(), k2.JwkJSON()};
  p.keys["kid-b"] = {kb.JwkJSON()};
  // Seals one frame with the key's id, the given period and the given counter.
  auto seal = [](const t::SigningKey& k, uint16_t period, uint32_t counter) {
    return t::LogWriter::Seal(OneFrame("x"), k, period, counter);
  };
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::string want;
  } cases[] = {
      {"period rises within a key id", {seal(k1, 1, 1), seal(k2, 2, 2), seal(k2, 2, 3)}, "ok"},
      {"period drops within a key id",
       {seal(k2, 2, 1), seal(k1, 1, 2)},
       "invalid block: signing key identifier specifies invalid time period"},
      {"a new key id starts afresh", {seal(k2, 2, 1), seal(kb, 1, 2), seal(k1, 1, 3)}, "ok"},
      {"counter skips",
       {seal(k1, 1, 1), seal(k1, 1, 3)},
       "unexpected block counter '3' does not match expected counter '2'. data may have been removed from the "
       "session log"},
      {"counter starts at one",
       {seal(k1, 1, 0)},
       "unexpected block counter '0' does not match expected counter '1'. data may have been removed from the "
       "session log"},
      {"period zero",
       {seal(k1, 0, 1)},
       "invalid block: key reference does not correspond to any known valid signing key"},
      {"period past the list",
       {seal(k1, 3, 1)},
       "invalid block: key reference does not correspond to any known valid signing key"},
      {"wrong key at the position",
       {seal(k1, 2, 1)},
       "validation with signing key failed: blockseal: invalid signature"},
      {"not a block", {"S1" + std::string(80, 'x')},
       "unexpected error trying to parse signed block: blockseal.Parse: invalid block header"},
  };
  // Each case gets a fresh verifier because counter, period and key state carry over between
  // blocks.
  for (const auto& c : cases) {
    // Version 1 rules keep the hash chain out of these cases.
    Ed25519Verifier v1(p.Fetcher(), false);
    EXPECT_EQ(VerifyAll(v1, c.blocks), c.want) << c.name;
  }
}

// Block 4 uses kid-b and blocks 1 to 3 and 5 use kid-a. Coming back to kid-a must still not fetch
// again.
TEST(SigningTest, KeysAreFetchedOncePerKeyId) {
  const auto ka = t::MakeKey("kid-a", "one");
  const auto kb = t::MakeKey("kid-b", "two");
  FakePlatform p;
  p.keys["kid-a"] = {ka.JwkJSON()};
  p.keys["kid-b"] = {kb.JwkJSON()};
  Ed25519Verifier v(p.Fetcher(), false);
  std::vector<std::string> blocks;
  for (uint32_t i = 1; i <= 5; ++i) blocks.push_back(t::LogWriter::Seal(OneFrame("x"), i == 4 ? kb : ka, 1, i));
  EXPECT_EQ(VerifyAll(v, blocks), "ok");
  EXPECT_EQ(p.fetches["kid-a"], 1);
  EXPECT_EQ(p.fetches["kid-b"], 1);

  // An empty answer is cached too, and a failed fetch is reported with its cause.
  FakePlatform empty;
  // The key id gets an empty list, so period 1 lies past its size.
  Ed25519Verifier ve(empty.Fetcher(), false);
  EXPECT_EQ(VerifyAll(ve, {blocks[0]}), "invalid block: key reference does not correspond to any known valid signing key");
  FakePlatform down;
  down.fail = Error("status 500");
  Ed25519Verifier vd(down.Fetcher(), false);
  EXPECT_EQ(VerifyAll(vd, {blocks[0]}),
            "unexpected error retrieving gateway signing keys from ZNA platform: status 500");
}

// The first key's text has its first ED25519 rewritten in mixed case, which fails the exact
// algorithm check. The second key, at period 2, has the right algorithm but an X25519 curve, which
// fails the key data check.
TEST(SigningTest, RefusesKeysOfOtherAlgorithms) {
  const auto k = t::MakeKey("kid", "one");
  std::string lower = k.JwkJSON();
  lower.replace(lower.find("ED25519"), 7, "Ed25519");
  FakePlatform p;
  p.keys["kid"] = {lower, R"({"kty":"OKP","crv":"X25519","x":"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo","alg":"ED25519"})"};
  Ed25519Verifier v(p.Fetcher(), false);
  auto block1 = t::LogWriter::Seal(OneFrame("x"), k, 1, 1);
  EXPECT_EQ(VerifyAll(v, {block1}), "invalid signing key: key references unknown signature algorithm 'Ed25519'");
  Ed25519Verifier v2(p.Fetcher(), false);
  EXPECT_EQ(VerifyAll(v2, {t::LogWriter::Seal(OneFrame("x"), k, 2, 1)}),
            "invalid signing key: could not use key data as an ed25519 public key");
}

TEST(SigningTest, HashChainOfVersionTwo) {
  const auto k = t::MakeKey("kid", "one");
  FakePlatform p;
  p.keys["kid"] = {k.JwkJSON()};
  // The writer seals version 2 blocks with counters from 1, chaining each block to the one before,
  // so the verifier accepts w.blocks() as they are.
  t::LogWriter w(2);
  for (int i = 0; i < 3; ++i) w.Add(OneFrame("chunk" + std::to_string(i)), k);
  {
    Ed25519Verifier v(p.Fetcher(), true);
    EXPECT_EQ(VerifyAll(v, w.blocks()), "ok");
  }
  // Block 2 replaced by a validly signed block with the right counter: block 3 notices.
  auto forged = OneFrame("forged");
  // The forged block carries the true hash of block 1 and counter 2, so it passes on its own.
  // Block 3 still holds the hash of the original block 2. In the message, "expected" shows the
  // hash carried in block 3 and "got" shows the hash computed from the forged block.
  forged.set_previous_block_sha512_256(t::Sha512_256(w.blocks()[0]));
  auto blocks = w.blocks();
  blocks[1] = t::LogWriter::Seal(forged, k, 1, 2);
  {
    Ed25519Verifier v(p.Fetcher(), true);
    const std::string msg = VerifyAll(v, blocks);
    EXPECT_TRUE(msg.starts_with("block 3 hash does not match expected hash: expected " +
                                HexEncode(t::Sha512_256(w.blocks()[1]))))
        << msg;
    EXPECT_TRUE(msg.ends_with(", got " + HexEncode(t::Sha512_256(blocks[1])) +
                              ". this log file may have been tampered with!"))
        << msg;
  }
  // Version 1 has no chain to break, but refuses a block that carries a hash.
  {
    // Block 1 carries no previous hash and passes. Block 2 comes next with counter 2 but carries a
    // hash, so it is refused.
    Ed25519Verifier v(p.Fetcher(), false);
    EXPECT_EQ(VerifyAll(v, {w.blocks()[0]}), "ok");
    EXPECT_EQ(VerifyAll(v, {w.blocks()[1]}),
              "block 2 contains data that is inconsistent with the log format version. this log file may have been "
              "tampered with!");
  }
}

TEST(SigningTest, InsecureVerifierOnlyParses) {
  const auto k = t::MakeKey("kid", "one");
  InsecureEd25519Verifier v;
  // Period 0 and counter 77 pass because only parsing and decoding happen.
  auto f = v.Verify(Context::Background(), t::LogWriter::Seal(OneFrame("x"), k, 0, 77));
  ASSERT_TRUE(f);
  EXPECT_EQ(VerifyAll(v, {"short"}), "unexpected error trying to parse block: blockseal.Parse: short data");
  // A length-delimited field claiming more bytes than there are.
  std::string block = *blockseal::Seal("kid", 1, 1, "\x0a\x7f", k.seed);
  EXPECT_TRUE(VerifyAll(v, {block}).starts_with("malformatted data frames: ")) << VerifyAll(v, {block});
}

}  // namespace
}  // namespace kx::gateway::gwd::signing
