#include "lib/ssh/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>

#include "base/cause.h"
#include "base/openssl_ptr.h"
#include "base/errorf.h"
#include "lib/ssh/cert.h"
#include "lib/ssh/crypto.h"
#include "lib/ssh/key_data.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

const Error kErrPassphraseRequired = Error::Sentinel("ssh: passphrase required");
const Error kErrIncorrectPassphrase = Error::Sentinel("ssh: incorrect passphrase");
const Error kErrUnsupportedKey = Error::Sentinel("ssh: unsupported key type");
const Error kErrBadSignature = Error::Sentinel("ssh: signature verification failed");

using internal::KeyData;
using internal::PkeyPtr;

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr Bn(std::string_view mag) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()), static_cast<int>(mag.size()), nullptr));
}

std::string BnBytes(const BIGNUM* b) {
  std::string s(BN_num_bytes(b), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

std::string PkeyBn(EVP_PKEY* p, const char* name) {
  BIGNUM* b = nullptr;
  if (!EVP_PKEY_get_bn_param(p, name, &b)) return {};
  std::string s = BnBytes(b);
  BN_clear_free(b);
  return s;
}

std::string PkeyOctets(EVP_PKEY* p, const char* name) {
  size_t n = 0;
  if (!EVP_PKEY_get_octet_string_param(p, name, nullptr, 0, &n)) return {};
  std::string s(n, '\0');
  if (!EVP_PKEY_get_octet_string_param(p, name, reinterpret_cast<unsigned char*>(s.data()), n, &n)) return {};
  s.resize(n);
  return s;
}

struct Curve {
  KeyKind kind;
  const char* ident;      // "nistp256"
  const char* group;      // OpenSSL group name
  const char* md;         // signature hash
  int bits;
};
constexpr Curve kCurves[] = {
    {KeyKind::kEcdsaP256, "nistp256", "prime256v1", "SHA256", 256},
    {KeyKind::kEcdsaP384, "nistp384", "secp384r1", "SHA384", 384},
    {KeyKind::kEcdsaP521, "nistp521", "secp521r1", "SHA512", 521},
};
const Curve* CurveByIdent(std::string_view id) {
  for (auto& c : kCurves)
    if (id == c.ident) return &c;
  return nullptr;
}
const Curve* CurveByKind(KeyKind k) {
  for (auto& c : kCurves)
    if (k == c.kind) return &c;
  return nullptr;
}
const Curve* CurveByGroup(std::string_view g) {
  for (auto& c : kCurves)
    if (g == c.group) return &c;
  if (g == "P-256") return &kCurves[0];
  if (g == "P-384") return &kCurves[1];
  if (g == "P-521") return &kCurves[2];
  return nullptr;
}

struct ParamBld {
  OsslPtr<OSSL_PARAM_BLD> b{OSSL_PARAM_BLD_new()};
  std::vector<BnPtr> keep;
  void Bn(const char* name, std::string_view mag) {
    keep.push_back(kx::ssh::Bn(mag));
    OSSL_PARAM_BLD_push_BN(b.get(), name, keep.back().get());
  }
  void BnRaw(const char* name, BnPtr v) {
    keep.push_back(std::move(v));
    OSSL_PARAM_BLD_push_BN(b.get(), name, keep.back().get());
  }
  void Str(const char* name, const char* v) { OSSL_PARAM_BLD_push_utf8_string(b.get(), name, v, 0); }
  void Oct(const char* name, std::string_view v) {
    OSSL_PARAM_BLD_push_octet_string(b.get(), name, v.data(), v.size());
  }

  Result<PkeyPtr> Build(const char* alg, bool priv) {
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(b.get()));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
    EVP_PKEY* out = nullptr;
    bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
    if (!ok) return OpensslError(fmt::format("ssh: building {} key", alg));
    return PkeyPtr(out);
  }
};

Result<PkeyPtr> RsaKey(std::string_view n, std::string_view e, std::string_view d = {}, std::string_view p = {},
                       std::string_view q = {}, std::string_view iqmp = {}) {
  ParamBld b;
  b.Bn(OSSL_PKEY_PARAM_RSA_N, n);
  b.Bn(OSSL_PKEY_PARAM_RSA_E, e);
  bool priv = !d.empty();
  if (priv) {
    b.Bn(OSSL_PKEY_PARAM_RSA_D, d);
    if (!p.empty() && !q.empty()) {
      BnPtr bd = Bn(d), bp = Bn(p), bq = Bn(q);
      BnPtr dmp1(BN_new()), dmq1(BN_new()), t(BN_new());
      BN_CTX* bctx = BN_CTX_new();
      BN_sub(t.get(), bp.get(), BN_value_one());
      BN_mod(dmp1.get(), bd.get(), t.get(), bctx);
      BN_sub(t.get(), bq.get(), BN_value_one());
      BN_mod(dmq1.get(), bd.get(), t.get(), bctx);
      BN_CTX_free(bctx);
      b.Bn(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
      b.Bn(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
      b.BnRaw(OSSL_PKEY_PARAM_RSA_EXPONENT1, std::move(dmp1));
      b.BnRaw(OSSL_PKEY_PARAM_RSA_EXPONENT2, std::move(dmq1));
      b.Bn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp);
    }
  }
  return b.Build("RSA", priv);
}

Result<PkeyPtr> EcKey(const Curve& c, std::string_view q, std::string_view d = {}) {
  ParamBld b;
  b.Str(OSSL_PKEY_PARAM_GROUP_NAME, c.group);
  b.Oct(OSSL_PKEY_PARAM_PUB_KEY, q);
  if (!d.empty()) b.Bn(OSSL_PKEY_PARAM_PRIV_KEY, d);
  return b.Build("EC", !d.empty());
}

Result<PkeyPtr> DsaKey(std::string_view p, std::string_view q, std::string_view g, std::string_view y,
                       std::string_view x = {}) {
  ParamBld b;
  b.Bn(OSSL_PKEY_PARAM_FFC_P, p);
  b.Bn(OSSL_PKEY_PARAM_FFC_Q, q);
  b.Bn(OSSL_PKEY_PARAM_FFC_G, g);
  b.Bn(OSSL_PKEY_PARAM_PUB_KEY, y);
  if (!x.empty()) b.Bn(OSSL_PKEY_PARAM_PRIV_KEY, x);
  return b.Build("DSA", !x.empty());
}

Result<PkeyPtr> Ed25519Key(std::string_view pub, std::string_view seed = {}) {
  EVP_PKEY* k = seed.empty()
                    ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(pub.data()), pub.size())
                    : EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                   reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!k) return OpensslError("ssh: building ed25519 key");
  return PkeyPtr(k);
}

