// Both directions against python3-jwcrypto (testdata/peer.py).
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"

namespace kx::jose {
namespace {

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system(KX_SYSTEM_PYTHON " -c 'import jwcrypto' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-jwcrypto is not installed";
    }
  }
  static nlohmann::json Peer(const std::string& cmd, const nlohmann::json& items) {
    ProcessOptions opts;
    opts.argv = {KX_SYSTEM_PYTHON, JOSE_PEER};
    opts.in = Stdio::kPipe;
    opts.out = Stdio::kPipe;
    opts.err = Stdio::kPipe;
    auto r = RunProcess(Context::Background(), opts, nlohmann::json{{"cmd", cmd}, {"items", items}}.dump());
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
    return r ? nlohmann::json::parse(r->out, nullptr, false) : nlohmann::json();
  }
};

struct Case {
  std::string alg, kty, crv;
};
const std::vector<Case> kCases = {
    {"RSA-OAEP-256", "RSA", ""},
    {"ECDH-ES+A128KW", "EC", "P-256"}, {"ECDH-ES+A192KW", "EC", "P-256"}, {"ECDH-ES+A256KW", "EC", "P-256"},
    {"ECDH-ES+A128KW", "EC", "P-384"}, {"ECDH-ES+A192KW", "EC", "P-384"}, {"ECDH-ES+A256KW", "EC", "P-384"},
    {"ECDH-ES+A128KW", "EC", "P-521"}, {"ECDH-ES+A192KW", "EC", "P-521"}, {"ECDH-ES+A256KW", "EC", "P-521"},
};

TEST_F(PeerTest, TheyDecryptOurs) {
  nlohmann::json items = nlohmann::json::array();
  std::vector<std::string> plains;
  for (const auto& c : kCases) {
    auto key = Jwk::Generate(c.kty, c.kty == "RSA" ? "2048" : c.crv);
    ASSERT_TRUE(key);
    key->set_kid("k-" + c.alg);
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
    EXPECT_EQ(out[i].value("plain", out[i].dump()), plains[i]);
  }
}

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
      EXPECT_EQ(jwe->kid(), "theirs");
      auto plain = Decrypt(*jwe, *key);
      ASSERT_TRUE(plain) << form << ": " << plain.error().Message();
      EXPECT_EQ(*plain, "from " + kCases[i].alg);
    }
  }
}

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
    if (ours[i].kty() != KeyType::kOct) {
      EXPECT_EQ(out[2 * i + 1]["public"], nlohmann::json::parse(ours[i].ToJSON(false)));
    }
    auto back = Jwk::Parse(out[2 * i]["private"].dump());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(nlohmann::json::parse(back->ToJSON(true)), out[2 * i]["private"]);
  }
}

}  // namespace
}  // namespace kx::jose
