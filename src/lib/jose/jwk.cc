/*
 * Turns JWK JSON into OpenSSL keys and back, and provides the strict unpadded base64url and JSON
 * helpers the internal namespace shares. Jwk::Parse reads the common members and dispatches on kty
 * to ParseRSA, ParseEC or ParseOKP. Those decode members through Member and build keys either
 * through an OSSL_PARAM builder passed to FromData or from raw key bytes. Parse keeps every member
 * outside its known list as JSON text. ToJSON goes the other way, reading parameters back out of
 * the OpenSSL key and padding EC values to the curve width. FromKey and Generate make a Jwk
 * straight from an OpenSSL key, and JwkSet parses and prints a keys array one key at a time.
 */
#include "lib/jose/jwk.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "lib/jose/internal.h"

namespace kx::jose {

namespace internal {

Error Malformed(std::string_view what) { return kErrMalformed.Embed(std::string(what)); }
Error Unsupported(std::string_view what) { return kErrUnsupported.Embed(std::string(what)); }

// Decodes strictly: any character outside the URL-safe alphabet fails, '=' padding included, and
// so does a length of 4k+1 characters or nonzero leftover bits. For example, "QQ" gives 16 then
// 1040 with 12 bits, so one byte 65 ("A") with four zero bits left. "QR" fails because its
// leftover bit is 1. `what` names the field in the error.
Result<std::string> B64Decode(std::string_view s, std::string_view what) {
  // The shared decoder skips line breaks and ignores stray low bits; neither
  // is base64url as JOSE writes it.
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; i < kAlpha.size(); ++i) t[static_cast<unsigned char>(kAlpha[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  // Every 4 characters give 3 bytes; the +2 covers a 2- or 3-character tail.
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = kValue[static_cast<unsigned char>(c)];
    if (v < 0) return Malformed(fmt::format("{} is not unpadded base64url", what));
    // Only the low 24 bits are kept. At most 13 bits are ever pending (7 left over plus 6 new), so
    // no bit still needed is lost.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single trailing character carries only 6 bits, too few for a byte. The bits below the last
  // byte must be zero, so each byte string has exactly one accepted encoding.
  if (s.size() % 4 == 1 || (acc & ((1u << bits) - 1)) != 0) {
    return Malformed(fmt::format("{} is not unpadded base64url", what));
  }
  return out;
}

// Each 3 bytes become 4 characters, and a 1- or 2-byte tail becomes 2 or 3 characters. For
// example, the single byte 0x41 gives a 0*4+2 character output, "QQ".
std::string B64Encode(std::string_view data) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const size_t full = data.size() / 3, rest = data.size() % 3;
  std::string out(full * 4 + (rest ? rest + 1 : 0), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  char* o = out.data();
  for (size_t i = 0; i < full; ++i, in += 3, o += 4) {
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    o[0] = kAlpha[v >> 18];
    o[1] = kAlpha[(v >> 12) & 63];
    o[2] = kAlpha[(v >> 6) & 63];
    o[3] = kAlpha[v & 63];
  }
  if (rest > 0) {
    // The missing byte of a 1-byte tail is taken as zero, so the unused low bits of the last
    // character are zero, as B64Decode requires.
    uint32_t v = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    o[0] = kAlpha[v >> 18];
    o[1] = kAlpha[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlpha[(v >> 6) & 63];
  }
  return out;
}

// Too-deep JSON is reported as such; any other parse failure, or a value that isn't an object, is
// reported as not a JSON object.
Result<nlohmann::ordered_json> ParseObject(std::string_view text, std::string_view what) {
  auto j = ParseOrderedJSON(text);
  if (!j && j.error().Is(kErrJSONTooDeep)) return Malformed(fmt::format("{} is {}", what, kErrJSONTooDeep.Message()));
  if (!j || !j->is_object()) return Malformed(fmt::format("{} is not a JSON object", what));
  return std::move(*j);
}

// An absent member gives an empty string, the same as a present ""; Member uses obj.contains to
// tell the two apart.
Result<std::string> TextMember(const nlohmann::ordered_json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return Malformed(fmt::format("member {:?} is not a string", name));
  return it->get<std::string>();
}

}  // namespace internal

using namespace internal;  // NOLINT: this file's own helpers

namespace {

// Big enough for any key we hand out; bounds the work outside input can ask for.
constexpr int kMaxRSABits = 16384;

// Ties a JWK curve name to its OpenSSL group name and its coordinate width. The width is the exact
// length required of x, y and d on input and the padding width on output.
struct Curve {
  std::string_view jwk;   // "P-256"
  std::string_view ossl;  // "prime256v1"
  size_t size;            // bytes per coordinate
};
constexpr std::array<Curve, 3> kCurves{{
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
}};

// OKP curves by JWK name, OpenSSL key id and raw key length; size is the exact length required of
// both x and d.
struct OkpCurve {
  std::string_view jwk;
  int id;
  size_t size;
};
constexpr std::array<OkpCurve, 4> kOkpCurves{{
    {"Ed25519", EVP_PKEY_ED25519, 32},
    {"Ed448", EVP_PKEY_ED448, 57},
    {"X25519", EVP_PKEY_X25519, 32},
    {"X448", EVP_PKEY_X448, 56},
}};

// Linear lookup by JWK name; nullptr for an unknown name, which callers turn into Unsupported.
const Curve* CurveByJwk(std::string_view name) {
  for (const auto& c : kCurves) {
    if (c.jwk == name) return &c;
  }
  return nullptr;
}

const OkpCurve* OkpByJwk(std::string_view name) {
  for (const auto& c : kOkpCurves) {
    if (c.jwk == name) return &c;
  }
  return nullptr;
}

// Reads the bytes as an unsigned big-endian number.
Result<BnPtr> ToBn(std::string_view bytes) {
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!bn) return ossl::LastError("BN_bin2bn");
  return bn;
}

// Big-endian bytes of a BIGNUM parameter, left-padded to `width` when given.
Result<std::string> BnParam(EVP_PKEY* k, const char* name, size_t width = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return ossl::LastError(fmt::format("read key parameter {}", name));
  BnPtr bn(raw);
  // For example, a P-256 coordinate whose top byte is zero has 31 bytes and comes out left-padded
  // to 32. With width 0, the minimal length is used.
  size_t n = static_cast<size_t>(BN_num_bytes(bn.get()));
  if (width == 0) width = n;
  if (n > width) return Error(fmt::format("key parameter {} is too long", name));
  std::string out(width, '\0');
  BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width));
  return out;
}

// Only tells whether the key holds the parameter. The copy is cleared before freeing because it
// may be private material.
bool HasParam(EVP_PKEY* k, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return false;
  BN_clear_free(raw);
  return true;
}

// Builds a key pair when priv is set, else a public key. Any OpenSSL failure clears the error
// queue and becomes a Malformed error naming the key type, since the material came from outside.
Result<ossl::Key> FromData(const char* type, OSSL_PARAM_BLD* bld, bool priv) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pk = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pk, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return Malformed(fmt::format("invalid {} key material", type));
  }
  return ossl::Key(pk);
}