// Validates a key's size the way OpenSSH does before use.
Result<void> CheckRsaSize(EVP_PKEY* k) {
  int bits = EVP_PKEY_get_bits(k);
  if (bits < 1024 || bits > 16384) return Errorf("ssh: RSA key of {} bits not allowed", bits);
  return Ok();
}

std::string TypeName(KeyKind k) {
  switch (k) {
    case KeyKind::kRsa: return "ssh-rsa";
    case KeyKind::kDsa: return "ssh-dss";
    case KeyKind::kEcdsaP256: return "ecdsa-sha2-nistp256";
    case KeyKind::kEcdsaP384: return "ecdsa-sha2-nistp384";
    case KeyKind::kEcdsaP521: return "ecdsa-sha2-nistp521";
    case KeyKind::kEd25519: return "ssh-ed25519";
    case KeyKind::kSkEcdsaP256: return "sk-ecdsa-sha2-nistp256@openssh.com";
    case KeyKind::kSkEd25519: return "sk-ssh-ed25519@openssh.com";
  }
  return "";
}

// Public blob fields (after the type name) of a key held by OpenSSL.
Result<std::string> PublicFields(KeyKind kind, EVP_PKEY* p) {
  Writer w;
  switch (kind) {
    case KeyKind::kRsa:
      w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_E)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_N));
      break;
    case KeyKind::kDsa:
      w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_FFC_P)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_FFC_Q));
      w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_FFC_G)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_PUB_KEY));
      break;
    case KeyKind::kEcdsaP256:
    case KeyKind::kEcdsaP384:
    case KeyKind::kEcdsaP521: {
      EVP_PKEY_set_utf8_string_param(p, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
      w.String(CurveByKind(kind)->ident).String(PkeyOctets(p, OSSL_PKEY_PARAM_PUB_KEY));
      break;
    }
    case KeyKind::kEd25519: {
      unsigned char pub[32];
      size_t n = sizeof pub;
      if (!EVP_PKEY_get_raw_public_key(p, pub, &n)) return OpensslError("ssh: ed25519 public key");
      w.String(std::string_view(reinterpret_cast<char*>(pub), n));
      break;
    }
    default:
      return kErrUnsupportedKey;
  }
  return w.Take();
}

Result<KeyKind> KindOf(EVP_PKEY* p) {
  switch (EVP_PKEY_get_base_id(p)) {
    case EVP_PKEY_RSA: return KeyKind::kRsa;
    case EVP_PKEY_DSA: return KeyKind::kDsa;
    case EVP_PKEY_ED25519: return KeyKind::kEd25519;
    case EVP_PKEY_EC: {
      char g[64] = {0};
      size_t n = 0;
      if (!EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, g, sizeof g, &n)) break;
      if (const Curve* c = CurveByGroup(g)) return c->kind;
      return kErrUnsupportedKey.Wrap(fmt::format("curve {}", g));
    }
  }
  return kErrUnsupportedKey;
}

Result<std::shared_ptr<KeyData>> DataFromPkey(PkeyPtr p) {
  auto d = std::make_shared<KeyData>();
  KX_ASSIGN_OR_RETURN(d->kind, KindOf(p.get()));
  d->type = TypeName(d->kind);
  KX_ASSIGN_OR_RETURN(std::string fields, PublicFields(d->kind, p.get()));
  d->blob = Writer().String(d->type).Raw(fields).Take();
  d->pkey = std::move(p);
  return d;
}

