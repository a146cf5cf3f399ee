/*
 * Builds, serialises, parses and decrypts JSON Web Encryption objects. Encrypt makes a random
 * content key and passes it to the recipient by RSA-OAEP-256 or by ECDH-ES with AES key wrap. It
 * then seals the plaintext with AES-256-GCM, using the base64url protected header as AAD, and ends
 * by running Check. Parse chooses ParseCompact or ParseFlattened; both fill a Jwe from dotted or
 * JSON text and also end in Check, which merges the headers and stores alg_, enc_, kid_,
 * epk_json_, apu_ and apv_. Decrypt reads those stored fields, so it relies on Check having
 * passed.
 */
#include "lib/jose/jwe.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "lib/jose/internal.h"

namespace kx::jose {

using namespace internal;  // NOLINT: this library's own helpers

namespace {

// Content encryption (RFC 7518 §5). For the CBC rows the key is the MAC key
// followed by the AES key, and the tag is the leading half of the HMAC.
struct Content {
  // The enc header value that selects this row.
  std::string_view enc;
  // Sizes in bytes. For CBC rows, cek_size covers both halves of the key, so A128CBC-HS256 takes
  // 32 bytes: 16 for HMAC and 16 for AES.
  size_t cek_size, iv_size, tag_size;
  // Function pointer, called each time a context is initialised, that returns the OpenSSL cipher.
  const EVP_CIPHER* (*cipher)();
  const char* hmac_digest;  // null for GCM
};
// The order of rows matters only to the linear searches below; each enc name appears once.
constexpr std::array<Content, 6> kContents{{
    {"A128GCM", 16, 12, 16, EVP_aes_128_gcm, nullptr},
    {"A192GCM", 24, 12, 16, EVP_aes_192_gcm, nullptr},
    {"A256GCM", 32, 12, 16, EVP_aes_256_gcm, nullptr},
    {"A128CBC-HS256", 32, 16, 16, EVP_aes_128_cbc, "SHA256"},
    {"A192CBC-HS384", 48, 16, 24, EVP_aes_192_cbc, "SHA384"},
    {"A256CBC-HS512", 64, 16, 32, EVP_aes_256_cbc, "SHA512"},
}};
// The only enc that Encrypt produces.
constexpr std::string_view kA256Gcm = "A256GCM";

// Linear search by exact name; nullptr means the enc is unknown, and callers turn that into
// Unsupported.
const Content* ContentFor(std::string_view enc) {
  for (const auto& c : kContents) {
    if (c.enc == enc) return &c;
  }
  return nullptr;
}

// One ECDH-ES+AES-KW algorithm: the KDF output length it needs and its AES wrap cipher.
struct KeyWrap {
  std::string_view alg;
  size_t kek_size;
  const EVP_CIPHER* (*cipher)();
};
constexpr std::array<KeyWrap, 3> kKeyWraps{{
    {"ECDH-ES+A128KW", 16, EVP_aes_128_wrap},
    {"ECDH-ES+A192KW", 24, EVP_aes_192_wrap},
    {"ECDH-ES+A256KW", 32, EVP_aes_256_wrap},
}};
struct RsaOaep {
  std::string_view alg;
  const EVP_MD* (*md)();  // for both the label hash and MGF1
};
// Decrypt accepts both rows, but Encrypt only emits RSA-OAEP-256.
constexpr std::array<RsaOaep, 2> kRsaOaeps{{
    {"RSA-OAEP", EVP_sha1},
    {"RSA-OAEP-256", EVP_sha256},
}};
// The only RSA algorithm Encrypt produces; plain RSA-OAEP falls through to RefusedAlg there.
constexpr std::string_view kRsaOaep256 = "RSA-OAEP-256";

// Returns nullptr for names outside kRsaOaeps, the same way as ContentFor.
const RsaOaep* RsaOaepFor(std::string_view alg) {
  for (const auto& r : kRsaOaeps) {
    if (r.alg == alg) return &r;
  }
  return nullptr;
}

// Names that are recognised and deliberately refused, with the reason.
Error RefusedAlg(std::string_view alg) {
  if (alg == "RSA1_5") {
    return Unsupported("JWE alg \"RSA1_5\" is refused: RSA PKCS#1 v1.5 key transport is open to padding-oracle attacks");
  }
  // Any other unmatched alg gets this generic refusal.
  return Unsupported(fmt::format("JWE alg {:?} is not supported", alg));
}

// Linear search; nullptr when alg is not one of the three ECDH-ES+AxxxKW names.
const KeyWrap* KeyWrapFor(std::string_view alg) {
  for (const auto& k : kKeyWraps) {
    if (k.alg == alg) return &k;
  }
  return nullptr;
}

// Fresh random bytes for content keys, IVs and the OAEP fallback key. The int cast assumes n fits
// an int, which holds for every size in the tables.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Never seen on a working system; a zero key must not go out silently.
    std::abort();
  }
  return out;
}

