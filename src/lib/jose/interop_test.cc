// Both directions against python3-jwcrypto (testdata/peer.py).
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"

namespace kx::jose {
namespace {

// Runs a Python peer using jwcrypto as a child process and exchanges JSON with it, so tokens and
// keys are checked in both directions.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell exits non-zero when the import fails, so the whole fixture is skipped instead of
    // failing on machines without the module.
    if (std::system(KX_SYSTEM_PYTHON " -c 'import jwcrypto' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-jwcrypto is not installed";
    }
  }
  // Sends {"cmd": cmd, "items": items} on stdin and parses stdout as JSON without exceptions. A
  // failed run returns null, whose size of 0 makes the callers' size assertions stop the test.
  static nlohmann::json Peer(const std::string& cmd, const nlohmann::json& items) {
    ProcessOptions opts;
    opts.argv = {KX_SYSTEM_PYTHON, JOSE_PEER};
    opts.in = Stdio::kPipe;
    opts.out = Stdio::kPipe;
    opts.err = Stdio::kPipe;
    auto r = RunProcess(Context::Background(), opts, nlohmann::json{{"cmd", cmd}, {"items", items}}.dump());
    // On failure, the peer's stderr (or the spawn error) goes into the message.
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
    return r ? nlohmann::json::parse(r->out, nullptr, false) : nlohmann::json();
  }
};

// One key-management case. crv stays empty for RSA, whose key size is fixed at 2048 where keys are
// made.
struct Case {
  std::string alg, kty, crv;
};
// Ten cases: RSA-OAEP-256 once, then each of the three ECDH-ES key-wrap sizes on each of P-256,
// P-384 and P-521.
const std::vector<Case> kCases = {
    {"RSA-OAEP-256", "RSA", ""},
    {"ECDH-ES+A128KW", "EC", "P-256"}, {"ECDH-ES+A192KW", "EC", "P-256"}, {"ECDH-ES+A256KW", "EC", "P-256"},
    {"ECDH-ES+A128KW", "EC", "P-384"}, {"ECDH-ES+A192KW", "EC", "P-384"}, {"ECDH-ES+A256KW", "EC", "P-384"},
    {"ECDH-ES+A128KW", "EC", "P-521"}, {"ECDH-ES+A192KW", "EC", "P-521"}, {"ECDH-ES+A256KW", "EC", "P-521"},
};

// Each case sends two items with the same private key, the compact and the flattened token. plains
// is pushed twice to match, so out[i] and plains[i] line up across all 20 entries.
TEST_F(PeerTest, TheyDecryptOurs) {
  nlohmann::json items = nlohmann::json::array();
  std::vector<std::string> plains;
  for (const auto& c : kCases) {
    auto key = Jwk::Generate(c.kty, c.kty == "RSA" ? "2048" : c.crv);
    ASSERT_TRUE(key);
    key->set_kid("k-" + c.alg);
    // The plaintext holds a UTF-8 "ä", so non-ASCII bytes must survive both sides. Encryption uses
    // only the public half, while the peer gets the private JSON.
    auto jwe = Encrypt("{\"name\":\"v\xc3\xa4lue " + c.alg + "\"}", *key->Public(), c.alg);
    ASSERT_TRUE(jwe) << jwe.error().Message();
    std::string plain = "{\"name\":\"v\xc3\xa4lue " + c.alg + "\"}";
    items.push_back({{"key", key->ToJSON(true)}, {"token", *jwe->Compact()}});
    items.push_back({{"key", key->ToJSON(true)}, {"token", jwe->Flattened()}});
    plains.push_back(plain);
    plains.push_back(plain);
  }
  auto out = Peer("decrypt", items);
  ASSERT_EQ(out.size(), plains.size());
  for (size_t i = 0; i < plains.size(); ++i) {
    SCOPED_TRACE(items[i]["token"].get<std::string>().substr(0, 40));
    // When an entry has no "plain", the whole entry is dumped as the fallback, so a peer-side
    // error shows in the failure instead of an empty string.
    EXPECT_EQ(out[i].value("plain", out[i].dump()), plains[i]);
  }
}

// The peer makes a key per case and encrypts; each reply holds the private key JSON as a string
// plus the compact and flattened tokens.
TEST_F(PeerTest, WeDecryptTheirs) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& c : kCases) {
    items.push_back({{"kty", c.kty}, {"crv", c.crv}, {"alg", c.alg}, {"kid", "theirs"}, {"plain", "from " + c.alg}});
  }
  auto out = Peer("encrypt", items);
  ASSERT_EQ(out.size(), kCases.size());
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(kCases[i].alg + " " + kCases[i].crv);
    auto key = Jwk::Parse(out[i]["key"].get<std::string>());
    ASSERT_TRUE(key) << key.error().Message();
    for (const char* form : {"compact", "flattened"}) {
      auto jwe = Parse(out[i][form].get<std::string>());
      ASSERT_TRUE(jwe) << form << ": " << jwe.error().Message();
      // The kid set on the peer's side has to come through the header we parse.
      EXPECT_EQ(jwe->kid(), "theirs");
      auto plain = Decrypt(*jwe, *key);
      ASSERT_TRUE(plain) << form << ": " << plain.error().Message();
      EXPECT_EQ(*plain, "from " + kCases[i].alg);
    }
  }
}