const char* MdForAlgo(std::string_view algo, KeyKind kind) {
  if (algo == "rsa-sha2-256") return "SHA256";
  if (algo == "rsa-sha2-512") return "SHA512";
  if (algo == "ssh-rsa" || algo == "ssh-dss") return "SHA1";
  if (const Curve* c = CurveByKind(kind)) return c->md;
  return nullptr;
}

struct MdCtx {
  OsslPtr<EVP_MD_CTX> owned{EVP_MD_CTX_new()};
  EVP_MD_CTX* c = owned.get();
};

// Converts a DER SEQUENCE{r, s} to the two integers.
Result<std::pair<std::string, std::string>> DerToRs(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return OpensslError("ssh: decoding signature");
  auto out = std::make_pair(BnBytes(ECDSA_SIG_get0_r(sig)), BnBytes(ECDSA_SIG_get0_s(sig)));
  ECDSA_SIG_free(sig);
  return out;
}

Result<std::string> RsToDer(std::string_view r, std::string_view s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, Bn(r).release(), Bn(s).release());
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return OpensslError("ssh: encoding signature");
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

std::string LeftPad(std::string_view s, size_t n) {
  if (s.size() >= n) return std::string(s);
  return std::string(n - s.size(), '\0') + std::string(s);
}

}  // namespace

namespace internal {

bool IsCertType(std::string_view type) { return type.ends_with(kCertSuffix); }
std::string CertTypeFor(std::string_view plain) { return std::string(plain) + std::string(kCertSuffix); }

Result<std::shared_ptr<KeyData>> ReadPlainKey(std::string_view type, Reader& r) {
  auto d = std::make_shared<KeyData>();
  d->type = std::string(type);
  std::string_view before = r.Rest();
  if (type == "ssh-rsa") {
    KX_ASSIGN_OR_RETURN(auto e, r.Mpint());
    KX_ASSIGN_OR_RETURN(auto n, r.Mpint());
    d->kind = KeyKind::kRsa;
    KX_ASSIGN_OR_RETURN(d->pkey, RsaKey(n, e));
    KX_TRY(CheckRsaSize(d->pkey.get()));
  } else if (type == "ssh-dss") {
    KX_ASSIGN_OR_RETURN(auto p, r.Mpint());
    KX_ASSIGN_OR_RETURN(auto q, r.Mpint());
    KX_ASSIGN_OR_RETURN(auto g, r.Mpint());
    KX_ASSIGN_OR_RETURN(auto y, r.Mpint());
    d->kind = KeyKind::kDsa;
    KX_ASSIGN_OR_RETURN(d->pkey, DsaKey(p, q, g, y));
  } else if (type.starts_with("ecdsa-sha2-")) {
    KX_ASSIGN_OR_RETURN(auto ident, r.String());
    const Curve* c = CurveByIdent(ident);
    if (!c || type.substr(11) != ident) return kErrMalformed.Wrap("ecdsa key curve does not match its type");
    KX_ASSIGN_OR_RETURN(auto q, r.String());
    d->kind = c->kind;
    KX_ASSIGN_OR_RETURN(d->pkey, EcKey(*c, q));
  } else if (type == "ssh-ed25519") {
    KX_ASSIGN_OR_RETURN(auto pk, r.String());
    if (pk.size() != 32) return kErrMalformed.Wrap("ed25519 key is not 32 bytes");
    d->kind = KeyKind::kEd25519;
    KX_ASSIGN_OR_RETURN(d->pkey, Ed25519Key(pk));
  } else if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    KX_ASSIGN_OR_RETURN(auto ident, r.String());
    if (ident != "nistp256") return kErrMalformed.Wrap("sk-ecdsa key curve");
    KX_ASSIGN_OR_RETURN(auto q, r.String());
    KX_ASSIGN_OR_RETURN(auto app, r.String());
    (void)app;
    d->kind = KeyKind::kSkEcdsaP256;
    KX_ASSIGN_OR_RETURN(d->pkey, EcKey(kCurves[0], q));
  } else if (type == "sk-ssh-ed25519@openssh.com") {
    KX_ASSIGN_OR_RETURN(auto pk, r.String());
    if (pk.size() != 32) return kErrMalformed.Wrap("ed25519 key is not 32 bytes");
    KX_ASSIGN_OR_RETURN(auto app, r.String());
    (void)app;
    d->kind = KeyKind::kSkEd25519;
    KX_ASSIGN_OR_RETURN(d->pkey, Ed25519Key(pk));
  } else {
    return kErrUnsupportedKey.Wrap(fmt::format("{:?}", std::string(type).substr(0, 64)));
  }
  std::string_view fields = before.substr(0, before.size() - r.Remaining());
  d->blob = Writer().String(type).Raw(fields).Take();
  return d;
}

}  // namespace internal

Result<std::shared_ptr<KeyData>> ReadCertificate(std::string_view type, Reader& r, std::string_view whole);

Result<PublicKey> PublicKey::FromBlob(std::string_view blob) {
  Reader r(blob);
  KX_ASSIGN_OR_WRAP(auto type, r.String(), "ssh: key type");
  std::shared_ptr<KeyData> d;
  if (internal::IsCertType(type)) {
    KX_ASSIGN_OR_RETURN(d, ReadCertificate(type, r, blob));
  } else {
    KX_ASSIGN_OR_RETURN(d, internal::ReadPlainKey(type, r));
  }
  KX_TRY_WRAP(r.End(), "ssh: public key");
  return KeyData::Wrap(std::move(d));
}