// Byte-pointer views for OpenSSL calls. The non-const overload lets OpenSSL write into a
// std::string buffer.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Appends v as four big-endian bytes, so 0x00000100 becomes 00 00 01 00.
void PutLen(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Concat KDF over SHA-256 with the JWA other-info layout.
Result<std::string> ConcatKdf(std::string_view z, std::string_view alg, std::string_view apu,
                              std::string_view apv, size_t key_size) {
  // The other-info block is each of alg, apu and apv prefixed by a 32-bit length, then the key
  // length in bits. A 16-byte KEK gives a final field of 128.
  std::string other;
  PutLen(other, static_cast<uint32_t>(alg.size()));
  other += alg;
  PutLen(other, static_cast<uint32_t>(apu.size()));
  other += apu;
  PutLen(other, static_cast<uint32_t>(apv.size()));
  other += apv;
  PutLen(other, static_cast<uint32_t>(key_size * 8));
  std::string out;
  // Each round hashes counter || Z || other-info and adds 32 bytes. For a 16-byte or 32-byte KEK
  // one round is enough, and resize trims the output to the length asked for.
  for (uint32_t round = 1; out.size() < key_size; ++round) {
    std::string input;
    PutLen(input, round);
    input += z;
    input += other;
    unsigned char md[32];
    unsigned int md_len = 0;
    if (EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha256(), nullptr) != 1) {
      return ossl::LastError("SHA-256");
    }
    out.append(reinterpret_cast<char*>(md), md_len);
    // Wipes the copy of the shared secret held in the round input.
    ossl::Cleanse(input);
  }
  out.resize(key_size);
  return out;
}

// The usual two-call OpenSSL pattern: the first derive with a null buffer reports the size, and
// the second fills z. The final resize keeps only what was written.
Result<std::string> Ecdh(const ossl::Key& priv, const ossl::Key& peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return ossl::LastError("ECDH");
  }
  std::string z(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), U(z), &n) != 1) return ossl::LastError("ECDH");
  z.resize(n);
  return z;
}

// AES key wrap (RFC 3394) in either direction; unwrap checks the integrity value.
Result<std::string> AesKw(const KeyWrap& kw, std::string_view kek, std::string_view in, bool wrap) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ossl::LastError("EVP_CIPHER_CTX_new");
  // OpenSSL refuses the wrap ciphers unless this flag is set on the context.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), kw.cipher(), nullptr, U(kek), nullptr, wrap ? 1 : 0) != 1) {
    return ossl::LastError("AES key wrap");
  }
  // Wrapping adds 8 bytes of integrity value, so a 32-byte CEK wraps to 40; the extra 16 are
  // headroom, and the buffer is trimmed to n + fin.
  std::string out(in.size() + 16, '\0');
  int n = 0, fin = 0;
  if (EVP_CipherUpdate(ctx.get(), U(out), &n, U(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), U(out) + n, &fin) != 1) {
    // Every unwrap failure, including a wrong integrity value, is reported as the single
    // kErrDecrypt, with the OpenSSL error queue cleared.
    ERR_clear_error();
    return kErrDecrypt;
  }
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

