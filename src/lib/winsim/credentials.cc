/*
 * Implements the simulated Credential Manager and DPAPI on top of the host's JSON state documents.
 * Credential records sit in the "creds" array of the "credentials" document. Each record's blob is
 * sealed with AES-256-GCM under a key derived by HMAC-SHA256 from the host secret and the owner's
 * SID, with the lower-cased target bound as associated data. The protect/unprotect functions seal
 * under a separate per-SID key from the same secret and put a magic tag and the SID in front.
 * Every public call except List first runs CheckFault, then resolves CurrentIdentity, then works
 * inside internal::Locked, with the write flag set for changes.
 */
#include "lib/winsim/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

#include "base/random.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/security.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

using internal::EqualFold;
using internal::json;
using internal::State;

namespace {

// Creates an empty "creds" array on first use and returns a reference into the document, so
// callers edit the stored list in place.
json& Creds(State& st) {
  json& doc = st.Doc("credentials");
  if (!doc.contains("creds")) doc["creds"] = json::array();
  return doc["creds"];
}

// Declared ahead because FromJson needs both before their definitions below.
std::string CredKey(State& st, const std::string& owner);
Result<std::string> Open(const std::string& key, std::string_view aad, std::string_view sealed);

// The missing-field defaults match Credential's own (type 1, persist 2). A blob that fails to open
// fails the whole conversion.
Result<Credential> FromJson(State& st, const json& c) {
  Credential out;
  out.flags = c.value("flags", 0u);
  out.type = c.value("type", 1u);
  out.target = c.value("target", "");
  out.comment = c.value("comment", "");
  out.last_written = c.value("last_written", int64_t{0});
  // The associated data is the lower-cased stored target, as Write seals it, so a record opens
  // whatever case the caller used to look it up.
  KX_ASSIGN_OR_RETURN(out.blob, Open(CredKey(st, c.value("owner", "")), internal::Lower(c.value("target", "")),
                                     internal::Unhex(c.value("blob", ""))));
  out.persist = c.value("persist", 2u);
  out.target_alias = c.value("target_alias", "");
  out.user = c.value("user", "");
  return out;
}

// Owner and type must match exactly, while the target matches without regard to case. A record
// with no "type" counts as type 1.
bool Matches(const json& c, const std::string& owner, std::string_view target, uint32_t type) {
  return c.value("owner", "") == owner && c.value("type", 1u) == type && EqualFold(c.value("target", ""), target);
}

// Layout of a plain DPAPI blob: these 8 bytes, one byte of SID length, the SID, then the output of
// Seal.
constexpr std::string_view kMagic = "KXDPAPI1";
// Blobs with a data description: magic, SID, then the sealed
// (2-byte description length, description, data).
constexpr std::string_view kMagicDescribed = "KXDPAPI2";

// HMAC-SHA256 keyed by the host secret over the purpose string gives 32 bytes, the AES-256 key
// size. The "cred:" and "dpapi:" prefixes keep the credential key and the DPAPI key for the same
// SID apart.
std::string DeriveKey(const std::string& secret, const std::string& purpose) {
  unsigned char out[32];
  unsigned int len = sizeof out;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string SecretOf(State& st) { return internal::Unhex(st.Doc("host").value("secret", "")); }

// Copies the secret out under a read lock, so the DPAPI functions encrypt without holding the
// lock.
Result<std::string> HostSecret(const Host& host) {
  std::string secret;
  KX_TRY(internal::Locked(host, false, [&](State& st) -> Result<void> {
    secret = SecretOf(st);
    return Ok();
  }));
  return secret;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The OpenSSL calls take non-const unsigned char pointers even for buffers they only read, so this
// cast lets const strings be passed.
unsigned char* U(const char* p) { return reinterpret_cast<unsigned char*>(const_cast<char*>(p)); }

// AES-256-GCM: iv (12) | tag (16) | ciphertext; `aad` is bound to it.
Result<std::string> Seal(const std::string& key, std::string_view aad, std::string_view data) {
  // Each call draws a fresh random 12-byte IV, so sealing the same data twice gives different
  // blobs.
  std::string iv = CryptoRand().Bytes(12);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the ciphertext is exactly as long as the data, and Final writes
  // nothing past it.
  std::string ct(data.size(), '\0');
  unsigned char tag[16];
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key.data()), U(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad.data()), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(ct.data()), &len, U(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(ct.data()) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
    return SysError(ERROR_INVALID_DATA);
  // Output is iv, then tag, then ciphertext; for example, 5 bytes of data give 12 + 16 + 5 = 33
  // bytes.
  return iv + std::string(reinterpret_cast<char*>(tag), 16) + ct;
}

// The 28-byte minimum is the IV plus the tag; an empty ciphertext is accepted.
Result<std::string> Open(const std::string& key, std::string_view aad, std::string_view sealed) {
  if (sealed.size() < 28) return SysError(ERROR_INVALID_DATA);
  std::string iv(sealed.substr(0, 12));
  std::string tag(sealed.substr(12, 16));
  std::string_view ct = sealed.substr(28);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string pt(ct.size(), '\0');
  int len = 0;
  // The expected tag must be set before DecryptFinal_ex. Final fails when the tag, the associated
  // data or the key does not match, and every such failure becomes ERROR_INVALID_DATA.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key.data()), U(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad.data()), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(pt.data()), &len, U(ct.data()), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, U(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(pt.data()) + len, &len) != 1)
    return SysError(ERROR_INVALID_DATA);
  return pt;
}

// Credential blobs are kept sealed to their owner and target, as Windows
// keeps them protected at rest.
std::string CredKey(State& st, const std::string& owner) { return DeriveKey(SecretOf(st), "cred:" + owner); }

}  // namespace

// The fault check runs before validation, so an injected fault wins even over bad arguments. The
// blob may be at most 2560 bytes, and persist must be 1 to 3.
Result<void> Credentials::Write(const Credential& cred) {
  KX_TRY(internal::CheckFault(host_, "CredWriteW", cred.target));
  if (cred.target.empty() || cred.persist < 1 || cred.persist > 3 || cred.blob.size() > 2560)
    return SysError(ERROR_INVALID_PARAMETER);
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host_));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    // Sealing happens inside the lock because the key needs the host secret from the state.
    KX_ASSIGN_OR_RETURN(std::string sealed, Seal(CredKey(st, me.sid), internal::Lower(cred.target), cred.blob));
    json& list = Creds(st);
    // Removes every record of this owner, type and case-folded target before appending. Rewriting
    // a target in different case therefore replaces the old record and keeps the new spelling.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const json& c) { return Matches(c, me.sid, cred.target, cred.type); }),
               list.end());
    // last_written is always the time of this write; the caller's value is ignored.
    list.push_back(json{{"owner", me.sid},
                        {"flags", cred.flags},
                        {"type", cred.type},
                        {"target", cred.target},
                        {"comment", cred.comment},
                        {"last_written", internal::NowFiletime()},
                        {"blob", internal::Hex(sealed)},
                        {"persist", cred.persist},
                        {"target_alias", cred.target_alias},
                        {"user", cred.user}});
    return Ok();
  });
}