namespace {
const std::string kEmpty;
}

const std::string& PublicKey::Type() const { return d_ ? d_->type : kEmpty; }
const std::string& PublicKey::Blob() const { return d_ ? d_->blob : kEmpty; }
KeyKind PublicKey::Kind() const { return d_ ? d_->kind : KeyKind::kEd25519; }
bool PublicKey::IsCertificate() const { return d_ && d_->cert; }
const Certificate* PublicKey::Cert() const { return d_ ? d_->cert.get() : nullptr; }
PublicKey PublicKey::Plain() const { return IsCertificate() ? d_->cert->key : *this; }
bool PublicKey::operator==(const PublicKey& o) const { return Blob() == o.Blob(); }

int PublicKey::Bits() const {
  const KeyData* d = Plain().d_.get();
  if (!d) return 0;
  switch (d->kind) {
    case KeyKind::kRsa:
    case KeyKind::kDsa: return EVP_PKEY_get_bits(d->pkey.get());
    case KeyKind::kEcdsaP256:
    case KeyKind::kSkEcdsaP256: return 256;
    case KeyKind::kEcdsaP384: return 384;
    case KeyKind::kEcdsaP521: return 521;
    case KeyKind::kEd25519:
    case KeyKind::kSkEd25519: return 256;
  }
  return 0;
}

std::string PublicKey::KindName() const {
  std::string n;
  switch (Kind()) {
    case KeyKind::kRsa: n = "RSA"; break;
    case KeyKind::kDsa: n = "DSA"; break;
    case KeyKind::kEcdsaP256:
    case KeyKind::kEcdsaP384:
    case KeyKind::kEcdsaP521: n = "ECDSA"; break;
    case KeyKind::kEd25519: n = "ED25519"; break;
    case KeyKind::kSkEcdsaP256: n = "ECDSA-SK"; break;
    case KeyKind::kSkEd25519: n = "ED25519-SK"; break;
  }
  return IsCertificate() ? n + "-CERT" : n;
}

std::string PublicKey::AuthorizedKey() const { return Type() + " " + Base64Encode(Blob()); }

std::string PublicKey::FingerprintSHA256() const {
  std::string b = Base64Encode(Digest("SHA256", Plain().Blob()));
  while (!b.empty() && b.back() == '=') b.pop_back();
  return "SHA256:" + b;
}

std::string PublicKey::FingerprintMD5() const {
  std::string d = Digest("MD5", Plain().Blob());
  std::string out = "MD5:";
  for (size_t i = 0; i < d.size(); ++i) out += fmt::format("{}{:02x}", i ? ":" : "", static_cast<uint8_t>(d[i]));
  return out;
}

Result<void> PublicKey::Verify(std::string_view data, std::string_view signature,
                         const std::vector<std::string>& allowed) const {
  if (!d_) return kErrBadSignature.Wrap("no key");
  const KeyData* k = Plain().d_.get();
  Reader r(signature);
  KX_ASSIGN_OR_WRAP(auto algo, r.String(), "ssh: signature");
  KX_ASSIGN_OR_WRAP(auto sig, r.String(), "ssh: signature");
  if (!r.Empty()) return kErrMalformed.Wrap("ssh: signature has trailing bytes");
  if (KeyTypeForAlgorithm(algo) != k->type)
    return kErrBadSignature.Wrap(fmt::format("signature algorithm {} does not fit key type {}", algo, k->type));
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), algo) == allowed.end())
    return kErrBadSignature.Wrap(fmt::format("signature algorithm {} not allowed", algo));
  if (!k->pkey || k->kind == KeyKind::kSkEcdsaP256 || k->kind == KeyKind::kSkEd25519)
    return kErrUnsupportedKey.Wrap("verifying security-key signatures");
  std::string der;
  const char* md = nullptr;
  switch (k->kind) {
    case KeyKind::kEd25519:
      if (sig.size() != 64) return kErrBadSignature.Wrap("ed25519 signature length");
      der = std::string(sig);
      break;
    case KeyKind::kRsa:
      md = MdForAlgo(algo, k->kind);
      if (sig.size() > static_cast<size_t>(EVP_PKEY_get_size(k->pkey.get())))
        return kErrBadSignature.Wrap("RSA signature too long");
      der = LeftPad(sig, EVP_PKEY_get_size(k->pkey.get()));
      break;
    case KeyKind::kDsa: {
      md = "SHA1";
      if (sig.size() != 40) return kErrBadSignature.Wrap("DSA signature length");
      KX_ASSIGN_OR_RETURN(der, RsToDer(sig.substr(0, 20), sig.substr(20)));
      break;
    }
    default: {
      md = MdForAlgo(algo, k->kind);
      Reader sr(sig);
      KX_ASSIGN_OR_WRAP(auto rr, sr.Mpint(), "ssh: ecdsa signature");
      KX_ASSIGN_OR_WRAP(auto ss, sr.Mpint(), "ssh: ecdsa signature");
      KX_TRY_WRAP(sr.End(), "ssh: ecdsa signature");
      KX_ASSIGN_OR_RETURN(der, RsToDer(rr, ss));
    }
  }
  MdCtx c;
  const EVP_MD* m = md ? EVP_get_digestbyname(md) : nullptr;
  if (EVP_DigestVerifyInit(c.c, nullptr, m, nullptr, k->pkey.get()) != 1) return OpensslError("ssh: verify init");
  int rc = EVP_DigestVerify(c.c, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (rc != 1) {
    ERR_clear_error();
    return kErrBadSignature;
  }
  return Ok();
}