// The order of calls matters: the IV length is set before the key and IV are given, the AAD goes
// in with a null output buffer before the plaintext, and the tag is read only after Final.
Result<std::string> GcmSeal(const Content& c, std::string_view key, std::string_view iv, std::string_view aad,
                            std::string_view plain, std::string& tag) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size(), '\0');
  int n = 0;
  // tag is an out-parameter sized to the row's tag length, which is 16 bytes for the GCM rows.
  tag.assign(c.tag_size, '\0');
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), c.cipher(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(c.tag_size), U(tag)) != 1) {
    // GCM Final adds no bytes, so out already has the plaintext length.
    return ossl::LastError("AES-GCM");
  }
  return out;
}

Result<std::string> GcmOpen(const Content& c, std::string_view key, std::string_view iv, std::string_view aad,
                            std::string_view cipher, std::string_view tag) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(cipher.size(), '\0');
  // A mutable copy is needed because the set-tag control takes a non-const pointer.
  std::string t(tag);
  int n = 0;
  // The expected tag must be set before DecryptFinal_ex, which is the call that checks it. Any
  // failure, including a tag mismatch, becomes kErrDecrypt after the partial plaintext is wiped.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c.cipher(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &n, U(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), U(t)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + n, &n) != 1) {
    ERR_clear_error();
    ossl::Cleanse(out);
    return kErrDecrypt;
  }
  return out;
}

// The CBC rows' tag over AAD || IV || ciphertext || AAD length in bits (64-bit big-endian).
Result<std::string> CbcHmacTag(const Content& c, std::string_view mac_key, std::string_view aad, std::string_view iv,
                               std::string_view cipher) {
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // Selects the HMAC hash by name from the row, for example "SHA256" for A128CBC-HS256.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(c.hmac_digest), 0),
      OSSL_PARAM_construct_end(),
  };
  // The AAD length as a 64-bit bit count, written as two 32-bit halves. A 100-byte AAD gives 800
  // bits, encoded as 00 00 00 00 00 00 03 20.
  std::string al;
  PutLen(al, static_cast<uint32_t>((static_cast<uint64_t>(aad.size()) * 8) >> 32));
  PutLen(al, static_cast<uint32_t>(static_cast<uint64_t>(aad.size()) * 8));
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t md_len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), U(mac_key), mac_key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), U(aad), aad.size()) != 1 || EVP_MAC_update(ctx.get(), U(iv), iv.size()) != 1 ||
      EVP_MAC_update(ctx.get(), U(cipher), cipher.size()) != 1 || EVP_MAC_update(ctx.get(), U(al), al.size()) != 1 ||
      EVP_MAC_final(ctx.get(), md, &md_len, sizeof md) != 1 || md_len < c.tag_size) {
    return ossl::LastError("HMAC");
  }
  // Truncates the HMAC to tag_size, so SHA-512's 64 bytes become 32.
  return std::string(reinterpret_cast<char*>(md), c.tag_size);
}

