/*
 * Tests key choice and vault encryption. A table of key lists checks which kid getPreferredKey
 * returns, or that it fails when no key has a known alg. The encryptor test checks that the JWE
 * header carries the chosen key's alg, that the private key decrypts the result, and that an
 * encryptor with no keys fails with the no-key error.
 */
#include "client/lmx/vault_encrypt.h"

#include "lib/jose/jwe.h"

#include <gtest/gtest.h>

namespace kx::client::lmx {
namespace {

// Generates a fresh key pair, sets its kid and alg, and returns only the public half.
jose::Jwk Key(std::string_view kty, std::string_view param, std::string kid, std::string alg) {
  auto k = jose::Jwk::Generate(kty, param);
  EXPECT_TRUE(k);
  k->set_kid(std::move(kid));
  k->set_alg(std::move(alg));
  return *k->Public();
}

TEST(PreferredKey, FirstOfTheLowestPriorityWins) {
  jose::Jwk rsa1 = Key("RSA", "2048", "rsa1", "RSA-OAEP-256");
  jose::Jwk rsa2 = Key("RSA", "2048", "rsa2", "RSA-OAEP-256");
  jose::Jwk ec128 = Key("EC", "P-256", "ec128", "ECDH-ES+A128KW");
  jose::Jwk ec256a = Key("EC", "P-384", "ec256a", "ECDH-ES+A256KW");
  jose::Jwk ec256b = Key("EC", "P-521", "ec256b", "ECDH-ES+A256KW");
  // An empty alg has priority 0, so this key is never chosen; used alone it yields the error.
  jose::Jwk bare = Key("EC", "P-256", "bare", "");
  struct Case {
    std::vector<jose::Jwk> keys;
    std::string kid;  // empty: the error
  };
  std::vector<Case> cases = {
      {{rsa1, rsa2}, "rsa1"},
      {{rsa1, ec128, rsa2}, "ec128"},
      {{ec128, ec256a, ec256b, bare}, "ec256a"},
      {{bare, rsa2}, "rsa2"},
      {{bare}, ""},
  };
  for (const auto& c : cases) {
    auto k = getPreferredKey(c.keys);
    if (c.kid.empty()) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().Message(), "can't find the preferred key from the JWKS");
      continue;
    }
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kid(), c.kid);
  }
}

TEST(JWKEncryptor, UsesTheChosenKeysAlgorithm) {
  auto priv = jose::Jwk::Generate("EC", "P-384");
  priv->set_alg("ECDH-ES+A192KW");
  // RSA-OAEP-256 has priority 4 and ECDH-ES+A192KW has priority 2, so the EC key is chosen even
  // though it comes second.
  JWKEncryptor enc{{Key("RSA", "2048", "r", "RSA-OAEP-256"), *priv->Public()}};
  auto jwe = enc.Encrypt("data", "A256GCM");
  ASSERT_TRUE(jwe) << jwe.error().Message();
  auto parsed = jose::Parse(*jwe);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->alg(), "ECDH-ES+A192KW");
  EXPECT_EQ(*jose::Decrypt(*parsed, *priv), "data");
  EXPECT_EQ(JWKEncryptor{}.Encrypt("data", "A256GCM").error().Message(), "can't find the public key from the JWKS");
}

}  // namespace
}  // namespace kx::client::lmx