// Decodes member `name`; `required` absent members fail, others give "".
Result<std::string> Member(const nlohmann::ordered_json& obj, std::string_view name, bool required) {
  KX_ASSIGN_OR_RETURN(std::string text, TextMember(obj, name));
  if (text.empty()) {
    // A member that is present but empty always fails, even an optional one, so "d":"" is not read
    // as a public key.
    if (required || obj.contains(name)) return Malformed(fmt::format("JWK member {:?} is missing or empty", name));
    return std::string();
  }
  return B64Decode(text, fmt::format("JWK member {:?}", name));
}

// n and e are required; d and the five CRT members are optional. CRT members need d, and they come
// all together or not at all.
Result<ossl::Key> ParseRSA(const nlohmann::ordered_json& j) {
  if (j.contains("oth")) return Unsupported("RSA keys with more than two primes are not supported");
  KX_ASSIGN_OR_RETURN(std::string n, Member(j, "n", true));
  KX_ASSIGN_OR_RETURN(std::string e, Member(j, "e", true));
  KX_ASSIGN_OR_RETURN(std::string d, Member(j, "d", false));
  // The decoded byte length counts, leading zero bytes included, so the modulus may be at most
  // 2048 bytes.
  if (n.size() * 8 > kMaxRSABits) return Unsupported("RSA modulus is too large");
  static constexpr std::array<std::pair<const char*, const char*>, 5> kCrt{{
      {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
      {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
  }};
  std::array<std::string, 5> crt;
  int have = 0;
  for (size_t i = 0; i < kCrt.size(); ++i) {
    KX_ASSIGN_OR_RETURN(crt[i], Member(j, kCrt[i].first, false));
    if (!crt[i].empty()) ++have;
  }
  if (d.empty() && have > 0) return Malformed("RSA private members without d");
  if (have != 0 && have != 5) return Malformed("RSA members p, q, dp, dq and qi go together");

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // Holds every pushed BIGNUM until FromData has turned the builder into parameters.
  std::vector<BnPtr> keep;
  auto push = [&](const char* name, const std::string& v) -> Result<void> {
    KX_ASSIGN_OR_RETURN(BnPtr bn, ToBn(v));
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name, bn.get()) != 1) return ossl::LastError("OSSL_PARAM_BLD_push_BN");
    keep.push_back(std::move(bn));
    return Ok();
  };
  KX_TRY(push(OSSL_PKEY_PARAM_RSA_N, n));
  KX_TRY(push(OSSL_PKEY_PARAM_RSA_E, e));
  if (!d.empty()) KX_TRY(push(OSSL_PKEY_PARAM_RSA_D, d));
  for (size_t i = 0; have == 5 && i < kCrt.size(); ++i) KX_TRY(push(kCrt[i].second, crt[i]));
  // The key is built as a key pair exactly when d is present.
  return FromData("RSA", bld.get(), !d.empty());
}