std::vector<std::string> SignatureAlgorithms(const PublicKey& key) {
  std::vector<std::string> out;
  const std::string plain = key.Plain().Type();
  if (plain == "ssh-rsa")
    out = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  else
    out = {plain};
  if (key.IsCertificate())
    for (auto& a : out) a = internal::CertTypeFor(a);
  return out;
}

std::string KeyTypeForAlgorithm(std::string_view algo) {
  if (internal::IsCertType(algo)) {
    std::string p = KeyTypeForAlgorithm(algo.substr(0, algo.size() - kCertSuffix.size()));
    return internal::CertTypeFor(p);
  }
  if (algo == "rsa-sha2-256" || algo == "rsa-sha2-512") return "ssh-rsa";
  return std::string(algo);
}

std::string PlainAlgorithm(std::string_view algo) {
  if (internal::IsCertType(algo)) return std::string(algo.substr(0, algo.size() - kCertSuffix.size()));
  return std::string(algo);
}

Result<AuthorizedKeyLine> ParseAuthorizedKey(std::string_view line) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  line = trim(line);
  AuthorizedKeyLine out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string_view rest = line;
    size_t sp = rest.find_first_of(" \t");
    std::string_view type = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : trim(rest.substr(sp));
    size_t sp2 = rest.find_first_of(" \t");
    std::string_view b64 = rest.substr(0, sp2);
    std::string_view comment = sp2 == std::string_view::npos ? std::string_view() : trim(rest.substr(sp2));
    auto blob = Base64Decode(b64);
    if (blob && !b64.empty()) {
      auto key = PublicKey::FromBlob(*blob);
      if (key) {
        if (key->Type() != type) return kErrMalformed.Wrap("ssh: key type does not match the line's type");
        out.key = *key;
        out.comment = std::string(comment);
        return out;
      }
      if (attempt == 1 || key.error().Is(kErrUnsupportedKey)) return key.error();
    }
    if (attempt == 1) return kErrMalformed.Wrap("ssh: not a public key line");
    // An options field comes first; it may hold quoted spaces.
    bool quoted = false;
    size_t i = 0;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        continue;
      }
      if (line[i] == '"') quoted = !quoted;
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
    }
    if (i >= line.size()) return kErrMalformed.Wrap("ssh: not a public key line");
    out.options = std::string(line.substr(0, i));
    line = trim(line.substr(i));
  }
  return kErrMalformed.Wrap("ssh: not a public key line");
}

// ---- private keys ----

Result<PrivateKey> PrivateKey::Generate(KeyKind kind, int bits) {
  EVP_PKEY* p = nullptr;
  switch (kind) {
    case KeyKind::kEd25519: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case KeyKind::kRsa: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits ? bits : 3072)); break;
    case KeyKind::kEcdsaP256:
    case KeyKind::kEcdsaP384:
    case KeyKind::kEcdsaP521: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveByKind(kind)->group); break;
    default: return kErrUnsupportedKey.Wrap("generating this key type");
  }
  if (!p) return OpensslError("ssh: generating key");
  KX_ASSIGN_OR_RETURN(auto d, DataFromPkey(PkeyPtr(p)));
  KX_ASSIGN_OR_RETURN(PublicKey pub, PublicKey::FromBlob(d->blob));
  return KeyData::MakePrivate(std::move(d), pub);
}

Result<std::string> PrivateKey::Sign(std::string_view data, std::string_view algorithm) {
  if (!d_) return Error("ssh: empty private key");
  std::string algo = algorithm.empty() ? SignatureAlgorithms(pub_.Plain())[0] : PlainAlgorithm(algorithm);
  if (KeyTypeForAlgorithm(algo) != d_->type)
    return Errorf("ssh: cannot sign with {} using a {} key", algo, d_->type);
  const char* md = d_->kind == KeyKind::kEd25519 ? nullptr : MdForAlgo(algo, d_->kind);
  MdCtx c;
  if (EVP_DigestSignInit(c.c, nullptr, md ? EVP_get_digestbyname(md) : nullptr, nullptr, d_->pkey.get()) != 1)
    return OpensslError("ssh: sign init");
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(c.c, nullptr, &n, in, data.size()) != 1) return OpensslError("ssh: sign");
  std::string sig(n, '\0');
  if (EVP_DigestSign(c.c, reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size()) != 1)
    return OpensslError("ssh: sign");
  sig.resize(n);
  std::string body;
  switch (d_->kind) {
    case KeyKind::kEd25519:
    case KeyKind::kRsa: body = sig; break;
    case KeyKind::kDsa: {
      KX_ASSIGN_OR_RETURN(auto rs, DerToRs(sig));
      body = LeftPad(rs.first, 20) + LeftPad(rs.second, 20);
      break;
    }
    default: {
      KX_ASSIGN_OR_RETURN(auto rs, DerToRs(sig));
      body = Writer().Mpint(rs.first).Mpint(rs.second).Take();
    }
  }
  return Writer().String(algo).String(body).Take();
}