Result<Credential> Credentials::Read(std::string_view target, uint32_t type) const {
  KX_TRY(internal::CheckFault(host_, "CredReadW", target));
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host_));
  Credential out;
  // Only the caller's own records are searched, and the first match is returned. Another account's
  // credential for the same target stays invisible and gives ERROR_NOT_FOUND.
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& c : Creds(st))
      if (Matches(c, me.sid, target, type)) {
        KX_ASSIGN_OR_RETURN(out, FromJson(st, c));
        return Ok();
      }
    return SysError(ERROR_NOT_FOUND);
  }));
  return out;
}

// Erases only the first match. Write keeps at most one record per owner, type and folded target,
// so one erase is enough.
Result<void> Credentials::Delete(std::string_view target, uint32_t type) {
  KX_TRY(internal::CheckFault(host_, "CredDeleteW", target));
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host_));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& list = Creds(st);
    auto it = std::find_if(list.begin(), list.end(), [&](const json& c) { return Matches(c, me.sid, target, type); });
    if (it == list.end()) return SysError(ERROR_NOT_FOUND);
    list.erase(it);
    return Ok();
  });
}

// There is no fault check here. A single record that fails to open aborts the whole list with its
// error.
Result<std::vector<Credential>> Credentials::List() const {
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host_));
  std::vector<Credential> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& c : Creds(st))
      if (c.value("owner", "") == me.sid) {
        KX_ASSIGN_OR_RETURN(Credential cred, FromJson(st, c));
        out.push_back(std::move(cred));
      }
    return Ok();
  }));
  return out;
}

// Entropy is the associated data, so the same entropy must be given to open the blob. The key
// depends on the caller's SID.
Result<std::string> ProtectData(std::string_view data, std::string_view entropy, const Host& host) {
  KX_TRY(internal::CheckFault(host, "CryptProtectData"));
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host));
  KX_ASSIGN_OR_RETURN(std::string secret, HostSecret(host));
  KX_ASSIGN_OR_RETURN(std::string sealed, Seal(DeriveKey(secret, "dpapi:" + me.sid), entropy, data));
  std::string blob(kMagic);
  // The SID length is stored in one byte, which UnprotectData reads back to find where the SID
  // ends.
  blob.push_back(static_cast<char>(me.sid.size()));
  return blob + me.sid + sealed;
}