// Checks the tag before any block is decrypted, so a changed token can't
// probe the padding.
Result<std::string> CbcHmacOpen(const Content& c, std::string_view key, std::string_view iv, std::string_view aad,
                                std::string_view cipher, std::string_view tag) {
  // The first half of the key is the MAC key and the second half is the AES key; a 64-byte
  // A256CBC-HS512 key splits into 32 and 32.
  std::string_view mac_key = key.substr(0, key.size() / 2);
  std::string_view enc_key = key.substr(key.size() / 2);
  KX_ASSIGN_OR_RETURN(std::string want, CbcHmacTag(c, mac_key, aad, iv, cipher));
  // The comparison is done by ossl::Equal, not by ==.
  if (!ossl::Equal(want, tag)) return kErrDecrypt;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Plus 16 bytes of block headroom; the padding is removed by Final and the length is trimmed to
  // n + fin.
  std::string out(cipher.size() + 16, '\0');
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c.cipher(), nullptr, U(enc_key), U(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &n, U(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + n, &fin) != 1) {
    ERR_clear_error();
    ossl::Cleanse(out);
    return kErrDecrypt;
  }
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

// holder owns the context, and the returned raw pointer is valid only while holder lives. The same
// digest is set for both the OAEP label hash and MGF1.
Result<EVP_PKEY_CTX*> OaepCtx(const ossl::Key& key, const RsaOaep& oaep, bool encrypt, PkeyCtxPtr& holder) {
  holder.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!holder || (encrypt ? EVP_PKEY_encrypt_init(holder.get()) : EVP_PKEY_decrypt_init(holder.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(holder.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(holder.get(), oaep.md()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(holder.get(), oaep.md()) != 1) {
    return ossl::LastError("RSA-OAEP");
  }
  return holder.get();
}

Result<std::string> OaepEncrypt(const ossl::Key& key, const RsaOaep& oaep, std::string_view cek) {
  PkeyCtxPtr holder;
  KX_ASSIGN_OR_RETURN(EVP_PKEY_CTX * ctx, OaepCtx(key, oaep, true, holder));
  size_t n = 0;
  if (EVP_PKEY_encrypt(ctx, nullptr, &n, U(cek), cek.size()) != 1) return ossl::LastError("RSA-OAEP");
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx, U(out), &n, U(cek), cek.size()) != 1) return ossl::LastError("RSA-OAEP");
  out.resize(n);
  return out;
}

// The content key, or a random one when unwrapping fails: the failure then
// shows only as a failed tag, so a token can't probe the padding.
std::string OaepDecrypt(const ossl::Key& key, const RsaOaep& oaep, std::string_view wrapped, size_t cek_size) {
  std::string fallback = RandomBytes(cek_size);
  PkeyCtxPtr holder;
  auto ctx = OaepCtx(key, oaep, false, holder);
  // A wrapped key whose length differs from the modulus size in bytes cannot be a valid OAEP
  // block, so the fallback is used.
  if (!ctx || wrapped.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) return fallback;
  // The buffer is the size of the modulus, which bounds the recovered plaintext.
  std::string out(wrapped.size(), '\0');
  size_t n = out.size();
  // A decrypted key whose length does not match the enc's cek_size is treated the same as a
  // padding failure.
  if (EVP_PKEY_decrypt(*ctx, U(out), &n, U(wrapped), wrapped.size()) != 1 || n != cek_size) {
    ERR_clear_error();
    return fallback;
  }
  out.resize(n);
  return out;
}

// A missing optional member yields an empty string. A present member must be a base64url string.
Result<std::string> B64Member(const nlohmann::ordered_json& j, std::string_view name, bool required) {
  auto it = j.find(name);
  if (it == j.end()) {
    if (required) return Malformed(fmt::format("JWE has no {}", name));
    return std::string();
  }
  if (!it->is_string()) return Malformed(fmt::format("JWE member {} is not a string", name));
  return B64Decode(it->get_ref<const std::string&>(), fmt::format("JWE {}", name));
}

// Appends "name":raw_json, adding a comma only once something follows the opening brace.
void AppendMember(std::string& out, std::string_view name, std::string_view raw_json) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += raw_json;
}

void AppendB64Member(std::string& out, std::string_view name, std::string_view bytes) {
  AppendMember(out, name, "\"" + B64Encode(bytes) + "\"");
}

}  // namespace