std::string PrivateKey::MarshalPrivateFields() const {
  Writer w;
  EVP_PKEY* p = d_->pkey.get();
  if (pub_.IsCertificate())
    w.String(pub_.Type()).String(pub_.Blob());
  else
    w.String(d_->type);
  bool cert = pub_.IsCertificate();
  switch (d_->kind) {
    case KeyKind::kRsa:
      if (!cert) w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_N)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_E));
      w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_D)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
      w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_FACTOR1)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_RSA_FACTOR2));
      break;
    case KeyKind::kDsa:
      if (!cert) {
        w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_FFC_P)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_FFC_Q));
        w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_FFC_G)).Mpint(PkeyBn(p, OSSL_PKEY_PARAM_PUB_KEY));
      }
      w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_PRIV_KEY));
      break;
    case KeyKind::kEd25519: {
      unsigned char seed[32], pub[32];
      size_t n = 32, m = 32;
      EVP_PKEY_get_raw_private_key(p, seed, &n);
      EVP_PKEY_get_raw_public_key(p, pub, &m);
      std::string pk(reinterpret_cast<char*>(pub), 32);
      std::string sk = std::string(reinterpret_cast<char*>(seed), 32) + pk;
      w.String(pk).String(sk);
      OPENSSL_cleanse(seed, sizeof seed);
      Wipe(sk);
      break;
    }
    default:
      if (!cert) w.String(CurveByKind(d_->kind)->ident).String(PkeyOctets(p, OSSL_PKEY_PARAM_PUB_KEY));
      w.Mpint(PkeyBn(p, OSSL_PKEY_PARAM_PRIV_KEY));
  }
  return w.Take();
}

Result<PrivateKey> ReadPrivateFields(Reader& r) {
  KX_ASSIGN_OR_WRAP(auto type, r.String(), "ssh: private key type");
  PublicKey cert;
  std::string plain_type(type);
  std::shared_ptr<const KeyData> pubd;
  if (internal::IsCertType(type)) {
    KX_ASSIGN_OR_WRAP(auto blob, r.String(), "ssh: certificate");
    KX_ASSIGN_OR_RETURN(cert, PublicKey::FromBlob(blob));
    if (cert.Type() != type) return kErrMalformed.Wrap("ssh: certificate type mismatch");
    plain_type = cert.Plain().Type();
  }
  auto d = std::make_shared<KeyData>();
  d->type = plain_type;
  if (plain_type == "ssh-rsa") {
    std::string_view n, e;
    if (cert.valid()) {
      // The modulus and exponent come from the certificate.
      n = {};
    } else {
      KX_ASSIGN_OR_RETURN(n, r.Mpint());
      KX_ASSIGN_OR_RETURN(e, r.Mpint());
    }
    std::string ns, es;
    if (cert.valid()) {
      EVP_PKEY* cp = KeyData::Of(cert.Plain())->pkey.get();
      ns = PkeyBn(cp, OSSL_PKEY_PARAM_RSA_N);
      es = PkeyBn(cp, OSSL_PKEY_PARAM_RSA_E);
      n = ns;
      e = es;
    }
    KX_ASSIGN_OR_RETURN(auto dd, r.Mpint());
    KX_ASSIGN_OR_RETURN(auto iqmp, r.Mpint());
    KX_ASSIGN_OR_RETURN(auto p, r.Mpint());
    KX_ASSIGN_OR_RETURN(auto q, r.Mpint());
    d->kind = KeyKind::kRsa;
    KX_ASSIGN_OR_RETURN(d->pkey, RsaKey(n, e, dd, p, q, iqmp));
    KX_TRY(CheckRsaSize(d->pkey.get()));
  } else if (plain_type == "ssh-dss") {
    std::string ps, qs, gs, ys;
    if (cert.valid()) {
      EVP_PKEY* cp = KeyData::Of(cert.Plain())->pkey.get();
      ps = PkeyBn(cp, OSSL_PKEY_PARAM_FFC_P);
      qs = PkeyBn(cp, OSSL_PKEY_PARAM_FFC_Q);
      gs = PkeyBn(cp, OSSL_PKEY_PARAM_FFC_G);
      ys = PkeyBn(cp, OSSL_PKEY_PARAM_PUB_KEY);
    } else {
      KX_ASSIGN_OR_RETURN(auto p, r.Mpint());
      KX_ASSIGN_OR_RETURN(auto q, r.Mpint());
      KX_ASSIGN_OR_RETURN(auto g, r.Mpint());
      KX_ASSIGN_OR_RETURN(auto y, r.Mpint());
      ps = p, qs = q, gs = g, ys = y;
    }
    KX_ASSIGN_OR_RETURN(auto x, r.Mpint());
    d->kind = KeyKind::kDsa;
    KX_ASSIGN_OR_RETURN(d->pkey, DsaKey(ps, qs, gs, ys, x));
  } else if (plain_type.starts_with("ecdsa-sha2-")) {
    std::string q;
    const Curve* c = CurveByIdent(std::string_view(plain_type).substr(11));
    if (!c) return kErrUnsupportedKey.Wrap(plain_type);
    if (cert.valid()) {
      q = PkeyOctets(KeyData::Of(cert.Plain())->pkey.get(), OSSL_PKEY_PARAM_PUB_KEY);
    } else {
      KX_ASSIGN_OR_RETURN(auto ident, r.String());
      if (ident != c->ident) return kErrMalformed.Wrap("ssh: ecdsa curve mismatch");
      KX_ASSIGN_OR_RETURN(auto qq, r.String());
      q = qq;
    }
    KX_ASSIGN_OR_RETURN(auto priv, r.Mpint());
    d->kind = c->kind;
    KX_ASSIGN_OR_RETURN(d->pkey, EcKey(*c, q, priv));
  } else if (plain_type == "ssh-ed25519") {
    KX_ASSIGN_OR_RETURN(auto pk, r.String());
    KX_ASSIGN_OR_RETURN(auto sk, r.String());
    if (pk.size() != 32 || sk.size() != 64 || sk.substr(32) != pk)
      return kErrMalformed.Wrap("ssh: ed25519 private key");
    d->kind = KeyKind::kEd25519;
    KX_ASSIGN_OR_RETURN(d->pkey, Ed25519Key(pk, sk.substr(0, 32)));
  } else {
    return kErrUnsupportedKey.Wrap(fmt::format("private key {:?}", plain_type.substr(0, 64)));
  }
  KX_ASSIGN_OR_RETURN(std::string fields, PublicFields(d->kind, d->pkey.get()));
  d->blob = Writer().String(d->type).Raw(fields).Take();
  KX_ASSIGN_OR_RETURN(PublicKey pub, PublicKey::FromBlob(d->blob));
  if (cert.valid() && !(cert.Plain() == pub)) return Error("ssh: certificate is for another key");
  return KeyData::MakePrivate(std::move(d), cert.valid() ? cert : pub);
}