Result<std::string> UnprotectData(std::string_view blob, std::string_view entropy, const Host& host) {
  KX_TRY(internal::CheckFault(host, "CryptUnprotectData"));
  // The checks run in order: the magic and the length byte, then the bounds of the SID, then the
  // owner, and only then decryption.
  if (!blob.starts_with(kMagic) || blob.size() < kMagic.size() + 1) return SysError(ERROR_INVALID_DATA);
  size_t sid_len = static_cast<unsigned char>(blob[kMagic.size()]);
  size_t pos = kMagic.size() + 1;
  if (blob.size() < pos + sid_len) return SysError(ERROR_INVALID_DATA);
  std::string sid(blob.substr(pos, sid_len));
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host));
  // A blob made by another account is rejected before any decryption is tried, with the same
  // ERROR_INVALID_DATA as tampering.
  if (sid != me.sid) return SysError(ERROR_INVALID_DATA);
  KX_ASSIGN_OR_RETURN(std::string secret, HostSecret(host));
  // Everything after the SID goes to Open, so a changed byte there or the wrong entropy fails the
  // tag check.
  return Open(DeriveKey(secret, "dpapi:" + me.sid), entropy, blob.substr(pos + sid_len));
}

Result<std::string> ProtectDataDescribed(std::string_view data, std::string_view description,
                                         std::string_view entropy, const Host& host) {
  KX_TRY(internal::CheckFault(host, "CryptProtectData"));
  // The description's length has to fit the 2-byte prefix, so at most 65535 bytes.
  if (description.size() > 0xFFFF) return SysError(ERROR_INVALID_PARAMETER);
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host));
  KX_ASSIGN_OR_RETURN(std::string secret, HostSecret(host));
  // The description goes inside the sealed plaintext, so it is both hidden and authenticated. For
  // example, description "ab" gives the plaintext 0x00 0x02 'a' 'b' followed by the data.
  std::string plain;
  // The length is written big-endian: high byte first, then low byte.
  plain.push_back(static_cast<char>(description.size() >> 8));
  plain.push_back(static_cast<char>(description.size() & 0xFF));
  plain.append(description);
  plain.append(data);
  KX_ASSIGN_OR_RETURN(std::string sealed, Seal(DeriveKey(secret, "dpapi:" + me.sid), entropy, plain));
  std::string blob(kMagicDescribed);
  blob.push_back(static_cast<char>(me.sid.size()));
  return blob + me.sid + sealed;
}

Result<UnprotectedData> UnprotectDataDescribed(std::string_view blob, std::string_view entropy, const Host& host) {
  // The two magics differ only in their last character, so this prefix test tells the formats
  // apart. Old blobs get an empty description.
  if (blob.starts_with(kMagic)) {
    KX_ASSIGN_OR_RETURN(std::string data, UnprotectData(blob, entropy, host));
    return UnprotectedData{std::move(data), ""};
  }
  KX_TRY(internal::CheckFault(host, "CryptUnprotectData"));
  // From here the parsing mirrors UnprotectData, using the second magic.
  if (!blob.starts_with(kMagicDescribed) || blob.size() < kMagicDescribed.size() + 1) return SysError(ERROR_INVALID_DATA);
  size_t sid_len = static_cast<unsigned char>(blob[kMagicDescribed.size()]);
  size_t pos = kMagicDescribed.size() + 1;
  if (blob.size() < pos + sid_len) return SysError(ERROR_INVALID_DATA);
  std::string sid(blob.substr(pos, sid_len));
  KX_ASSIGN_OR_RETURN(Identity me, CurrentIdentity(host));
  if (sid != me.sid) return SysError(ERROR_INVALID_DATA);
  KX_ASSIGN_OR_RETURN(std::string secret, HostSecret(host));
  KX_ASSIGN_OR_RETURN(std::string plain, Open(DeriveKey(secret, "dpapi:" + me.sid), entropy, blob.substr(pos + sid_len)));
  if (plain.size() < 2) return SysError(ERROR_INVALID_DATA);
  // Big-endian decoding of the prefix; for example, bytes 0x01 0x02 give 256 + 2 = 258.
  size_t dlen = (static_cast<unsigned char>(plain[0]) << 8) | static_cast<unsigned char>(plain[1]);
  // A stated length longer than what was decrypted is rejected, not truncated.
  if (plain.size() < 2 + dlen) return SysError(ERROR_INVALID_DATA);
  return UnprotectedData{plain.substr(2 + dlen), plain.substr(2, dlen)};
}

}  // namespace kx::winsim