// Merges the protected, unprotected and per-recipient headers into one object, then checks alg,
// enc and the part sizes. It fills the fields that Decrypt reads, so every path that builds a Jwe
// ends here.
Result<void> Jwe::Check() {
  nlohmann::ordered_json joint = nlohmann::ordered_json::object();
  // An empty protected header is allowed in the flattened form, and the merge then starts from an
  // empty object.
  if (!protected_b64_.empty()) {
    KX_ASSIGN_OR_RETURN(std::string prot_text, B64Decode(protected_b64_, "JWE protected header"));
    KX_ASSIGN_OR_RETURN(joint, ParseObject(prot_text, "JWE protected header"));
  }
  if (auto crit = joint.find("crit"); crit != joint.end()) {
    // Only the first name is examined; any crit in the protected header ends in an error.
    if (!crit->is_array() || crit->empty() || !(*crit)[0].is_string()) {
      return Malformed("JWE crit must be a non-empty list of names");
    }
    // No extension is understood here, so every critical one is refused.
    return Unsupported(fmt::format("JWE critical header {:?} is not understood", (*crit)[0].get<std::string>()));
  }
  // A name that appears in more than one header is rejected rather than overwritten, and crit may
  // not appear outside the protected header.
  for (const std::string* extra : {&unprotected_json_, &recipient_json_}) {
    if (extra->empty()) continue;
    KX_ASSIGN_OR_RETURN(auto obj, ParseObject(*extra, "JWE unprotected header"));
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key() == "crit") return Malformed("JWE crit must be in the protected header");
      if (joint.contains(it.key())) return Malformed(fmt::format("JWE header {:?} appears twice", it.key()));
      joint[it.key()] = it.value();
    }
  }
  // This is recorded before the refusals below, so it holds the merged header even when Check then
  // fails.
  header_json_ = WriteJSON(joint);
  if (joint.contains("zip")) return Unsupported("JWE compression (zip) is refused");
  KX_ASSIGN_OR_RETURN(alg_, TextMember(joint, "alg"));
  KX_ASSIGN_OR_RETURN(enc_, TextMember(joint, "enc"));
  KX_ASSIGN_OR_RETURN(kid_, TextMember(joint, "kid"));
  if (alg_.empty() || enc_.empty()) return Malformed("JWE header needs alg and enc");
  const Content* content = ContentFor(enc_);
  if (!content) return Unsupported(fmt::format("JWE enc {:?} is not supported", enc_));
  // For example, GCM requires a 12-byte IV and a 16-byte tag; the error gives sizes in bits.
  if (iv_.size() != content->iv_size) return Malformed(fmt::format("JWE iv must be {} bits", content->iv_size * 8));
  if (tag_.size() != content->tag_size) {
    return Malformed(fmt::format("JWE tag must be {} bits", content->tag_size * 8));
  }
  // CBC ciphertext must be one or more 16-byte blocks.
  if (content->hmac_digest && (ciphertext_.empty() || ciphertext_.size() % 16 != 0)) {
    return Malformed("JWE ciphertext must be whole AES blocks");
  }
  // The RSA path needs only a non-empty encrypted key. Its length is checked at decryption against
  // the modulus.
  if (RsaOaepFor(alg_)) {
    if (encrypted_key_.empty()) return Malformed("JWE has no encrypted key");
    return Ok();
  }
  if (!KeyWrapFor(alg_)) return RefusedAlg(alg_);
  // An AES-wrapped key is always 8 bytes longer than the CEK: 40 bytes for A256GCM.
  if (encrypted_key_.size() != content->cek_size + 8) return Malformed("JWE encrypted key has the wrong size");
  auto epk = joint.find("epk");
  if (epk == joint.end() || !epk->is_object()) return Malformed("JWE header has no epk");
  // The ephemeral key must be an EC public key. Its JSON is kept for Decrypt to parse again.
  KX_ASSIGN_OR_WRAP(Jwk eph, Jwk::Parse(epk->dump()), "JWE epk");
  if (eph.kty() != KeyType::kEC) return Unsupported("JWE epk must be an EC key");
  if (eph.IsPrivate()) return Malformed("JWE epk holds a private key");
  epk_json_ = epk->dump();
  KX_ASSIGN_OR_RETURN(std::string apu, TextMember(joint, "apu"));
  KX_ASSIGN_OR_RETURN(std::string apv, TextMember(joint, "apv"));
  // A missing apu or apv is read as text first, and the decoded bytes feed the KDF in Decrypt.
  KX_ASSIGN_OR_RETURN(apu_, B64Decode(apu, "JWE apu"));
  KX_ASSIGN_OR_RETURN(apv_, B64Decode(apv, "JWE apv"));
  return Ok();
}