Result<PrivateKey> PrivateKey::WithCertificate(const PublicKey& cert) const {
  if (!cert.IsCertificate()) return Error("ssh: not a certificate");
  if (!(cert.Plain() == pub_.Plain())) return Error("ssh: certificate is for another key");
  return KeyData::MakePrivate(d_, cert);
}

namespace {

constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";

struct KeyCipher {
  const char* name;
  const char* evp;
  size_t key_len, iv_len, block, tag_len;
};
constexpr KeyCipher kKeyCiphers[] = {
    {"none", nullptr, 0, 0, 8, 0},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, 0},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, 0},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 16, 0},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 16, 0},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, 16},
};

Result<std::string> DecryptKeySection(const KeyCipher& c, std::string_view key, std::string_view iv,
                                      std::string_view in, std::string_view tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* ci = EVP_get_cipherbyname(c.evp);
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  bool gcm = c.tag_len != 0;
  bool ok = ci && EVP_DecryptInit_ex(ctx, ci, nullptr, nullptr, nullptr) == 1;
  if (ok && gcm) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1;
  ok = ok && EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data())) == 1;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1;
  if (ok && gcm)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                             const_cast<char*>(tag.data())) == 1;
  bool fin = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return OpensslError("ssh: decrypting private key");
  if (!fin) {
    ERR_clear_error();
    return kErrIncorrectPassphrase;
  }
  out.resize(n + m);
  return out;
}