// x and y must be exactly the curve width, for example 66 bytes each on P-521. The point goes to
// OpenSSL in uncompressed form: 0x04, then x, then y.
Result<ossl::Key> ParseEC(const nlohmann::ordered_json& j, const Curve& c) {
  KX_ASSIGN_OR_RETURN(std::string x, Member(j, "x", true));
  KX_ASSIGN_OR_RETURN(std::string y, Member(j, "y", true));
  KX_ASSIGN_OR_RETURN(std::string d, Member(j, "d", false));
  if (x.size() != c.size || y.size() != c.size || (!d.empty() && d.size() != c.size)) {
    return Malformed(fmt::format("EC members have the wrong length for {}", c.jwk));
  }
  std::string point = "\x04" + x + y;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // Declared outside the branch so the private BIGNUM lives until FromData has used the builder.
  BnPtr priv;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.ossl.data(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return ossl::LastError("OSSL_PARAM_BLD_push");
  }
  if (!d.empty()) {
    KX_ASSIGN_OR_RETURN(priv, ToBn(d));
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
      return ossl::LastError("OSSL_PARAM_BLD_push_BN");
    }
  }
  auto key = FromData("EC", bld.get(), !d.empty());
  // Any build failure here is reported as an off-curve point.
  if (!key) return Malformed(fmt::format("EC point is not on curve {}", c.jwk));
  // A full check: on the curve, not the point at infinity, in the right
  // subgroup; and a private scalar that belongs to the point.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    ERR_clear_error();
    return Malformed(fmt::format("EC point is not on curve {}", c.jwk));
  }
  if (!d.empty() && EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    ERR_clear_error();
    return Malformed("EC private member d doesn't match the point");
  }
  return key;
}