// Every content encryption with every RSA key management and one key wrap,
// each in the forms a server may send.
struct TheirCase {
  // forms names which serializations the peer returns for this case, and each name is also the
  // reply member read back.
  std::string alg, kty, crv, enc;
  std::vector<std::string> forms;
};
const std::vector<std::string> kEncs = {"A128GCM",       "A192GCM",       "A256GCM",
                                        "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"};
// Four key-management variants for each of the six content encryptions, giving 24 cases. Each EC
// case tries only two of the four forms.
std::vector<TheirCase> TheirCases() {
  std::vector<TheirCase> cases;
  for (const auto& enc : kEncs) {
    cases.push_back({"RSA-OAEP-256", "RSA", "", enc, {"compact", "flattened", "general", "unprotected"}});
    cases.push_back({"RSA-OAEP", "RSA", "", enc, {"compact", "flattened", "general", "unprotected"}});
    cases.push_back({"ECDH-ES+A128KW", "EC", "P-256", enc, {"compact", "general"}});
    cases.push_back({"ECDH-ES+A256KW", "EC", "P-521", enc, {"flattened", "unprotected"}});
  }
  return cases;
}

// Besides decrypting, each form must report the peer's alg and enc, and must still decrypt after
// being written out again as our own flattened form.
TEST_F(PeerTest, WeDecryptEveryContentEncryptionAndFormOfTheirs) {
  auto cases = TheirCases();
  nlohmann::json items = nlohmann::json::array();
  for (const auto& c : cases) {
    items.push_back({{"kty", c.kty}, {"crv", c.crv}, {"alg", c.alg}, {"enc", c.enc}, {"kid", "theirs"},
                     {"plain", "from " + c.alg + " " + c.enc}, {"forms", c.forms}});
  }
  auto out = Peer("encrypt", items);
  ASSERT_EQ(out.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto key = Jwk::Parse(out[i]["key"].get<std::string>());
    ASSERT_TRUE(key) << key.error().Message();
    for (const auto& form : c.forms) {
      SCOPED_TRACE(c.alg + " " + c.enc + " " + form);
      auto jwe = Parse(out[i][form].get<std::string>());
      ASSERT_TRUE(jwe) << jwe.error().Message();
      EXPECT_EQ(jwe->alg(), c.alg);
      EXPECT_EQ(jwe->enc(), c.enc);
      EXPECT_EQ(jwe->kid(), "theirs");
      auto plain = Decrypt(*jwe, *key);
      ASSERT_TRUE(plain) << plain.error().Message();
      EXPECT_EQ(*plain, "from " + c.alg + " " + c.enc);
      // Our flattened copy of it reads back the same, protected header or not.
      auto again = ParseFlattened(jwe->Flattened());
      ASSERT_TRUE(again) << again.error().Message();
      // A failed second decryption yields "", which can't equal a plaintext that is never empty
      // here.
      EXPECT_EQ(Decrypt(*again, *key).value_or(""), *plain);
    }
  }
}