Result<ParsedPrivateKey> ParseOpenssh(std::string_view text, std::optional<std::string_view> passphrase) {
  size_t b = text.find(kOpensshBegin);
  size_t e = text.find(kOpensshEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b)
    return kErrMalformed.Wrap("ssh: OpenSSH private key armour");
  KX_ASSIGN_OR_WRAP(std::string raw, Base64Decode(text.substr(b + kOpensshBegin.size(), e - b - kOpensshBegin.size())),
                    "ssh: OpenSSH private key");
  if (!std::string_view(raw).starts_with(kOpensshMagic)) return kErrMalformed.Wrap("ssh: OpenSSH private key magic");
  Reader r(std::string_view(raw).substr(kOpensshMagic.size()));
  KX_ASSIGN_OR_RETURN(auto cipher_name, r.String());
  KX_ASSIGN_OR_RETURN(auto kdf_name, r.String());
  KX_ASSIGN_OR_RETURN(auto kdf_opts, r.String());
  KX_ASSIGN_OR_RETURN(uint32_t nkeys, r.U32());
  if (nkeys != 1) return kErrMalformed.Wrap(fmt::format("ssh: {} keys in one file", nkeys));
  KX_ASSIGN_OR_RETURN(auto pub_blob, r.String());
  KX_ASSIGN_OR_RETURN(auto section, r.String());
  const KeyCipher* c = nullptr;
  for (auto& kc : kKeyCiphers)
    if (cipher_name == kc.name) c = &kc;
  if (!c) return kErrUnsupportedKey.Wrap(fmt::format("key file cipher {:?}", std::string(cipher_name)));
  std::string_view tag;
  if (c->tag_len) {
    KX_ASSIGN_OR_RETURN(tag, r.Raw(c->tag_len));
  }
  std::string plain;
  if (std::string(cipher_name) == "none") {
    if (kdf_name != "none") return kErrMalformed.Wrap("ssh: kdf without cipher");
    plain = std::string(section);
  } else {
    if (kdf_name != "bcrypt") return kErrUnsupportedKey.Wrap(fmt::format("key file kdf {:?}", std::string(kdf_name)));
    if (!passphrase) return kErrPassphraseRequired;
    Reader kr(kdf_opts);
    KX_ASSIGN_OR_RETURN(auto salt, kr.String());
    KX_ASSIGN_OR_RETURN(uint32_t rounds, kr.U32());
    if (rounds > 1u << 16) return kErrMalformed.Wrap("ssh: too many kdf rounds");
    if (section.size() % c->block != 0) return kErrMalformed.Wrap("ssh: encrypted section is not whole blocks");
    KX_ASSIGN_OR_RETURN(std::string kiv, BcryptPbkdf(*passphrase, salt, rounds, c->key_len + c->iv_len));
    auto dec = DecryptKeySection(*c, std::string_view(kiv).substr(0, c->key_len),
                                 std::string_view(kiv).substr(c->key_len), section, tag);
    Wipe(kiv);
    if (!dec) return dec.error();
    plain = std::move(*dec);
  }
  Reader pr(plain);
  KX_ASSIGN_OR_RETURN(uint32_t check1, pr.U32());
  KX_ASSIGN_OR_RETURN(uint32_t check2, pr.U32());
  if (check1 != check2) {
    Wipe(plain);
    return passphrase ? kErrIncorrectPassphrase : kErrMalformed.Wrap("ssh: private key check bytes differ");
  }
  auto key = ReadPrivateFields(pr);
  if (!key) {
    Wipe(plain);
    return key.error();
  }
  ParsedPrivateKey out;
  out.key = std::move(*key);
  auto comment = pr.String();
  if (!comment) return comment.error();
  out.comment = std::string(*comment);
  std::string_view pad = pr.Rest();
  for (size_t i = 0; i < pad.size(); ++i)
    if (static_cast<uint8_t>(pad[i]) != i + 1) return kErrMalformed.Wrap("ssh: private key padding");
  if (out.key.Public().Plain().Blob() != pub_blob) return kErrMalformed.Wrap("ssh: public and private halves differ");
  Wipe(plain);
  return out;
}

}  // namespace

Result<ParsedPrivateKey> ParsePrivateKey(std::string_view text, std::optional<std::string_view> passphrase) {
  if (text.find(kOpensshBegin) != std::string_view::npos) return ParseOpenssh(text, passphrase);
  bool encrypted = text.find("ENCRYPTED") != std::string_view::npos;
  if (encrypted && !passphrase) return kErrPassphraseRequired;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  struct Pass {
    std::string_view p;
  } pass{passphrase.value_or("")};
  auto cb = [](char* buf, int size, int, void* u) -> int {
    auto* p = static_cast<Pass*>(u);
    if (static_cast<int>(p->p.size()) > size) return -1;
    std::memcpy(buf, p->p.data(), p->p.size());
    return static_cast<int>(p->p.size());
  };
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(bio, nullptr, cb, &pass);
  BIO_free(bio);
  if (!pk) {
    if (encrypted) {
      ERR_clear_error();
      return kErrIncorrectPassphrase;
    }
    return WithCause(kErrMalformed, OpensslError("ssh: reading PEM private key"));
  }
  KX_ASSIGN_OR_RETURN(auto d, DataFromPkey(PkeyPtr(pk)));
  if (d->kind == KeyKind::kRsa) KX_TRY(CheckRsaSize(d->pkey.get()));
  KX_ASSIGN_OR_RETURN(PublicKey pub, PublicKey::FromBlob(d->blob));
  ParsedPrivateKey out;
  out.key = KeyData::MakePrivate(std::move(d), pub);
  return out;
}

std::string PrivateKey::MarshalOpenSSH(std::string_view comment) const {
  Writer sec;
  uint32_t check = 0;
  std::string rnd = RandomBytes(4);
  std::memcpy(&check, rnd.data(), 4);
  sec.U32(check).U32(check);
  PrivateKey plain = KeyData::MakePrivate(d_, pub_.Plain());
  std::string fields = plain.MarshalPrivateFields();
  sec.Raw(fields).String(comment);
  Wipe(fields);
  for (uint8_t i = 1; sec.data().size() % 8 != 0; ++i) sec.U8(i);
  std::string s = sec.Take();
  Writer w;
  w.Raw(kOpensshMagic).String("none").String("none").String("").U32(1).String(pub_.Plain().Blob()).String(s);
  Wipe(s);
  std::string b64 = Base64Encode(w.data());
  std::string out = std::string(kOpensshBegin) + "\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += std::string(kOpensshEnd) + "\n";
  return out;
}

}  // namespace kx::ssh