// When d is present, the key is built from d alone and its derived public key must equal x;
// otherwise it is built from x.
Result<ossl::Key> ParseOKP(const nlohmann::ordered_json& j, const OkpCurve& c) {
  KX_ASSIGN_OR_RETURN(std::string x, Member(j, "x", true));
  KX_ASSIGN_OR_RETURN(std::string d, Member(j, "d", false));
  if (x.size() != c.size || (!d.empty() && d.size() != c.size)) {
    return Malformed(fmt::format("OKP members have the wrong length for {}", c.jwk));
  }
  auto* raw = reinterpret_cast<const unsigned char*>(d.empty() ? x.data() : d.data());
  EVP_PKEY* pk = d.empty() ? EVP_PKEY_new_raw_public_key(c.id, nullptr, raw, c.size)
                           : EVP_PKEY_new_raw_private_key(c.id, nullptr, raw, c.size);
  if (!pk) {
    ERR_clear_error();
    return Malformed(fmt::format("invalid {} key material", c.jwk));
  }
  ossl::Key key(pk);
  if (!d.empty()) {
    std::string pub(c.size, '\0');
    size_t n = pub.size();
    if (EVP_PKEY_get_raw_public_key(pk, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || pub != x) {
      ERR_clear_error();
      return Malformed("OKP private member d doesn't match x");
    }
  }
  return key;
}

// Accepts either the OpenSSL group name or the JWK name and returns the JWK name. An unreadable
// parameter or a curve outside kCurves gives "", which FromKey refuses.
std::string CurveOf(EVP_PKEY* k) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return "";
  std::string_view n(name, len);
  for (const auto& c : kCurves) {
    if (c.ossl == n || c.jwk == n) return std::string(c.jwk);
  }
  return "";
}

}  // namespace

// The trailing return covers a value outside the enum.
std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kRSA: return "RSA";
    case KeyType::kEC: return "EC";
    case KeyType::kOKP: return "OKP";
    case KeyType::kOct: return "oct";
  }
  return "";
}

// Common members must be strings when present. crv is read before dispatch, but only EC and OKP
// use it. An empty or absent kty is Malformed; any other unknown kty is Unsupported.
Result<Jwk> Jwk::Parse(std::string_view json) {
  KX_ASSIGN_OR_RETURN(auto j, ParseObject(json, "JWK"));
  Jwk k;
  KX_ASSIGN_OR_RETURN(std::string kty, TextMember(j, "kty"));
  KX_ASSIGN_OR_RETURN(k.kid_, TextMember(j, "kid"));
  KX_ASSIGN_OR_RETURN(k.alg_, TextMember(j, "alg"));
  KX_ASSIGN_OR_RETURN(k.use_, TextMember(j, "use"));
  KX_ASSIGN_OR_RETURN(std::string crv, TextMember(j, "crv"));
  if (kty == "RSA") {
    k.kty_ = KeyType::kRSA;
    KX_ASSIGN_OR_RETURN(k.key_, ParseRSA(j));
  } else if (kty == "EC") {
    const Curve* c = CurveByJwk(crv);
    if (!c) return Unsupported(fmt::format("unsupported EC curve {:?}", crv));
    k.kty_ = KeyType::kEC;
    k.crv_ = crv;
    KX_ASSIGN_OR_RETURN(k.key_, ParseEC(j, *c));
  } else if (kty == "OKP") {
    const OkpCurve* c = OkpByJwk(crv);
    if (!c) return Unsupported(fmt::format("unsupported OKP curve {:?}", crv));
    k.kty_ = KeyType::kOKP;
    k.crv_ = crv;
    KX_ASSIGN_OR_RETURN(k.key_, ParseOKP(j, *c));
  } else if (kty == "oct") {
    k.kty_ = KeyType::kOct;
    // The decoded bytes of k become the secret; an absent or empty k fails.
    KX_ASSIGN_OR_RETURN(k.secret_, Member(j, "k", true));
  } else if (kty.empty()) {
    return Malformed("JWK has no kty");
  } else {
    return Unsupported(fmt::format("unsupported key type {:?}", kty));
  }
  // Names listed here are never kept as extras, even where the key type doesn't use them, such as
  // a y member on an OKP key.
  static constexpr std::array<std::string_view, 16> kKnown{
      "kty", "kid", "alg", "use", "crv", "n", "e", "d", "p", "q", "dp", "dq", "qi", "x", "y", "k"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(kKnown.begin(), kKnown.end(), it.key()) == kKnown.end()) {
      k.extra_[it.key()] = WriteJSON(it.value());
    }
  }
  return k;
}