// The 16-byte plaintext fills one AES block exactly, so PKCS#7 padding adds a whole second block
// and the ciphertext is 32 bytes. Byte 31 therefore sits in the padding block, and byte 15 is the
// last IV byte.
TEST_F(PeerTest, TheirChangedCbcTokensFailTheirTag) {
  nlohmann::json items = nlohmann::json::array();
  for (const char* enc : {"A128CBC-HS256", "A256CBC-HS512"}) {
    items.push_back({{"kty", "RSA"}, {"alg", "RSA-OAEP"}, {"enc", enc}, {"plain", "sixteen bytes!!!"},
                     {"forms", {"flattened"}}});
  }
  auto out = Peer("encrypt", items);
  ASSERT_EQ(out.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto key = Jwk::Parse(out[i]["key"].get<std::string>());
    ASSERT_TRUE(key);
    auto flat = nlohmann::json::parse(out[i]["flattened"].get<std::string>());
    // Every bit the tag covers: the header, the IV, each ciphertext block
    // (the last one holds the padding) and the tag itself.
    struct Change {
      std::string member;
      size_t byte;
    };
    for (const Change& ch : std::vector<Change>{{"protected", 0}, {"iv", 0}, {"iv", 15}, {"ciphertext", 0},
                                                {"ciphertext", 31}, {"tag", 0}, {"encrypted_key", 5}}) {
      SCOPED_TRACE(items[i]["enc"].get<std::string>() + " " + ch.member + " " + std::to_string(ch.byte));
      auto changed = flat;
      if (ch.member == "protected") {
        // Adding member "x" changes the protected header's bytes and thus the AAD, while the token
        // still parses.
        auto h = nlohmann::json::parse(*Base64RawURLDecode(flat["protected"].get<std::string>()));
        h["x"] = 1;
        changed["protected"] = Base64RawURLEncode(h.dump());
      } else {
        std::string bytes = *Base64RawURLDecode(flat[ch.member].get<std::string>());
        // Guards the index before flipping the low bit of that byte.
        ASSERT_LT(ch.byte, bytes.size());
        bytes[ch.byte] ^= 1;
        changed[ch.member] = Base64RawURLEncode(bytes);
      }
      auto jwe = ParseFlattened(changed.dump());
      ASSERT_TRUE(jwe) << jwe.error().Message();
      auto plain = Decrypt(*jwe, *key);
      ASSERT_FALSE(plain);
      EXPECT_TRUE(plain.error().Is(kErrDecrypt)) << plain.error().Message();
    }
  }
}

// The peer can still produce RSA1_5 and "dir" tokens. Parsing alone must refuse them with
// kErrUnsupported and these exact messages, indexed like items.
TEST_F(PeerTest, TheirTokensWithRefusedAlgorithmsStayRefused) {
  nlohmann::json items = nlohmann::json::array({
      {{"kty", "RSA"}, {"alg", "RSA1_5"}, {"enc", "A128CBC-HS256"}, {"plain", "x"}},
      {{"kty", "oct"}, {"size", 256}, {"alg", "dir"}, {"enc", "A256GCM"}, {"plain", "x"}},
  });
  std::vector<std::string> messages = {
      "JWE alg \"RSA1_5\" is refused: RSA PKCS#1 v1.5 key transport is open to padding-oracle attacks",
      "JWE alg \"dir\" is not supported",
  };
  auto out = Peer("encrypt", items);
  ASSERT_EQ(out.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    for (const char* form : {"compact", "flattened"}) {
      SCOPED_TRACE(items[i]["alg"].get<std::string>() + " " + form);
      auto jwe = Parse(out[i][form].get<std::string>());
      ASSERT_FALSE(jwe);
      EXPECT_TRUE(jwe.error().Is(kErrUnsupported));
      EXPECT_EQ(jwe.error().Message(), messages[i]);
    }
  }
}

// Seven key kinds, each sent twice (private JSON, then public), so peer reply 2*i belongs to the
// private and 2*i+1 to the public export of ours[i].
TEST_F(PeerTest, KeysReadTheSameOnBothSides) {
  nlohmann::json items = nlohmann::json::array();
  std::vector<Jwk> ours;
  for (auto [kty, param] : std::vector<std::pair<std::string, std::string>>{
           {"RSA", "2048"}, {"EC", "P-256"}, {"EC", "P-384"}, {"EC", "P-521"}, {"OKP", "Ed25519"}, {"OKP", "X25519"},
           {"oct", "256"}}) {
    auto k = Jwk::Generate(kty, param);
    ASSERT_TRUE(k);
    k->set_kid("kid-" + kty);
    items.push_back(k->ToJSON(true));
    items.push_back(k->ToJSON(kty == "oct"));  // a secret key has no public form
    ours.push_back(*k);
  }
  auto out = Peer("keys", items);
  ASSERT_EQ(out.size(), items.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(ours[i].ToJSON());
    // Their export of our private key is our private JSON, member for member;
    // our key read back from their JSON writes it again unchanged.
    EXPECT_EQ(out[2 * i]["private"], nlohmann::json::parse(ours[i].ToJSON(true)));
    // The oct key's second item was private too, so no public comparison is made for it.
    if (ours[i].kty() != KeyType::kOct) {
      EXPECT_EQ(out[2 * i + 1]["public"], nlohmann::json::parse(ours[i].ToJSON(false)));
    }
    // Reading the peer's private JSON and writing it again must give the same members.
    auto back = Jwk::Parse(out[2 * i]["private"].dump());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(nlohmann::json::parse(back->ToJSON(true)), out[2 * i]["private"]);
  }
}

}  // namespace
}  // namespace kx::jose
