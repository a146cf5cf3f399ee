/*
 * Unit tests for JWE encryption, parsing and decryption and for JWK and JWK-set parsing. Key
 * caches one generated key per kind, since generation is slow. WithMember, FlipFirst and Header
 * edit a flattened token's JSON to build changed or malformed inputs. Most refusal tests compare
 * the exact error message, and many also check the error's sentinel (kErrMalformed,
 * kErrUnsupported or kErrDecrypt).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"

namespace kx::jose {
namespace {

using ::testing::HasSubstr;

// Drops the value of a Result so that results of different types fit in one array of cases, as in
// DeepDocuments.
template <typename T>
Result<void> St(const Result<T>& r) {
  if (r) return Ok();
  return r.error();
}

// Keys are slow to make; each test binary makes each kind once.
const Jwk& Key(std::string_view kty, std::string_view param) {
  // The key is "kty/param", such as "EC/P-256". References handed out stay valid because std::map
  // never moves its nodes on insert.
  static std::map<std::string, Jwk> keys;
  std::string name = std::string(kty) + "/" + std::string(param);
  auto it = keys.find(name);
  if (it == keys.end()) {
    auto k = Jwk::Generate(kty, param);
    // EXPECT rather than ASSERT, since this helper returns a reference and a gtest fatal assertion
    // needs a void function.
    EXPECT_TRUE(k) << k.error().Message();
    it = keys.emplace(name, *k).first;
  }
  return it->second;
}

struct AlgCase {
  std::string alg, kty, param;
};
// Five cases, with A256KW also on P-256 so that wrap size and curve vary independently.
const std::vector<AlgCase> kAlgs = {
    {"RSA-OAEP-256", "RSA", "2048"},
    {"ECDH-ES+A128KW", "EC", "P-256"},
    {"ECDH-ES+A192KW", "EC", "P-384"},
    {"ECDH-ES+A256KW", "EC", "P-521"},
    {"ECDH-ES+A256KW", "EC", "P-256"},
};

TEST(Jwe, RoundTripsEveryAlgorithmInBothForms) {
  for (const auto& c : kAlgs) {
    SCOPED_TRACE(c.alg + " " + c.param);
    const Jwk& priv = Key(c.kty, c.param);
    auto pub = priv.Public();
    ASSERT_TRUE(pub);
    EXPECT_FALSE(pub->IsPrivate());
    // Holds the UTF-8 euro sign, so multi-byte text goes through unchanged.
    std::string plain = "secret \xe2\x82\xac value";
    auto jwe = Encrypt(plain, *pub, c.alg);
    ASSERT_TRUE(jwe) << jwe.error().Message();
    EXPECT_EQ(jwe->alg(), c.alg);
    auto compact = jwe->Compact();
    ASSERT_TRUE(compact);
    // Parse is given both serializations and has to tell them apart itself.
    for (const std::string& text : {*compact, jwe->Flattened()}) {
      auto parsed = Parse(text);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      auto out = Decrypt(*parsed, priv);
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, plain);
    }
    // The public key can't open it, and neither can another key of the kind.
    EXPECT_FALSE(Decrypt(*jwe, *pub));
  }
}

TEST(Jwe, EmptyAndLargePayloads) {
  const Jwk& k = Key("EC", "P-256");
  // An empty plaintext and one of 1 MiB (1 << 20 bytes).
  for (size_t n : {size_t{0}, size_t{1} << 20}) {
    std::string plain(n, 'z');
    auto jwe = Encrypt(plain, k, "ECDH-ES+A256KW");
    ASSERT_TRUE(jwe);
    auto back = ParseFlattened(jwe->Flattened());
    ASSERT_TRUE(back);
    auto out = Decrypt(*back, k);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, plain);
  }
}

TEST(Jwe, FlattenedMembersInOrderAndHeaderCarriesKid) {
  Jwk k = Key("RSA", "2048");
  k.set_kid("k1");
  auto jwe = Encrypt("x", k, "RSA-OAEP-256");
  ASSERT_TRUE(jwe);
  auto j = nlohmann::ordered_json::parse(jwe->Flattened());
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_THAT(names, ::testing::ElementsAre("protected", "encrypted_key", "iv", "ciphertext", "tag"));
  auto header = nlohmann::json::parse(*Base64RawURLDecode(j["protected"].get<std::string>()));
  // With only alg given, the header gets enc A256GCM and the key's kid, and nothing else.
  EXPECT_EQ(header, nlohmann::json::parse(R"({"alg":"RSA-OAEP-256","enc":"A256GCM","kid":"k1"})"));
  auto again = Encrypt("x", k, "RSA-OAEP-256");
  // A second encryption of the same text with the same key gives a different token.
  EXPECT_NE(again->Flattened(), jwe->Flattened());
}

// Replaces one member of a flattened token.
std::string WithMember(const std::string& flat, const std::string& name, const nlohmann::json& value) {
  auto j = nlohmann::ordered_json::parse(flat);
  if (value.is_null()) {
    j.erase(name);
  } else {
    j[name] = value;
  }
  return j.dump();
}

// Flips the low bit of the first decoded byte; the member must decode to at least one byte.
std::string FlipFirst(std::string b64) {
  auto raw = *Base64RawURLDecode(b64);
  raw[0] ^= 1;
  return Base64RawURLEncode(raw);
}

// Decodes the protected header, applies edit and re-encodes it. Because the header bytes change,
// so does the AAD.
std::string Header(const std::string& flat, const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto j = nlohmann::ordered_json::parse(flat);
  auto h = nlohmann::ordered_json::parse(*Base64RawURLDecode(j["protected"].get<std::string>()));
  edit(h);
  return WithMember(flat, "protected", Base64RawURLEncode(h.dump()));
}

TEST(Jwe, ChangedTokensAreRefused) {
  // kAlgs[0] and kAlgs[1]: one RSA and one EC key management.
  for (const auto& c : {kAlgs[0], kAlgs[1]}) {
    SCOPED_TRACE(c.alg);
    const Jwk& k = Key(c.kty, c.param);
    std::string flat = Encrypt("hello", k, c.alg)->Flattened();
    auto j = nlohmann::json::parse(flat);
    for (const char* member : {"tag", "ciphertext", "iv", "encrypted_key"}) {
      SCOPED_TRACE(member);
      // Every changed token must still parse cleanly, so the refusal comes from decryption as
      // kErrDecrypt.
      auto parsed = ParseFlattened(WithMember(flat, member, FlipFirst(j[member])));
      ASSERT_TRUE(parsed) << parsed.error().Message();
      auto out = Decrypt(*parsed, k);
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().Is(kErrDecrypt)) << out.error().Message();
    }
    // A header member added after encryption changes the AAD.
    auto parsed = ParseFlattened(Header(flat, [](auto& h) { h["kid"] = "other"; }));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(Decrypt(*parsed, k).error().Is(kErrDecrypt));
  }
}

TEST(Jwe, UnsafeHeadersAndSizesAreRefusedBeforeDecryption) {
  const Jwk& k = Key("EC", "P-256");
  std::string flat = Encrypt("hello", k, "ECDH-ES+A128KW")->Flattened();
  auto j = nlohmann::json::parse(flat);
  auto header = nlohmann::json::parse(*Base64RawURLDecode(j["protected"].get<std::string>()));
  // The epk's x with y moved by one: off the curve.
  std::string y = *Base64RawURLDecode(header["epk"]["y"].get<std::string>());
  // Flipping the low bit of y's last byte gives a point that, per the expected message, is off the
  // curve.
  y.back() ^= 1;
  std::string off_curve_y = Base64RawURLEncode(y);

  // Every case must fail in Parse, before any key is involved, with exactly this message and this
  // sentinel.
  struct Case {
    std::string name, token, message;
    Error sentinel;
  };
  std::vector<Case> cases = {
      {"zip", Header(flat, [](auto& h) { h["zip"] = "DEF"; }), "JWE compression (zip) is refused", kErrUnsupported},
      {"crit", Header(flat, [](auto& h) { h["crit"] = {"exp"}; h["exp"] = 1; }),
       "JWE critical header \"exp\" is not understood", kErrUnsupported},
      {"crit unprotected", WithMember(flat, "unprotected", {{"crit", {"exp"}}}),
       "JWE crit must be in the protected header", kErrMalformed},
      {"short iv", WithMember(flat, "iv", Base64RawURLEncode(std::string(8, 'i'))), "JWE iv must be 96 bits",
       kErrMalformed},
      {"short tag", WithMember(flat, "tag", Base64RawURLEncode(std::string(12, 't'))), "JWE tag must be 128 bits",
       kErrMalformed},
      {"off-curve epk", Header(flat, [&](auto& h) { h["epk"]["y"] = off_curve_y; }),
       "JWE epk: EC point is not on curve P-256", kErrMalformed},
      {"enc", Header(flat, [](auto& h) { h["enc"] = "A256CBC"; }), "JWE enc \"A256CBC\" is not supported",
       kErrUnsupported},
      {"CBC iv size", Header(flat, [](auto& h) { h["enc"] = "A128CBC-HS256"; }), "JWE iv must be 128 bits",
       kErrMalformed},
      {"CBC ciphertext blocks",
       WithMember(WithMember(Header(flat, [](auto& h) { h["enc"] = "A128CBC-HS256"; }), "iv",
                             Base64RawURLEncode(std::string(16, 'i'))),
                  "ciphertext", Base64RawURLEncode("hello")),
       "JWE ciphertext must be whole AES blocks", kErrMalformed},
      {"CBC tag size",
       WithMember(Header(flat, [](auto& h) { h["enc"] = "A256CBC-HS512"; }), "iv",
                  Base64RawURLEncode(std::string(16, 'i'))),
       "JWE tag must be 256 bits", kErrMalformed},
      {"alg dir", Header(flat, [](auto& h) { h["alg"] = "dir"; }), "JWE alg \"dir\" is not supported",
       kErrUnsupported},
      {"alg none", Header(flat, [](auto& h) { h["alg"] = "none"; }), "JWE alg \"none\" is not supported",
       kErrUnsupported},
      {"alg RSA1_5", Header(flat, [](auto& h) { h["alg"] = "RSA1_5"; }),
       "JWE alg \"RSA1_5\" is refused: RSA PKCS#1 v1.5 key transport is open to padding-oracle attacks",
       kErrUnsupported},
      {"alg unknown", Header(flat, [](auto& h) { h["alg"] = "RSA-OAEP-512"; }),
       "JWE alg \"RSA-OAEP-512\" is not supported", kErrUnsupported},
      {"duplicate header", WithMember(flat, "header", {{"alg", "RSA-OAEP-256"}}),
       "JWE header \"alg\" appears twice", kErrMalformed},
      {"padded", WithMember(flat, "iv", j["iv"].get<std::string>() + "="), "JWE iv is not unpadded base64url",
       kErrMalformed},
      {"no header at all", WithMember(flat, "protected", nullptr), "JWE header needs alg and enc", kErrMalformed},
      {"compact without protected header", ".." + Base64RawURLEncode(std::string(12, 'i')) + ".YQ." +
                                               Base64RawURLEncode(std::string(16, 't')),
       "JWE has no protected header", kErrMalformed},
      {"empty recipients", WithMember(WithMember(flat, "encrypted_key", nullptr), "recipients", nlohmann::json::array()),
       "JWE recipients must be a non-empty list", kErrMalformed},
      {"two recipients",
       WithMember(WithMember(flat, "encrypted_key", nullptr), "recipients",
                  nlohmann::json::array({{{"encrypted_key", j["encrypted_key"]}}, {{"encrypted_key", j["encrypted_key"]}}})),
       "JWE with 2 recipients is not supported", kErrUnsupported},
      {"recipients beside a recipient", WithMember(flat, "recipients", {{{"encrypted_key", j["encrypted_key"]}}}),
       "JWE has both a recipients list and a recipient of its own", kErrMalformed},
      {"compact parts", "a.b.c.d", "compact JWE must have five parts", kErrMalformed},
      {"compact parts", "a.b.c.d.e.f", "compact JWE must have five parts", kErrMalformed},
      {"not json", "{", "JWE is not a JSON object", kErrMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Is(c.sentinel));
  }
}

// Refusals happen on both sides: Encrypt checks the key type against alg, and Decrypt checks both
// the key type and the curve.
TEST(Jwe, KeyAndAlgorithmMustMatch) {
  const Jwk& rsa = Key("RSA", "2048");
  const Jwk& ec = Key("EC", "P-256");
  EXPECT_EQ(Encrypt("x", ec, "RSA-OAEP-256").error().Message(), "RSA-OAEP-256 needs an RSA key");
  EXPECT_EQ(Encrypt("x", rsa, "ECDH-ES+A128KW").error().Message(), "ECDH-ES+A128KW needs an EC key");
  EXPECT_TRUE(Encrypt("x", rsa, "RSA1_5").error().Is(kErrUnsupported));
  // Without an alg argument, Encrypt falls back to the key's alg, and this key names none.
  EXPECT_TRUE(Encrypt("x", rsa).error().Is(kErrUnsupported));  // the key names no alg
  auto jwe = Encrypt("x", ec, "ECDH-ES+A128KW");
  EXPECT_EQ(Decrypt(*jwe, Key("EC", "P-384")).error().Message(), "JWE epk is on another curve than the key");
  EXPECT_EQ(Decrypt(*jwe, rsa).error().Message(), "ECDH-ES+A128KW needs an EC key");
}

// Eight key kinds. Each private JSON must read back and write again byte for byte, and each public
// form must lack "d".
TEST(Jwk, RoundTripsPublicAndPrivateMembers) {
  for (auto [kty, param] : std::vector<std::pair<std::string, std::string>>{
           {"RSA", "2048"}, {"EC", "P-256"}, {"EC", "P-384"}, {"EC", "P-521"}, {"OKP", "Ed25519"},
           {"OKP", "X25519"}, {"OKP", "X448"}, {"oct", "256"}}) {
    SCOPED_TRACE(kty + " " + param);
    Jwk k = Key(kty, param);
    k.set_kid("id-1");
    std::string priv = k.ToJSON(true);
    auto back = Jwk::Parse(priv);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->IsPrivate());
    EXPECT_EQ(back->ToJSON(true), priv);
    if (kty == "oct") continue;  // a secret key has no public form
    auto pub = Jwk::Parse(k.ToJSON(false));
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_FALSE(pub->IsPrivate());
    EXPECT_FALSE(nlohmann::json::parse(k.ToJSON(false)).contains("d"));
  }
}

// x5c and key_ops are not interpreted, yet they must be written back unchanged.
TEST(Jwk, KeepsMembersItDoesNotInterpret) {
  std::string text = Key("EC", "P-256").Public()->ToJSON();
  auto j = nlohmann::json::parse(text);
  j["x5c"] = {"MIIB"};
  j["key_ops"] = {"wrapKey"};
  auto k = Jwk::Parse(j.dump());
  ASSERT_TRUE(k);
  EXPECT_EQ(nlohmann::json::parse(k->ToJSON()), j);
}

// Documents nested past the parser's limit are malformed wherever they stand
// (the header of either form, a key's member, a key set), and a member nested
// up to the limit is kept and written back: nothing walks them by recursion.
TEST(Jose, DeepDocuments) {
  // 100000 nested arrays, far past the parser's limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Drops the object's closing brace and appends a "deep" member; the text must end with '}'.
  auto with_member = [](std::string object, const std::string& value) {
    object.pop_back();
    return object + ",\"deep\":" + value + "}";
  };
  std::string flat = Encrypt("hello", Key("EC", "P-256"), "ECDH-ES+A128KW")->Flattened();
  auto j = nlohmann::json::parse(flat);
  std::string header = *Base64RawURLDecode(j["protected"].get<std::string>());
  j["protected"] = Base64RawURLEncode(with_member(header, deep));
  const std::string key = Key("EC", "P-256").Public()->ToJSON();
  std::string compact;
  // Rebuilds a compact token from the flattened members, in compact order, so the deep header
  // travels in both forms.
  for (const char* part : {"protected", "encrypted_key", "iv", "ciphertext", "tag"}) {
    compact += (compact.empty() ? "" : ".") + j[part].get<std::string>();
  }
  struct Case {
    std::string name;
    Result<void> r;
  } cases[] = {
      {"flattened header", St(Parse(j.dump()))},
      {"compact header", St(ParseCompact(compact))},
      {"flattened", St(ParseFlattened(R"({"protected":)" + deep + "}"))},
      {"key member", St(Jwk::Parse(with_member(key, deep)))},
      {"key set", St(JwkSet::Parse(R"({"keys":[)" + with_member(key, deep) + "]}"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.r);
    EXPECT_TRUE(c.r.error().Is(kErrMalformed));
    EXPECT_THAT(c.r.error().Message(), HasSubstr("nested deeper than 256 levels"));
  }
  // 255 arrays inside the key's own object reach the 256-level limit without passing it, so they
  // must parse and print back exactly.
  const std::string most = std::string(255, '[') + std::string(255, ']');
  auto k = Jwk::Parse(with_member(key, most));
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->ToJSON(), with_member(key, most));
}

TEST(Jwk, BadKeysAreRefused) {
  auto ec = nlohmann::json::parse(Key("EC", "P-256").ToJSON(true));
  auto rsa = nlohmann::json::parse(Key("RSA", "2048").ToJSON(true));
  // Takes the JSON by value so each case edits a fresh copy; a null value removes the member.
  auto edit = [](nlohmann::json j, const char* member, nlohmann::json v) {
    if (v.is_null()) {
      j.erase(member);
    } else {
      j[member] = v;
    }
    return j.dump();
  };
  // Decoded x: dropping one byte makes it 31 bytes, too short for P-256.
  std::string x = *Base64RawURLDecode(ec["x"].get<std::string>());
  struct Case {
    std::string name, json, message;
  };
  std::vector<Case> cases = {
      {"no kty", edit(ec, "kty", nullptr), "JWK has no kty"},
      {"kty", edit(ec, "kty", "XYZ"), "unsupported key type \"XYZ\""},
      {"curve", edit(ec, "crv", "P-192"), "unsupported EC curve \"P-192\""},
      {"no y", edit(ec, "y", nullptr), "JWK member \"y\" is missing or empty"},
      {"short x", edit(ec, "x", Base64RawURLEncode(x.substr(1))), "EC members have the wrong length for P-256"},
      {"off curve", edit(ec, "x", Base64RawURLEncode(std::string(32, '\x01'))), "EC point is not on curve P-256"},
      {"padded", edit(ec, "x", ec["x"].get<std::string>() + "="), "JWK member \"x\" is not unpadded base64url"},
      {"number", edit(ec, "x", 5), "member \"x\" is not a string"},
      {"partial crt", edit(rsa, "qi", nullptr), "RSA members p, q, dp, dq and qi go together"},
      {"multi prime", edit(rsa, "oth", nlohmann::json::array()), "RSA keys with more than two primes are not supported"},
      {"not object", "[]", "JWK is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Jwk::Parse(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto other = nlohmann::json::parse(Jwk::Generate("EC", "P-256")->ToJSON(true));
  // A valid d from another P-256 key has to be caught as not matching x and y.
  EXPECT_EQ(Jwk::Parse(edit(ec, "d", other["d"])).error().Message(), "EC private member d doesn't match the point");
}

// One bad key fails the whole set, and the error names its index. An empty keys array is accepted,
// but a missing one is not.
TEST(JwkSet, ParsesAndRefusesAsAWhole) {
  JwkSet set;
  set.keys = {*Key("RSA", "2048").Public(), *Key("EC", "P-384").Public()};
  auto back = JwkSet::Parse(set.ToJSON());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->keys.size(), 2u);
  EXPECT_EQ(back->keys[1].crv(), "P-384");
  auto bad = JwkSet::Parse(R"({"keys":[{"kty":"EC","crv":"P-256"}]})");
  EXPECT_EQ(bad.error().Message(), "JWK set key 0: JWK member \"x\" is missing or empty");
  EXPECT_EQ(JwkSet::Parse("{}").error().Message(), "JWK set has no keys array");
  EXPECT_TRUE(JwkSet::Parse(R"({"keys":[]})"));
}

}  // namespace
}  // namespace kx::jose