// Accepts only RSA, EC on a kCurves curve, and the four OKP types. kid, alg, use and extras stay
// empty.
Result<Jwk> Jwk::FromKey(ossl::Key key) {
  if (!key) return Error("no key");
  Jwk k;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      k.kty_ = KeyType::kRSA;
      break;
    case EVP_PKEY_EC:
      k.kty_ = KeyType::kEC;
      k.crv_ = CurveOf(key.get());
      if (k.crv_.empty()) return Unsupported("EC key on a curve JWK doesn't name");
      break;
    default: {
      // Any other base id is matched against the OKP table; no match means the key has no JWK
      // form.
      int id = EVP_PKEY_get_base_id(key.get());
      for (const auto& c : kOkpCurves) {
        if (c.id == id) k.crv_ = std::string(c.jwk);
      }
      if (k.crv_.empty()) return Unsupported("key type has no JWK form");
      k.kty_ = KeyType::kOKP;
    }
  }
  k.key_ = std::move(key);
  return k;
}

Jwk Jwk::FromSecret(std::string bytes) {
  Jwk k;
  k.kty_ = KeyType::kOct;
  k.secret_ = std::move(bytes);
  return k;
}

// param goes through atoi, so a non-numeric size gives 0 and is refused. For example, "oct" with
// "256" yields 32 random bytes. Every generated asymmetric key passes through FromKey.
Result<Jwk> Jwk::Generate(std::string_view kty, std::string_view param) {
  EVP_PKEY* pk = nullptr;
  std::string p(param);
  if (kty == "RSA") {
    int bits = std::atoi(p.c_str());
    if (bits < 2048 || bits > kMaxRSABits) return Error("RSA keys are 2048 to 16384 bits");
    pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  } else if (kty == "EC") {
    const Curve* c = CurveByJwk(param);
    if (!c) return Unsupported(fmt::format("unsupported EC curve {:?}", param));
    pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(c->ossl).c_str());
  } else if (kty == "OKP") {
    const OkpCurve* c = OkpByJwk(param);
    if (!c) return Unsupported(fmt::format("unsupported OKP curve {:?}", param));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(c->id, nullptr));
    // A failing init or keygen leaves pk null, which is reported below.
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &pk);
  } else if (kty == "oct") {
    int bits = std::atoi(p.c_str());
    if (bits <= 0 || bits % 8 != 0) return Error("oct keys are a whole number of bytes");
    std::string k(static_cast<size_t>(bits / 8), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size())) != 1) {
      return ossl::LastError("RAND_bytes");
    }
    return FromSecret(std::move(k));
  } else {
    return Unsupported(fmt::format("unsupported key type {:?}", kty));
  }
  if (!pk) return ossl::LastError("generate key");
  return FromKey(ossl::Key(pk));
}