// The five dot-separated parts have no place for unprotected headers or AAD, so those objects are
// refused.
Result<std::string> Jwe::Compact() const {
  if (protected_b64_.empty() || !unprotected_json_.empty() || !recipient_json_.empty() || aad_) {
    return Error("a JWE with unprotected headers or AAD has no compact form");
  }
  std::string out;
  // Capacity is only an estimate of the base64url growth; the string still grows if needed.
  out.reserve(protected_b64_.size() + (encrypted_key_.size() + ciphertext_.size()) * 4 / 3 + 64);
  out += protected_b64_;
  // Each part is base64url-encoded; the protected header is already in that form.
  for (const std::string* part : {&encrypted_key_, &iv_, &ciphertext_, &tag_}) {
    out += '.';
    out += B64Encode(*part);
  }
  return out;
}

// Optional members are written only when present. encrypted_key, iv, ciphertext and tag are always
// written, even when empty.
std::string Jwe::Flattened() const {
  std::string out = "{";
  out.reserve(ciphertext_.size() * 4 / 3 + 1024);
  if (!protected_b64_.empty()) AppendMember(out, "protected", "\"" + protected_b64_ + "\"");
  if (!unprotected_json_.empty()) AppendMember(out, "unprotected", unprotected_json_);
  if (!recipient_json_.empty()) AppendMember(out, "header", recipient_json_);
  AppendB64Member(out, "encrypted_key", encrypted_key_);
  if (aad_) AppendB64Member(out, "aad", *aad_);
  AppendB64Member(out, "iv", iv_);
  AppendB64Member(out, "ciphertext", ciphertext_);
  AppendB64Member(out, "tag", tag_);
  out += '}';
  return out;
}

Result<Jwe> Encrypt(std::string_view plaintext, const Jwk& recipient, std::string_view alg, std::string_view enc) {
  // Falls back to the recipient key's alg when none is given.
  if (alg.empty()) alg = recipient.alg();
  if (alg.empty()) return Unsupported("no key-management algorithm given for the JWE");
  // Only what this system sends is made here; Decrypt reads every row.
  if (enc != kA256Gcm) return Unsupported(fmt::format("JWE enc {:?} is not supported", enc));
  // Safe to dereference because enc was just matched to a table row.
  const Content& content = *ContentFor(enc);
  std::string cek = RandomBytes(content.cek_size);
  Jwe jwe;
  nlohmann::ordered_json header;
  header["alg"] = alg;
  header["enc"] = enc;
  if (!recipient.kid().empty()) header["kid"] = recipient.kid();
  if (alg == kRsaOaep256) {
    if (recipient.kty() != KeyType::kRSA) return Unsupported("RSA-OAEP-256 needs an RSA key");
    // A key size below 2048 bits is refused before any encryption takes place.
    if (recipient.key().bits() < 2048) return Unsupported("RSA keys below 2048 bits are refused");
    KX_ASSIGN_OR_RETURN(jwe.encrypted_key_, OaepEncrypt(recipient.key(), *RsaOaepFor(alg), cek));
  } else if (const KeyWrap* kw = KeyWrapFor(alg)) {
    if (recipient.kty() != KeyType::kEC) return Unsupported(fmt::format("{} needs an EC key", alg));
    // A fresh ephemeral key on the recipient's curve. Encrypt passes empty apu and apv, and the
    // header carries neither.
    KX_ASSIGN_OR_RETURN(Jwk eph, Jwk::Generate("EC", recipient.crv()));
    KX_ASSIGN_OR_RETURN(std::string z, Ecdh(eph.key(), recipient.key()));
    KX_ASSIGN_OR_RETURN(std::string kek, ConcatKdf(z, alg, "", "", kw->kek_size));
    // z and kek are wiped as soon as their last use is over.
    ossl::Cleanse(z);
    KX_ASSIGN_OR_RETURN(jwe.encrypted_key_, AesKw(*kw, kek, cek, true));
    ossl::Cleanse(kek);
    KX_ASSIGN_OR_RETURN(Jwk eph_pub, eph.Public());
    header["epk"] = nlohmann::ordered_json::parse(eph_pub.ToJSON());
  } else {
    return RefusedAlg(alg);
  }
  // The base64url text of the header, not the decoded JSON, is the GCM AAD, and Decrypt rebuilds
  // the AAD the same way.
  jwe.protected_b64_ = B64Encode(WriteJSON(header));
  jwe.iv_ = RandomBytes(content.iv_size);
  KX_ASSIGN_OR_RETURN(jwe.ciphertext_, GcmSeal(content, cek, jwe.iv_, jwe.protected_b64_, plaintext, jwe.tag_));
  ossl::Cleanse(cek);
  // Fills alg_, enc_ and the other parsed fields so the result can be serialised or passed to
  // Decrypt.
  KX_TRY(jwe.Check());
  return jwe;
}