// oct keys always count as private. For OKP, the code asks for the raw private key's length with a
// null buffer and clears the error a public-only key leaves behind.
bool Jwk::IsPrivate() const {
  switch (kty_) {
    case KeyType::kOct: return true;
    case KeyType::kRSA: return HasParam(key_.get(), OSSL_PKEY_PARAM_RSA_D);
    case KeyType::kEC: return HasParam(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    case KeyType::kOKP: {
      size_t n = 0;
      bool ok = EVP_PKEY_get_raw_private_key(key_.get(), nullptr, &n) == 1;
      ERR_clear_error();
      return ok;
    }
  }
  return false;
}

// Copies this key, kid, alg, use and extras included, and replaces the OpenSSL key with its public
// half.
Result<Jwk> Jwk::Public() const {
  Jwk k = *this;
  if (kty_ != KeyType::kOct) {
    KX_ASSIGN_OR_RETURN(k.key_, key_.Public());
  }
  return k;
}

// Members come out in a fixed order: kty, kid, use, alg, the key material, then extras in name
// order. A parameter that can't be read is left out rather than failing the call.
std::string Jwk::ToJSON(bool include_private) const {
  nlohmann::ordered_json j;
  j["kty"] = KeyTypeName(kty_);
  if (!kid_.empty()) j["kid"] = kid_;
  if (!use_.empty()) j["use"] = use_;
  if (!alg_.empty()) j["alg"] = alg_;
  bool priv = include_private && IsPrivate();
  auto put = [&](const char* member, const char* param, size_t width = 0) {
    if (auto v = BnParam(key_.get(), param, width)) j[member] = B64Encode(*v);
  };
  switch (kty_) {
    case KeyType::kRSA:
      put("n", OSSL_PKEY_PARAM_RSA_N);
      put("e", OSSL_PKEY_PARAM_RSA_E);
      if (priv) {
        put("d", OSSL_PKEY_PARAM_RSA_D);
        if (HasParam(key_.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)) {
          put("p", OSSL_PKEY_PARAM_RSA_FACTOR1);
          put("q", OSSL_PKEY_PARAM_RSA_FACTOR2);
          put("dp", OSSL_PKEY_PARAM_RSA_EXPONENT1);
          put("dq", OSSL_PKEY_PARAM_RSA_EXPONENT2);
          put("qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        }
      }
      break;
    case KeyType::kEC: {
      j["crv"] = crv_;
      // EC coordinates and d are padded to the curve width, so each has the exact length Parse
      // requires.
      size_t w = CurveByJwk(crv_)->size;
      put("x", OSSL_PKEY_PARAM_EC_PUB_X, w);
      put("y", OSSL_PKEY_PARAM_EC_PUB_Y, w);
      if (priv) put("d", OSSL_PKEY_PARAM_PRIV_KEY, w);
      break;
    }
    case KeyType::kOKP: {
      j["crv"] = crv_;
      // 64 bytes holds the largest OKP raw key (57 bytes). The buffer is cleansed afterwards
      // because it may have held d.
      std::string buf(64, '\0');
      size_t n = buf.size();
      if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(buf.data()), &n) == 1) {
        j["x"] = B64Encode(std::string_view(buf).substr(0, n));
      }
      n = buf.size();
      if (priv && EVP_PKEY_get_raw_private_key(key_.get(), reinterpret_cast<unsigned char*>(buf.data()), &n) == 1) {
        j["d"] = B64Encode(std::string_view(buf).substr(0, n));
      }
      ossl::Cleanse(buf);
      break;
    }
    case KeyType::kOct:
      // oct keys are always private, so only include_private decides whether the secret is
      // written.
      if (include_private) j["k"] = B64Encode(secret_);
      break;
  }
  // Extras never share a name with the members above, because Parse keeps only names outside its
  // known list.
  for (const auto& [name, text] : extra_) {
    j[name] = ParseOrderedJSONOrDiscarded(text);
  }
  return WriteJSON(j);
}

// Each element must be an object. It is written back to text and parsed as one key, with its index
// added to any error.
Result<JwkSet> JwkSet::Parse(std::string_view json) {
  KX_ASSIGN_OR_RETURN(auto j, ParseObject(json, "JWK set"));
  auto it = j.find("keys");
  if (it == j.end() || !it->is_array()) return Malformed("JWK set has no keys array");
  JwkSet set;
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& k = (*it)[i];
    if (!k.is_object()) return Malformed(fmt::format("JWK set key {} is not an object", i));
    KX_ASSIGN_OR_WRAP(Jwk key, Jwk::Parse(DumpJSON(k)), fmt::format("JWK set key {}", i));
    set.keys.push_back(std::move(key));
  }
  return set;
}

// Keys are joined in order, and include_private applies to each one.
std::string JwkSet::ToJSON(bool include_private) const {
  std::string out = "{\"keys\":[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    out += keys[i].ToJSON(include_private);
  }
  out += "]}";
  return out;
}

}  // namespace kx::jose