Result<Jwe> ParseCompact(std::string_view token) {
  std::array<std::string_view, 5> parts;
  size_t n = 0;
  // Splits on dots. "a.b.c.d.e" gives five parts; a sixth dot-separated part fails the n ==
  // parts.size() test before it is stored, and fewer than five fail the check after the loop.
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    if (n == parts.size()) return Malformed("compact JWE must have five parts");
    parts[n++] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != parts.size()) return Malformed("compact JWE must have five parts");
  // Empty middle parts are allowed here, and Check decides whether their sizes fit.
  if (parts[0].empty()) return Malformed("JWE has no protected header");
  Jwe jwe;
  jwe.protected_b64_ = std::string(parts[0]);
  KX_ASSIGN_OR_RETURN(jwe.encrypted_key_, B64Decode(parts[1], "JWE encrypted_key"));
  KX_ASSIGN_OR_RETURN(jwe.iv_, B64Decode(parts[2], "JWE iv"));
  KX_ASSIGN_OR_RETURN(jwe.ciphertext_, B64Decode(parts[3], "JWE ciphertext"));
  KX_ASSIGN_OR_RETURN(jwe.tag_, B64Decode(parts[4], "JWE tag"));
  KX_TRY(jwe.Check());
  return jwe;
}

Result<Jwe> ParseFlattened(std::string_view json) {
  KX_ASSIGN_OR_RETURN(auto j, ParseObject(json, "JWE"));
  // The general form is reduced to the flattened form by copying only header and encrypted_key
  // from the single recipient to the top level.
  if (auto rs = j.find("recipients"); rs != j.end()) {
    // The general form: with one recipient it says what the flattened form does.
    if (j.contains("header") || j.contains("encrypted_key")) {
      return Malformed("JWE has both a recipients list and a recipient of its own");
    }
    if (!rs->is_array() || rs->empty()) return Malformed("JWE recipients must be a non-empty list");
    if (rs->size() != 1) return Unsupported(fmt::format("JWE with {} recipients is not supported", rs->size()));
    nlohmann::ordered_json rec = (*rs)[0];
    if (!rec.is_object()) return Malformed("JWE recipient is not an object");
    j.erase("recipients");
    for (auto it = rec.begin(); it != rec.end(); ++it) {
      if (it.key() == "header" || it.key() == "encrypted_key") j[it.key()] = it.value();
    }
  }
  Jwe jwe;
  if (auto it = j.find("protected"); it != j.end()) {
    if (!it->is_string()) return Malformed("JWE member protected is not a string");
    jwe.protected_b64_ = it->get<std::string>();
  }
  // unprotected and header must be JSON objects; they are kept as re-serialised text for Check to
  // parse again.
  for (auto [name, out] : {std::pair{"unprotected", &jwe.unprotected_json_}, std::pair{"header", &jwe.recipient_json_}}) {
    if (auto it = j.find(name); it != j.end()) {
      if (!it->is_object()) return Malformed(fmt::format("JWE member {} is not an object", name));
      *out = it->dump();
    }
  }
  // encrypted_key may be absent; Check decides whether the alg needs it.
  KX_ASSIGN_OR_RETURN(jwe.encrypted_key_, B64Member(j, "encrypted_key", false));
  KX_ASSIGN_OR_RETURN(jwe.iv_, B64Member(j, "iv", true));
  KX_ASSIGN_OR_RETURN(jwe.ciphertext_, B64Member(j, "ciphertext", true));
  KX_ASSIGN_OR_RETURN(jwe.tag_, B64Member(j, "tag", true));
  // aad_ is set only when the member exists, so an absent aad and an empty one stay distinct.
  if (j.contains("aad")) {
    KX_ASSIGN_OR_RETURN(jwe.aad_, B64Member(j, "aad", true));
  }
  KX_TRY(jwe.Check());
  return jwe;
}

// Leading whitespace followed by '{' selects the JSON form; anything else, including empty input,
// is parsed as compact.
Result<Jwe> Parse(std::string_view token) {
  size_t first = token.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && token[first] == '{') return ParseFlattened(token);
  return ParseCompact(token);
}

// Relies on Check having filled alg_, enc_, epk_json_, apu_ and apv_. Symmetric keys are refused.
Result<std::string> Decrypt(const Jwe& jwe, const Jwk& key) {
  if (!key.IsPrivate() || key.kty() == KeyType::kOct) return Error("JWE decryption needs a private RSA or EC key");
  const Content* content = ContentFor(jwe.enc_);
  if (!content) return Unsupported(fmt::format("JWE enc {:?} is not supported", jwe.enc_));
  std::string cek;
  if (const RsaOaep* oaep = RsaOaepFor(jwe.alg_)) {
    if (key.kty() != KeyType::kRSA) return Error(fmt::format("{} needs an RSA key", jwe.alg_));
    // This step cannot fail: a wrong key yields a random CEK, and the failure shows up later at
    // the tag check.
    cek = OaepDecrypt(key.key(), *oaep, jwe.encrypted_key_, content->cek_size);
  } else if (const KeyWrap* kw = KeyWrapFor(jwe.alg_)) {
    KX_ASSIGN_OR_RETURN(Jwk eph, Jwk::Parse(jwe.epk_json_));
    if (key.kty() != KeyType::kEC) return Error(fmt::format("{} needs an EC key", jwe.alg_));
    // ECDH needs both keys on one curve, so a mismatch is refused before deriving.
    if (key.crv() != eph.crv()) return Error("JWE epk is on another curve than the key");
    KX_ASSIGN_OR_RETURN(std::string z, Ecdh(key.key(), eph.key()));
    KX_ASSIGN_OR_RETURN(std::string kek, ConcatKdf(z, jwe.alg_, jwe.apu_, jwe.apv_, kw->kek_size));
    ossl::Cleanse(z);
    auto unwrapped = AesKw(*kw, kek, jwe.encrypted_key_, false);
    ossl::Cleanse(kek);
    // On an unwrap failure this returns AesKw's kErrDecrypt.
    if (!unwrapped) return unwrapped.error();
    cek = std::move(*unwrapped);
    // A KEK that unwraps to a key of the wrong length for enc is reported as a decryption failure.
    if (cek.size() != content->cek_size) {
      ossl::Cleanse(cek);
      return kErrDecrypt;
    }
  } else {
    return RefusedAlg(jwe.alg_);
  }
  // The AAD is the protected header's base64url text, plus "." and the base64url of aad_ when that
  // member exists, for example "eyJ...J9.YWFk".
  std::string aad = jwe.protected_b64_;
  if (jwe.aad_) aad += "." + B64Encode(*jwe.aad_);
  // Rows with an HMAC digest use CBC-HMAC; the others use GCM.
  auto plain = content->hmac_digest ? CbcHmacOpen(*content, cek, jwe.iv_, aad, jwe.ciphertext_, jwe.tag_)
                                    : GcmOpen(*content, cek, jwe.iv_, aad, jwe.ciphertext_, jwe.tag_);
  ossl::Cleanse(cek);
  return plain;
}

}  // namespace kx::jose
