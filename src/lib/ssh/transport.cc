/*
 * Implements the SSH transport layer over a byte stream: the identification exchange, algorithm
 * negotiation, ephemeral key exchange with a host-key signature, per-direction packet sealing and
 * opening, and rekeying. Handshake sends and reads identification lines and then hands the first
 * KEXINIT to RunKex; afterwards ReadPacket runs RunKex itself whenever the peer sends KEXINIT, and
 * WritePacket starts one when the byte or time limit is reached. RunKex builds two DirectionState
 * objects from the derived keys and swaps them in around NEWKEYS, while WritePacket holds back
 * non-key-exchange payloads until that swap is done. State shared with writers (failed_, the kex
 * flags, counters, negotiated results) is guarded by wmu_; the read buffer, in_ and seq_in_ belong
 * to the single reading thread.
 */
#include "lib/ssh/transport.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/cause.h"
#include "base/errorf.h"
#include "base/openssl_ptr.h"
#include "lib/ssh/crypto.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

// Lost attaches its cause to kErrConnectionLost, and kex errors attach theirs to kErrKexFailed, so
// callers can test an error against these sentinels.
const Error kErrConnectionLost = Error::Sentinel("ssh: connection lost");
const Error kErrKexFailed = Error::Sentinel("ssh: key exchange failed");
const Error kErrHostKey = Error::Sentinel("ssh: host key rejected");

namespace {

// Upper bound on the packet_length field that check_len in Open accepts, 256 KiB, so a peer cannot
// make Peek grow the read buffer without limit.
constexpr size_t kMaxPacket = 256 * 1024;
// How many lines Handshake reads while waiting for the peer's identification before it gives up.
constexpr size_t kMaxVersionLines = 1024;

// Preference order matters: Choose takes the first client entry the server also lists.
// BuildKexInit offers these lists when the config leaves a list empty, and Handshake rejects
// config names missing from them.
const std::vector<std::string> kKexAlgos = {
    "curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"};
const std::vector<std::string> kCiphers = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com",
                                           "aes256-gcm@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr"};
const std::vector<std::string> kMacs = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                        "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1-etm@openssh.com",
                                        "hmac-sha1"};
const std::vector<std::string> kHostKeyAlgos = {
    "ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com",
    "rsa-sha2-256-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "rsa-sha2-512",
    "rsa-sha2-256",
    "ssh-rsa"};

// kGcm and kChacha carry their own 16-byte tag; kNone needs a separate MAC.
enum class Aead { kNone, kGcm, kChacha };
// key_len and iv_len are the byte counts derived for a direction, and block is the unit that
// padding and length checks align to.
struct CipherSpec {
  std::string_view name;
  const char* evp;
  size_t key_len, iv_len, block;
  Aead aead;
};
// Entry 0, "none", is the state before the first NEWKEYS: its null evp makes Seal send plain
// packets. It cannot be agreed, since our offer always comes from kCiphers or a config list
// checked against it. ChaCha20 takes 64 key bytes, two 32-byte keys, and no derived IV.
constexpr CipherSpec kCipherSpecs[] = {
    {"none", nullptr, 0, 0, 8, Aead::kNone},
    {"chacha20-poly1305@openssh.com", "ChaCha20", 64, 0, 8, Aead::kChacha},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, Aead::kGcm},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, Aead::kGcm},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, Aead::kNone},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, Aead::kNone},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, Aead::kNone},
};
// len is both the HMAC output length (the tag on the wire) and the derived MAC key length; etm
// means the MAC covers the encrypted packet and the length field stays in clear.
struct MacSpec {
  std::string_view name;
  const char* md;
  size_t len;
  bool etm;
};
constexpr MacSpec kMacSpecs[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 32, true}, {"hmac-sha2-512-etm@openssh.com", "SHA512", 64, true},
    {"hmac-sha2-256", "SHA256", 32, false},                {"hmac-sha2-512", "SHA512", 64, false},
    {"hmac-sha1-etm@openssh.com", "SHA1", 20, true},       {"hmac-sha1", "SHA1", 20, false},
};

// Linear search over the table; nullptr for any name it does not hold.
const CipherSpec* FindCipher(std::string_view n) {
  for (auto& c : kCipherSpecs)
    if (c.name == n) return &c;
  return nullptr;
}
const MacSpec* FindMac(std::string_view n) {
  for (auto& m : kMacSpecs)
    if (m.name == n) return &m;
  return nullptr;
}

Error Lost(const Error& cause) { return WithCause(kErrConnectionLost, cause); }
Error Lost(std::string_view what) { return kErrConnectionLost.Wrap(what); }

// Message numbers 20 to 49 are the key-exchange range: WritePacket lets them through during a kex,
// and ReadPacket refuses any of them that RunKex did not consume.
bool IsKexMessage(uint8_t t) { return t >= 20 && t <= 49 && t != 0; }

// Fetched once on first use by the static initializer and kept for the life of the process, so
// each DirectionState shares the same algorithm object.
EVP_MAC* Poly1305() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return m;
}

EVP_MAC* HmacMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

// Big-endian write, e.g. 0x0000001c becomes bytes 00 00 00 1c.
void PutU32(char* p, uint32_t v) {
  p[0] = char(v >> 24), p[1] = char(v >> 16), p[2] = char(v >> 8), p[3] = char(v);
}
// Bytes go through uint8_t so values of 0x80 and above do not sign-extend into the result.
uint32_t GetU32(const char* c) {
  auto p = reinterpret_cast<const uint8_t*>(c);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

// Read-only views of the default preference lists offered when the config leaves a list empty.
const std::vector<std::string>& SupportedKex() { return kKexAlgos; }
const std::vector<std::string>& SupportedCiphers() { return kCiphers; }
const std::vector<std::string>& SupportedMacs() { return kMacs; }
const std::vector<std::string>& SupportedHostKeyAlgos() { return kHostKeyAlgos; }

namespace internal {

// One direction's packet protection. Not thread-safe; each side is used by
// one thread at a time (the reader, or writers under the write mutex). Keys
// are set once; each packet only sets a nonce, and packets are sealed and
// opened in the caller's buffers.
class DirectionState {
 public:
  // The first n bytes of the packet being read, in place and still unread;
  // the pointer is good until the next call.
  using PeekFn = std::function<Result<char*>(size_t)>;

  // A fresh state uses the "none" cipher with no MAC, so both directions send and read plain
  // packets until RunKex swaps in keyed states.
  DirectionState() : cipher_(&kCipherSpecs[0]) {}
  // Key material is wiped on destruction, along with any unused random padding.
  ~DirectionState() {
    Wipe(key_);
    Wipe(mac_key_);
    OPENSSL_cleanse(rnd_, sizeof rnd_);
  }

  // The key strings are moved into d before any OpenSSL init, so the pointers handed to OpenSSL
  // point into storage that lives as long as the contexts. mac_ is kept only for non-AEAD ciphers.
  static Result<std::unique_ptr<DirectionState>> Make(const CipherSpec* c, const MacSpec* m, std::string key,
                                                      std::string iv, std::string mac_key, bool encrypt) {
    auto d = std::make_unique<DirectionState>();
    d->cipher_ = c;
    d->mac_ = c->aead == Aead::kNone ? m : nullptr;
    d->encrypt_ = encrypt;
    d->key_ = std::move(key);
    d->iv_ = std::move(iv);
    d->mac_key_ = std::move(mac_key);
    const EVP_CIPHER* ci = EVP_get_cipherbyname(c->evp);
    if (!ci) return Errorf("ssh: cipher {} not available", c->evp);
    d->ctx_.reset(EVP_CIPHER_CTX_new());
    auto k = reinterpret_cast<const unsigned char*>(d->key_.data());
    switch (c->aead) {
      case Aead::kNone:
        if (EVP_CipherInit_ex(d->ctx_.get(), ci, nullptr, k, reinterpret_cast<const unsigned char*>(d->iv_.data()),
                              encrypt) != 1)
          return OpensslError("ssh: cipher init");
        break;
      case Aead::kGcm:
        // GCM needs the 12-byte IV length set between choosing the cipher and setting the key; the
        // IV itself is loaded per packet in Seal and Open from iv_.
        if (EVP_CipherInit_ex(d->ctx_.get(), ci, nullptr, nullptr, nullptr, encrypt) != 1 ||
            EVP_CIPHER_CTX_ctrl(d->ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
            EVP_CipherInit_ex(d->ctx_.get(), nullptr, nullptr, k, nullptr, encrypt) != 1)
          return OpensslError("ssh: cipher init");
        break;
      case Aead::kChacha:
        // The main key is the first half, the length key the second.
        d->ctx2_.reset(EVP_CIPHER_CTX_new());
        d->poly_.reset(EVP_MAC_CTX_new(Poly1305()));
        // Both ChaCha contexts are set up for encryption even when reading, because the key stream
        // is the same either way; each packet's IV is set in ChachaStart.
        if (!d->ctx2_ || !d->poly_ || EVP_CipherInit_ex(d->ctx_.get(), ci, nullptr, k, nullptr, 1) != 1 ||
            EVP_CipherInit_ex(d->ctx2_.get(), ci, nullptr, k + 32, nullptr, 1) != 1)
          return OpensslError("ssh: cipher init");
        break;
    }
    if (d->mac_) {
      // The HMAC key is loaded once here; Mac re-initialises with a null key for each packet,
      // which keeps it.
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(d->mac_->md), 0),
          OSSL_PARAM_construct_end()};
      d->hmac_.reset(EVP_MAC_CTX_new(HmacMac()));
      if (!d->hmac_ || EVP_MAC_init(d->hmac_.get(), reinterpret_cast<const unsigned char*>(d->mac_key_.data()),
                                    d->mac_key_.size(), params) != 1)
        return OpensslError("ssh: MAC init");
    }
    return d;
  }

  size_t Block() const { return cipher_->block; }
  // True when the length field travels unencrypted: GCM keeps it as AAD and EtM MACs it in clear.
  // ChaCha encrypts it under its own key, so it returns false there.
  bool LengthInClear() const { return cipher_->aead == Aead::kGcm || (mac_ && mac_->etm); }

  // Seals one packet carrying `payload` into `pkt`, replacing its contents.
  void Seal(uint32_t seq, std::string_view payload, std::string& pkt) {
    // The protocol requires at least 8-byte alignment even when the cipher block is smaller.
    const size_t block = std::max<size_t>(8, cipher_->block);
    // With AEAD or EtM the 4-byte length is outside the aligned region, so only padding_length and
    // the payload count towards alignment; otherwise the length counts too.
    const bool aad = cipher_->aead != Aead::kNone || (mac_ && mac_->etm);
    size_t base = (aad ? 1 : 5) + payload.size();
    // Example: aes128-ctr with hmac-sha2-256, block 16, 20-byte payload: base 25, pad 16-9=7, plen
    // 28, and 4+28=32 aligns. With GCM: base 21, pad 11, plen 32. With "none", block 8 and a
    // 2-byte payload: base 7, pad 1, raised to 9 since at least 4 are required.
    size_t pad = block - base % block;
    if (pad < 4) pad += block;
    const uint32_t plen = static_cast<uint32_t>(1 + payload.size() + pad);
    // 16-byte tag for AEAD, the MAC length otherwise, nothing for "none".
    const size_t tag = cipher_->aead != Aead::kNone ? 16 : mac_ ? mac_->len : 0;
    // pkt is the reused write buffer, so it keeps its capacity from packet to packet.
    pkt.resize(4 + plen + tag);
    char* c = pkt.data();
    PutU32(c, plen);
    c[4] = static_cast<char>(pad);
    std::memcpy(c + 5, payload.data(), payload.size());
    FillPadding(c + 5 + payload.size(), pad);
    // "none" has no evp: the packet stays plaintext with no tag.
    if (cipher_->evp == nullptr) return;
    auto* p = reinterpret_cast<unsigned char*>(c);
    int n = 0;
    switch (cipher_->aead) {
      case Aead::kChacha: {
        unsigned char poly_key[64];
        // The length is encrypted in place under the length key, the body under the main key from
        // block 1, and Poly1305 covers the encrypted length and body together.
        ChachaStart(seq, p, p, 4, poly_key);
        EVP_CipherUpdate(ctx_.get(), p + 4, &n, p + 4, static_cast<int>(plen));
        Poly1305Tag(poly_key, p, 4 + plen, p + 4 + plen);
        return;
      }
      case Aead::kGcm:
        // The IV is reloaded each packet, the clear length goes in as AAD with no output, and the
        // body is encrypted in place; the tag then follows the body.
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv_.data()), 1);
        EVP_EncryptUpdate(ctx_.get(), nullptr, &n, p, 4);
        EVP_EncryptUpdate(ctx_.get(), p + 4, &n, p + 4, static_cast<int>(plen));
        // GCM emits no bytes here but completes the tag, so this must run before GET_TAG.
        EVP_EncryptFinal_ex(ctx_.get(), p + 4 + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, p + 4 + plen);
        BumpIv();
        return;
      case Aead::kNone:
        // mac_ is set here: Make keeps it for every non-AEAD cipher and MakeDirection fails when
        // no MAC is found, while the MAC-less "none" state already returned above.
        if (mac_->etm) {
          // EtM encrypts only the body and MACs the clear length plus ciphertext; the other mode
          // MACs the plaintext and then encrypts length and body together.
          EVP_EncryptUpdate(ctx_.get(), p + 4, &n, p + 4, static_cast<int>(plen));
          Mac(seq, p, 4 + plen, p + 4 + plen);
        } else {
          Mac(seq, p, 4 + plen, p + 4 + plen);
          EVP_EncryptUpdate(ctx_.get(), p, &n, p, static_cast<int>(4 + plen));
        }
        return;
    }
  }

  // Opens the packet at the front of what `peek` reads and returns its
  // payload; *used is then the packet's size on the wire.
  Result<std::string> Open(uint32_t seq, const PeekFn& peek, size_t* used) {
    const size_t block = std::max<size_t>(8, cipher_->block);
    // Bounds the length to 5..kMaxPacket and checks alignment, counting the 4 length bytes when
    // they were encrypted with the body. Example with block 16: classic plen 28 gives 32, which
    // passes; GCM plen 28 gives 28, which fails.
    auto check_len = [&](uint32_t len, bool aligned_with_len) -> Result<void> {
      if (len < 5 || len > kMaxPacket) return Lost(fmt::format("packet length {} out of range", len));
      if (((aligned_with_len ? 4 : 0) + len) % block != 0)
        return Lost(fmt::format("packet length {} not a multiple of the block size", len));
      return Ok();
    };
    int n = 0;
    // The length is decrypted into a separate buffer so the peeked bytes stay ciphertext for the
    // Poly1305 check; the body is decrypted only after the tag matches.
    if (cipher_->aead == Aead::kChacha) {
      KX_ASSIGN_OR_RETURN(char* c, peek(4));
      unsigned char len[4];
      unsigned char poly_key[64];
      ChachaStart(seq, reinterpret_cast<unsigned char*>(c), len, 4, poly_key);
      const uint32_t plen = GetU32(reinterpret_cast<char*>(len));
      KX_TRY(check_len(plen, false));
      // Peek may move or grow the buffer, so c is fetched again and the earlier pointer is no
      // longer used.
      KX_ASSIGN_OR_RETURN(c, peek(4 + plen + 16));
      auto* p = reinterpret_cast<unsigned char*>(c);
      unsigned char tag[16];
      Poly1305Tag(poly_key, p, 4 + plen, tag);
      // Constant-time comparison, so timing does not reveal how many tag bytes matched.
      if (CRYPTO_memcmp(tag, p + 4 + plen, 16) != 0) return Lost("message authentication failed");
      *used = 4 + plen + 16;
      return Body(p + 4, plen);
    }
    if (cipher_->aead == Aead::kGcm) {
      KX_ASSIGN_OR_RETURN(char* c, peek(4));
      const uint32_t plen = GetU32(c);
      KX_TRY(check_len(plen, false));
      KX_ASSIGN_OR_RETURN(c, peek(4 + plen + 16));
      auto* p = reinterpret_cast<unsigned char*>(c);
      EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv_.data()), 0);
      EVP_DecryptUpdate(ctx_.get(), nullptr, &n, p, 4);
      // Decrypted in place: nothing is handed out before the tag is checked.
      EVP_DecryptUpdate(ctx_.get(), p + 4, &n, p + 4, static_cast<int>(plen));
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16, p + 4 + plen);
      int ok = EVP_DecryptFinal_ex(ctx_.get(), p + 4 + n, &n);
      // The IV advances whether or not the tag matches; on a mismatch the connection is treated as
      // lost anyway.
      BumpIv();
      if (ok != 1) {
        // Clears OpenSSL's error queue so the failed tag check is not reported by a later,
        // unrelated OpenSSL error.
        ERR_clear_error();
        return Lost("message authentication failed");
      }
      *used = 4 + plen + 16;
      return Payload(std::string_view(c + 4, plen));
    }
    const bool encrypted = cipher_->evp != nullptr;
    // EtM: the MAC is checked over the clear length and ciphertext before anything is decrypted.
    if (mac_ && mac_->etm) {
      KX_ASSIGN_OR_RETURN(char* c, peek(4));
      const uint32_t plen = GetU32(c);
      KX_TRY(check_len(plen, false));
      KX_ASSIGN_OR_RETURN(c, peek(4 + plen + mac_->len));
      auto* p = reinterpret_cast<unsigned char*>(c);
      unsigned char mac[EVP_MAX_MD_SIZE];
      Mac(seq, p, 4 + plen, mac);
      if (CRYPTO_memcmp(mac, p + 4 + plen, mac_->len) != 0) return Lost("message authentication failed");
      *used = 4 + plen + mac_->len;
      return Body(p + 4, plen);
    }
    // Classic mode has to decrypt the first block to learn the length. The whole packet is at
    // least one block, since plen is at least 5 and 4+plen is a positive multiple of the block.
    KX_ASSIGN_OR_RETURN(char* c, peek(block));
    if (encrypted) {
      auto* p = reinterpret_cast<unsigned char*>(c);
      EVP_DecryptUpdate(ctx_.get(), p, &n, p, static_cast<int>(block));
    }
    const uint32_t plen = GetU32(c);
    KX_TRY(check_len(plen, true));
    const size_t mac_len = mac_ ? mac_->len : 0;
    KX_ASSIGN_OR_RETURN(c, peek(4 + plen + mac_len));
    auto* p = reinterpret_cast<unsigned char*>(c);
    // The rest of the packet, 4+plen-block bytes, continues the same cipher stream; e.g. plen 28
    // with block 16 decrypts 16 more bytes.
    if (encrypted) EVP_DecryptUpdate(ctx_.get(), p + block, &n, p + block, static_cast<int>(4 + plen - block));
    if (mac_) {
      unsigned char mac[EVP_MAX_MD_SIZE];
      // The MAC here covers the decrypted length and body, after decryption.
      Mac(seq, p, 4 + plen, mac);
      if (CRYPTO_memcmp(mac, p + 4 + plen, mac_len) != 0) return Lost("message authentication failed");
    }
    *used = 4 + plen + mac_len;
    return Payload(std::string_view(c + 4, plen));
  }

 private:
  // Splits a decrypted body into padding_length, payload and padding. Example: body of 28 bytes
  // with a pad byte of 7 gives a 20-byte payload starting at offset 1; a pad below 4 or longer
  // than the body is refused.
  static Result<std::string> Payload(std::string_view body) {
    uint8_t pad = static_cast<uint8_t>(body[0]);
    if (pad < 4 || pad + 1u > body.size()) return Lost("bad packet padding");
    return std::string(body.substr(1, body.size() - 1 - pad));
  }

  // Decrypts a checked body of a stream cipher straight into the payload.
  Result<std::string> Body(const unsigned char* enc, uint32_t plen) {
    int n = 0;
    unsigned char pad = 0;
    EVP_CipherUpdate(ctx_.get(), &pad, &n, enc, 1);
    if (pad < 4 || pad + 1u > plen) return Lost("bad packet padding");
    std::string out(plen - 1 - pad, '\0');
    EVP_CipherUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &n, enc + 1,
                      static_cast<int>(out.size()));
    // A counter-mode key stream runs on into the next packet.
    unsigned char padding[256];
    // pad is at most 255, so the scratch buffer always holds it.
    EVP_CipherUpdate(ctx_.get(), padding, &n, enc + 1 + out.size(), pad);
    return out;
  }

  // Random padding from a pool refilled a kilobyte at a time: one call into
  // the generator per many packets, not per packet.
  void FillPadding(char* out, size_t n) {
    if (rnd_pos_ + n > sizeof rnd_) {
      if (RAND_bytes(rnd_, sizeof rnd_) != 1) abort();
      rnd_pos_ = 0;
    }
    std::memcpy(out, rnd_ + rnd_pos_, n);
    rnd_pos_ += n;
  }

  // Adds one to the 8-byte big-endian invocation counter in IV bytes 4..11, with carry; bytes 0..3
  // stay fixed. E.g. ...00 ff becomes ...01 00.
  void BumpIv() {
    for (int i = 11; i >= 4; --i)
      if (++reinterpret_cast<uint8_t&>(iv_[i]) != 0) break;
  }

  // Starts packet `seq`: runs `len` bytes of the length field from `in` to
  // `out` under the length key, fills `poly_key` with block 0 of the main key
  // (its first 32 bytes are the Poly1305 key) and leaves the main cipher at
  // block 1, where the body starts.
  void ChachaStart(uint32_t seq, const unsigned char* in, unsigned char* out, int len, unsigned char* poly_key) {
    unsigned char iv[16] = {0};
    // The leading counter bytes stay zero so each packet's stream starts at block 0; the sequence
    // number fills the last four bytes big-endian.
    iv[12] = uint8_t(seq >> 24), iv[13] = uint8_t(seq >> 16), iv[14] = uint8_t(seq >> 8), iv[15] = uint8_t(seq);
    int n = 0;
    EVP_CipherInit_ex(ctx2_.get(), nullptr, nullptr, nullptr, iv, 1);
    EVP_CipherUpdate(ctx2_.get(), out, &n, in, len);
    std::memset(poly_key, 0, 64);
    EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv, 1);
    // Encrypting 64 zero bytes yields block 0's raw key stream, which also moves the main cipher
    // on to block 1.
    EVP_CipherUpdate(ctx_.get(), poly_key, &n, poly_key, 64);
  }

  // The key is cleansed after use, so each packet's Poly1305 key serves exactly one tag.
  void Poly1305Tag(unsigned char* key, const unsigned char* data, size_t n, unsigned char* tag) {
    size_t got = 0;
    EVP_MAC_init(poly_.get(), key, 32, nullptr);
    EVP_MAC_update(poly_.get(), data, n);
    EVP_MAC_final(poly_.get(), tag, &got, 16);
    OPENSSL_cleanse(key, 64);
  }

  // HMAC of the sequence number and `n` bytes of `data` into `out`.
  void Mac(uint32_t seq, const unsigned char* data, size_t n, unsigned char* out) {
    // The sequence number is MACed ahead of the packet, so a packet replayed or reordered fails
    // the check.
    unsigned char seqb[4];
    PutU32(reinterpret_cast<char*>(seqb), seq);
    size_t got = 0;
    EVP_MAC_init(hmac_.get(), nullptr, 0, nullptr);  // same key
    EVP_MAC_update(hmac_.get(), seqb, 4);
    EVP_MAC_update(hmac_.get(), data, n);
    EVP_MAC_final(hmac_.get(), out, &got, EVP_MAX_MD_SIZE);
  }

  // Points into kCipherSpecs, which is static, so it never dangles.
  const CipherSpec* cipher_;
  const MacSpec* mac_ = nullptr;
  bool encrypt_ = false;
  std::string key_, iv_, mac_key_;
  OsslPtr<EVP_CIPHER_CTX> ctx_;
  OsslPtr<EVP_CIPHER_CTX> ctx2_;
  OsslPtr<EVP_MAC_CTX> poly_;
  OsslPtr<EVP_MAC_CTX> hmac_;
  unsigned char rnd_[1024];
  // Starts at the end of the pool so the first FillPadding call refills it.
  size_t rnd_pos_ = sizeof rnd_;
};

// One key-exchange method's ephemeral half.
class KexMethod {
 public:
  virtual ~KexMethod() = default;
  virtual const char* Md() const = 0;
  // Our public value, wire-encoded (string or mpint).
  virtual Result<std::string> Public() = 0;
  // Reads the peer's value; returns the shared secret's magnitude and the
  // peer's value as encoded on the wire.
  virtual Result<std::string> Agree(Reader& r, std::string* peer_encoded) = 0;

 protected:
  // The peer's public key of `type` from the parameters in `b`, checked, then
  // the shared secret with it.
  Result<std::string> PeerKey(const char* type, OSSL_PARAM_BLD* b, const char* what) {
    // Turns the peer's parameters into a public key, runs OpenSSL's public-key check on it, and
    // only then derives; any failure becomes kErrKexFailed with the OpenSSL cause.
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(b));
    OsslPtr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    bool ok = params && c && EVP_PKEY_fromdata_init(c.get()) == 1 &&
              EVP_PKEY_fromdata(c.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
    OsslPtr<EVP_PKEY> peer(raw);
    if (ok) {
      OsslPtr<EVP_PKEY_CTX> chk(EVP_PKEY_CTX_new(peer.get(), nullptr));
      ok = chk && EVP_PKEY_public_check(chk.get()) == 1;
    }
    if (!ok) return WithCause(kErrKexFailed, OpensslError(what));
    return Derive(std::move(peer));
  }

  // Asks for the secret's size first and then fills it. An all-zero secret is refused, since it
  // carries nothing the peer had to keep secret.
  Result<std::string> Derive(OsslPtr<EVP_PKEY> peer) {
    OsslPtr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t n = 0;
    std::string out;
    bool ok = c && EVP_PKEY_derive_init(c.get()) == 1 && EVP_PKEY_derive_set_peer(c.get(), peer.get()) == 1 &&
              EVP_PKEY_derive(c.get(), nullptr, &n) == 1;
    if (ok) {
      out.resize(n);
      ok = EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
      out.resize(n);
    }
    if (!ok) return WithCause(kErrKexFailed, OpensslError("deriving shared secret"));
    if (std::all_of(out.begin(), out.end(), [](char ch) { return ch == 0; }))
      return kErrKexFailed.Wrap("shared secret is zero");
    return out;
  }
  // Our ephemeral key, made by Public; Agree and Derive use it, so Public must run first.
  OsslPtr<EVP_PKEY> key_;
};

class X25519Kex final : public KexMethod {
 public:
  const char* Md() const override { return "SHA256"; }
  // The 32-byte raw key is sent as an SSH string.
  Result<std::string> Public() override {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    unsigned char pub[32];
    size_t n = 32;
    if (!key_ || !EVP_PKEY_get_raw_public_key(key_.get(), pub, &n)) return OpensslError("ssh: x25519 keygen");
    return Writer().String(std::string_view(reinterpret_cast<char*>(pub), n)).Take();
  }
  Result<std::string> Agree(Reader& r, std::string* enc) override {
    KX_ASSIGN_OR_RETURN(auto q, r.String());
    // X25519 values are exactly 32 bytes; a low-order peer value shows up as the all-zero secret
    // that Derive refuses.
    if (q.size() != 32) return kErrKexFailed.Wrap("peer x25519 value is not 32 bytes");
    *enc = Writer().String(q).Take();
    OsslPtr<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                       reinterpret_cast<const unsigned char*>(q.data()), q.size()));
    if (!peer) return OpensslError("ssh: x25519 peer key");
    return Derive(std::move(peer));
  }
};

class EcdhKex final : public KexMethod {
 public:
  EcdhKex(const char* group, const char* md) : group_(group), md_(md) {}
  const char* Md() const override { return md_; }
  Result<std::string> Public() override {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group_));
    if (!key_) return OpensslError("ssh: ecdh keygen");
    size_t n = 0;
    // First call asks only for the point's size, second fills it.
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
    std::string q(n, '\0');
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(q.data()), n,
                                    &n);
    return Writer().String(q).Take();
  }
  Result<std::string> Agree(Reader& r, std::string* enc) override {
    KX_ASSIGN_OR_RETURN(auto q, r.String());
    // Only the uncompressed point form, leading byte 4, is accepted.
    if (q.empty() || q[0] != 4) return kErrKexFailed.Wrap("peer ecdh point is not uncompressed");
    *enc = Writer().String(q).Take();
    OsslPtr<OSSL_PARAM_BLD> b(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_, 0);
    OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size());
    return PeerKey("EC", b.get(), "peer ecdh point");
  }

 private:
  const char* group_;
  const char* md_;
};

class DhKex final : public KexMethod {
 public:
  DhKex(const char* group, const char* md) : group_(group), md_(md) {}
  const char* Md() const override { return md_; }
  // Generates a key in the named group, then sends its public value as an mpint.
  Result<std::string> Public() override {
    OsslPtr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_), 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    bool ok = c && EVP_PKEY_keygen_init(c.get()) == 1 && EVP_PKEY_CTX_set_params(c.get(), params) == 1 &&
              EVP_PKEY_generate(c.get(), &key) == 1;
    key_.reset(key);
    if (!ok) return OpensslError("ssh: dh keygen");
    BIGNUM* pub_raw = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub_raw);
    OsslPtr<BIGNUM> pub(pub_raw);
    std::string m(BN_num_bytes(pub.get()), '\0');
    BN_bn2bin(pub.get(), reinterpret_cast<unsigned char*>(m.data()));
    return Writer().Mpint(m).Take();
  }
  Result<std::string> Agree(Reader& r, std::string* enc) override {
    KX_ASSIGN_OR_RETURN(auto f, r.Mpint());
    *enc = Writer().Mpint(f).Take();
    OsslPtr<BIGNUM> bf(BN_bin2bn(reinterpret_cast<const unsigned char*>(f.data()), static_cast<int>(f.size()), nullptr));
    OsslPtr<OSSL_PARAM_BLD> b(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_, 0);
    OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PUB_KEY, bf.get());
    // The check refuses 0, 1, p-1 and values outside the group.
    return PeerKey("DH", b.get(), "peer dh value");
  }

 private:
  const char* group_;
  const char* md_;
};

// Maps each supported name to an OpenSSL curve or group and its exchange hash; RunKex turns
// nullptr for any other name into an error.
std::unique_ptr<KexMethod> MakeKex(std::string_view name) {
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") return std::make_unique<X25519Kex>();
  if (name == "ecdh-sha2-nistp256") return std::make_unique<EcdhKex>("prime256v1", "SHA256");
  if (name == "ecdh-sha2-nistp384") return std::make_unique<EcdhKex>("secp384r1", "SHA384");
  if (name == "ecdh-sha2-nistp521") return std::make_unique<EcdhKex>("secp521r1", "SHA512");
  if (name == "diffie-hellman-group14-sha256") return std::make_unique<DhKex>("modp_2048", "SHA256");
  if (name == "diffie-hellman-group16-sha512") return std::make_unique<DhKex>("modp_4096", "SHA512");
  return nullptr;
}

}  // namespace internal

using internal::DirectionState;

// Without a configured clock the system clock is used for the rekey interval; both directions
// start unencrypted.
Transport::Transport(StreamPtr stream, TransportConfig config)
    : stream_(std::move(stream)), cfg_(std::move(config)) {
  if (!cfg_.clock) cfg_.clock = &SystemClock();
  in_ = std::make_unique<DirectionState>();
  out_ = std::make_unique<DirectionState>();
}

Transport::~Transport() { Close(); }

void Transport::Close() {
  if (stream_) (void)stream_->Close();
}

// The DISCONNECT is sent only if the transport has not already failed; afterwards failed_ makes
// every later write return this error. The stream is closed outside the lock.
void Transport::Disconnect(uint32_t reason, std::string_view description) {
  {
    std::lock_guard l(wmu_);
    if (!failed_) {
      (void)WriteRaw(Writer(kMsgDisconnect).U32(reason).String(description).String("").Take());
      failed_ = Lost(fmt::format("disconnected by us: {}", description));
    }
  }
  Close();
}

// The first recorded error wins and later ones are not stored, but e itself is still returned.
Result<void> Transport::Fail(const Error& e) {
  {
    std::lock_guard l(wmu_);
    if (!failed_) failed_ = e;
  }
  Close();
  return e;
}

Negotiated Transport::Algorithms() const {
  std::lock_guard l(wmu_);
  return negotiated_;
}

std::vector<std::string> Transport::ServerSigAlgs() const {
  std::lock_guard l(wmu_);
  return server_sig_algs_;
}

int Transport::KexCount() const {
  std::lock_guard l(wmu_);
  return kex_count_;
}

// rbuf_ holds unread bytes in [rpos_, rend_). The loop reads until n are buffered: offsets reset
// when it is empty, bytes move to the front when the tail lacks room for n or a 16 KiB read, and
// the buffer grows as needed. Example with a 32768-byte buffer, rpos_ 30000, rend_ 30010, n 100:
// the tail has 2758 bytes, so the 10 bytes move to offset 0. The returned pointer is stale after
// the next Peek.
Result<char*> Transport::Peek(size_t n) {
  constexpr size_t kMinRead = 16 * 1024;
  while (rend_ - rpos_ < n) {
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    if (rbuf_.size() - rpos_ < n || rbuf_.size() - rend_ < kMinRead) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (rbuf_.size() < std::max(n, rend_ + kMinRead)) rbuf_.resize(std::max({n, rend_ + kMinRead, kReadBuffer}));
    auto r = stream_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rbuf_.data()) + rend_, rbuf_.size() - rend_));
    if (!r) return Lost(r.error());
    if (*r == 0) return Lost("connection closed by peer");
    rend_ += *r;
  }
  return rbuf_.data() + rpos_;
}

// Copies n bytes out and consumes them.
Result<void> Transport::ReadExact(size_t n, std::string& out) {
  KX_ASSIGN_OR_RETURN(char* p, Peek(n));
  out.append(p, n);
  rpos_ += n;
  return Ok();
}

// Takes one byte at a time from the buffer so bytes after the newline stay unread for packet
// parsing. Example: "SSH-2.0-x\r\n" gives "SSH-2.0-x"; more than 255 bytes before the newline
// fails.
Result<std::string> Transport::ReadLine() {
  std::string line;
  while (true) {
    std::string c;
    KX_TRY(ReadExact(1, c));
    if (c[0] == '\n') break;
    line += c;
    if (line.size() > 255) return Lost("identification line too long");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Only the first KEXINIT carries the ext-info and strict-kex markers. A server offers only
// signature algorithms its host keys support, without duplicates and filtered by the config. The
// same cipher and MAC lists go in both directions, compression is "none" only, the language lists
// are empty, and no guessed packet follows.
std::string Transport::BuildKexInit() {
  const auto& a = cfg_.algorithms;
  std::vector<std::string> kex = a.kex.empty() ? kKexAlgos : a.kex;
  if (kex_count_ == 0) {
    kex.push_back(cfg_.server ? "ext-info-s" : "ext-info-c");
    kex.push_back(cfg_.server ? "kex-strict-s-v00@openssh.com" : "kex-strict-c-v00@openssh.com");
  }
  std::vector<std::string> hk;
  if (cfg_.server) {
    for (auto& s : cfg_.host_keys)
      for (auto& algo : SignatureAlgorithms(s->Public()))
        if (std::find(hk.begin(), hk.end(), algo) == hk.end() &&
            (a.host_keys.empty() || std::find(a.host_keys.begin(), a.host_keys.end(), algo) != a.host_keys.end()))
          hk.push_back(algo);
  } else {
    hk = a.host_keys.empty() ? kHostKeyAlgos : a.host_keys;
  }
  const auto& ciphers = a.ciphers.empty() ? kCiphers : a.ciphers;
  const auto& macs = a.macs.empty() ? kMacs : a.macs;
  Writer w(kMsgKexInit);
  w.Raw(RandomBytes(16));
  w.NameList(kex).NameList(hk).NameList(ciphers).NameList(ciphers).NameList(macs).NameList(macs);
  w.NameList({"none"}).NameList({"none"}).NameList({}).NameList({}).Bool(false).U32(0);
  return w.Take();
}

// The caller holds wmu_. The payload is kept for the exchange hash, and kex_in_progress_ makes
// WritePacket hold back other messages.
Result<void> Transport::SendKexInitLocked() {
  my_kexinit_ = BuildKexInit();
  kex_in_progress_ = true;
  sent_kexinit_ = true;
  return WriteRaw(my_kexinit_);
}

// The caller holds wmu_. The sequence number advances even if the write fails, but failed_ then
// stops all further writes. In strict mode it restarts at 0 after our NEWKEYS.
Result<void> Transport::WriteRaw(std::string_view payload) {
  if (failed_) return *failed_;
  out_->Seal(seq_out_++, payload, wbuf_);
  bytes_since_kex_ += wbuf_.size();
  auto s = stream_->Write(wbuf_);
  if (!s) {
    failed_ = Lost(s.error());
    return *failed_;
  }
  if (MsgType(payload) == kMsgNewKeys && strict_) seq_out_ = 0;
  return Ok();
}

Result<void> Transport::WritePacket(std::string payload) {
  std::lock_guard l(wmu_);
  if (failed_) return *failed_;
  // Rekeying starts only after the first exchange and never while one runs, once the byte count or
  // the interval since the last exchange is reached.
  if (!kex_in_progress_ && first_kex_done_ &&
      (bytes_since_kex_ >= cfg_.rekey_bytes || cfg_.clock->Now() - last_kex_ >= cfg_.rekey_interval)) {
    KX_TRY(SendKexInitLocked());
  }
  // During an exchange, non-kex messages are queued in order and RunKex flushes them under the new
  // keys.
  if (kex_in_progress_ && !IsKexMessage(MsgType(payload))) {
    pending_.push_back(std::move(payload));
    return Ok();
  }
  return WriteRaw(payload);
}

// Runs on the reading thread only, without wmu_. The sequence number counts every packet; the
// buffer advances only past a packet that opened.
Result<std::string> Transport::ReadRaw() {
  DirectionState::PeekFn peek = [this](size_t n) { return Peek(n); };
  size_t used = 0;
  auto p = in_->Open(seq_in_++, peek, &used);
  if (!p) return p.error();
  rpos_ += used;
  // An empty payload has no message type byte, so it is refused.
  if (p->empty()) return Lost("empty packet");
  {
    std::lock_guard l(wmu_);
    bytes_since_kex_ += p->size();
  }
  return p;
}

// Consumes transport-level messages and returns the first one meant for the caller. A peer KEXINIT
// runs a full exchange inline before reading on; any failure is recorded through Fail so writers
// see it too.
Result<std::string> Transport::ReadPacket() {
  while (true) {
    auto p = ReadRaw();
    if (!p) {
      (void)Fail(p.error());
      return p.error();
    }
    uint8_t t = MsgType(*p);
    switch (t) {
      case kMsgKexInit: {
        auto s = RunKex(std::move(*p));
        if (!s) {
          (void)Fail(s.error());
          return s.error();
        }
        continue;
      }
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        continue;
      case kMsgDisconnect: {
        Reader r(*p);
        (void)r.U8();
        DisconnectReason why;
        why.code = r.U32().value_or(0);
        why.description = std::string(r.String().value_or(""));
        // The reason code and text travel as the error's payload so callers can read them.
        Error e = Lost(fmt::format("disconnected by peer ({}): {}", why.code, why.description)).WithPayload(why);
        (void)Fail(e);
        return e;
      }
      case kMsgExtInfo: {
        Reader r(*p);
        (void)r.U8();
        auto n = r.U32();
        // At most 64 extensions are read, stopping at the first malformed pair; only
        // server-sig-algs is kept.
        for (uint32_t i = 0; n && i < *n && i < 64; ++i) {
          auto name = r.String();
          auto value = r.String();
          if (!name || !value) break;
          if (*name == "server-sig-algs") {
            std::lock_guard l(wmu_);
            server_sig_algs_ = SplitNameList(*value);
          }
        }
        continue;
      }
      default:
        break;
    }
    // Any kex-range message left here arrived outside an exchange, which is a protocol error.
    if (IsKexMessage(t)) {
      Error e = Lost(fmt::format("unexpected key-exchange message {}", t));
      (void)Fail(e);
      return e;
    }
    {
      std::lock_guard l(wmu_);
      // Same rekey check as WritePacket, so a connection that only reads still rekeys.
      if (!kex_in_progress_ && first_kex_done_ &&
          (bytes_since_kex_ >= cfg_.rekey_bytes || cfg_.clock->Now() - last_kex_ >= cfg_.rekey_interval)) {
        if (auto s = SendKexInitLocked(); !s) return s.error();
      }
    }
    return p;
  }
}

// Checks the configured algorithms and our identification before any I/O. The identification may
// be at most 253 characters so that with CRLF it fits in 255, and it may hold no CR or LF.
Result<void> Transport::Handshake(const Context& ctx) {
  const auto& a = cfg_.algorithms;
  for (auto [list, known, what] : {std::tuple{&a.kex, &kKexAlgos, "key exchange"},
                                   std::tuple{&a.ciphers, &kCiphers, "cipher"},
                                   std::tuple{&a.macs, &kMacs, "MAC"},
                                   std::tuple{&a.host_keys, &kHostKeyAlgos, "host key"}}) {
    for (auto& name : *list)
      if (std::find(known->begin(), known->end(), name) == known->end()) {
        Close();
        return kErrKexFailed.Wrap(fmt::format("unsupported {} algorithm {:?}", what, name));
      }
  }
  if (!cfg_.version.starts_with("SSH-2.0-") || cfg_.version.size() > 253 ||
      cfg_.version.find_first_of("\r\n") != std::string::npos) {
    Close();
    return kErrKexFailed.Wrap(fmt::format("identification {:?} is not \"SSH-2.0-\" and at most 253 characters",
                                          cfg_.version.substr(0, 64)));
  }
  // Closing the stream when the context ends unblocks a read stuck in the handshake.
  auto reg = ctx.OnDone([this] { Close(); });
  auto fail = [&](const Error& e) -> Result<void> {
    // The context closed the stream: the connection is lost because of it.
    if (auto err = ctx.Err()) return Fail(Lost(err->Wrap("ssh handshake")));
    return Fail(e);
  };
  if (auto s = stream_->Write(cfg_.version + "\r\n"); !s) return fail(Lost(s.error()));
  std::string peer;
  // A client skips lines sent before the server's identification; a server accepts none from its
  // client.
  for (size_t i = 0;; ++i) {
    if (i > kMaxVersionLines) return fail(Lost("no identification line from peer"));
    auto line = ReadLine();
    if (!line) return fail(line.error());
    if (line->starts_with("SSH-")) {
      peer = *line;
      break;
    }
    if (cfg_.server) return fail(Lost("client sent text before its identification"));
  }
  // "SSH-1.99-" announces a peer that also speaks protocol 2.0, so it is accepted.
  if (!peer.starts_with("SSH-2.0-") && !peer.starts_with("SSH-1.99-"))
    return fail(Lost(fmt::format("unsupported protocol version {:?}", peer.substr(0, 64))));
  // Both identification strings are kept for the exchange hash, in client/server order.
  client_version_ = cfg_.server ? peer : cfg_.version;
  server_version_ = cfg_.server ? cfg_.version : peer;
  {
    std::lock_guard l(wmu_);
    if (auto s = SendKexInitLocked(); !s) return fail(s.error());
  }
  auto p = ReadRaw();
  if (!p) return fail(p.error());
  // The peer's first packet must be KEXINIT; ReadPacket is not used since nothing else is allowed
  // yet.
  if (MsgType(*p) != kMsgKexInit) return fail(Lost(fmt::format("expected key exchange, got message {}", MsgType(*p))));
  if (auto s = RunKex(std::move(*p)); !s) return fail(s.error());
  if (auto err = ctx.Err()) return fail(*err);
  return Ok();
}

namespace {

// The client's order decides: e.g. client [a, b] and server [b, a] agree on a.
Result<std::string> Choose(const std::vector<std::string>& client, const std::vector<std::string>& server,
                           std::string_view what) {
  for (auto& c : client)
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  return kErrKexFailed.Wrap(fmt::format("no common {} algorithm (we offer {}, peer {})", what, JoinNameList(client),
                                        JoinNameList(server)));
}

// The ten lists in wire order: kex, host key, then cipher, MAC, compression and language, each
// client-to-server before server-to-client.
struct KexInitMsg {
  std::vector<std::string> lists[10];
  bool first_follows = false;
};

// The type byte and 16-byte cookie are skipped; the lists, the guess flag and the reserved word
// are read.
Result<KexInitMsg> ParseKexInit(std::string_view p) {
  Reader r(p);
  KexInitMsg m;
  (void)r.U8();
  KX_TRY(r.Raw(16));
  for (auto& l : m.lists) {
    KX_ASSIGN_OR_RETURN(l, r.NameList());
  }
  KX_ASSIGN_OR_RETURN(m.first_follows, r.Bool());
  KX_TRY(r.U32());
  return m;
}

// One direction's cipher and MAC (empty for an AEAD cipher).
struct DirectionAlgorithms {
  std::string cipher, mac;
  const CipherSpec* spec = nullptr;
};

// What both KEXINIT lists agree on, from the client's and the server's.
struct Agreed {
  std::string kex, host_key;
  DirectionAlgorithms c2s, s2c;
};

// A MAC is negotiated only for a non-AEAD cipher; compression must agree but the result is unused,
// and the language lists are not compared.
Result<Agreed> AgreeAlgorithms(const KexInitMsg& c, const KexInitMsg& s) {
  Agreed a;
  KX_ASSIGN_OR_RETURN(a.kex, Choose(c.lists[0], s.lists[0], "key exchange"));
  KX_ASSIGN_OR_RETURN(a.host_key, Choose(c.lists[1], s.lists[1], "host key"));
  KX_ASSIGN_OR_RETURN(a.c2s.cipher, Choose(c.lists[2], s.lists[2], "cipher"));
  KX_ASSIGN_OR_RETURN(a.s2c.cipher, Choose(c.lists[3], s.lists[3], "cipher"));
  a.c2s.spec = FindCipher(a.c2s.cipher);
  a.s2c.spec = FindCipher(a.s2c.cipher);
  if (!a.c2s.spec || !a.s2c.spec) return kErrKexFailed.Wrap("negotiated an unknown cipher");
  if (a.c2s.spec->aead == Aead::kNone) {
    KX_ASSIGN_OR_RETURN(a.c2s.mac, Choose(c.lists[4], s.lists[4], "MAC"));
  }
  if (a.s2c.spec->aead == Aead::kNone) {
    KX_ASSIGN_OR_RETURN(a.s2c.mac, Choose(c.lists[5], s.lists[5], "MAC"));
  }
  KX_TRY(Choose(c.lists[6], s.lists[6], "compression"));
  KX_TRY(Choose(c.lists[7], s.lists[7], "compression"));
  return a;
}

// The letters that name a direction's key, IV and MAC key in the derivation.
struct KeyLetters {
  char key, iv, mac;
};

// A direction's keys derived from the shared secret `k` and exchange hash `h`.
Result<std::unique_ptr<DirectionState>> MakeDirection(const DirectionAlgorithms& d,
                                                      internal::KexMethod& method, const std::string& k,
                                                      const std::string& h, const std::string& session_id,
                                                      KeyLetters letters, bool outgoing) {
  // First HASH(K || H || letter || session_id), then each further block is HASH(K || H || all
  // blocks so far), truncated to len. Example: chacha20's 64-byte key under SHA256 takes two
  // 32-byte blocks; an iv_len of 0 gives an empty IV.
  auto derive = [&](char letter, size_t len) {
    std::string kenc = Writer().Mpint(k).Take();
    std::string out = Digest(method.Md(), kenc + h + std::string(1, letter) + session_id);
    while (out.size() < len) out += Digest(method.Md(), kenc + h + out);
    out.resize(len);
    return out;
  };
  const MacSpec* m = d.spec->aead == Aead::kNone ? FindMac(d.mac) : nullptr;
  if (d.spec->aead == Aead::kNone && !m) return kErrKexFailed.Wrap("negotiated an unknown MAC");
  return DirectionState::Make(d.spec, m, derive(letters.key, d.spec->key_len), derive(letters.iv, d.spec->iv_len),
                              m ? derive(letters.mac, m->len) : "", outgoing);
}

}  // namespace

// Runs one full exchange, for the first handshake or a rekey from either side. Our KEXINIT is sent
// first if we have not sent one; then both are parsed, the ephemeral values and the signature are
// exchanged, and new keys are derived and installed around NEWKEYS.
Result<void> Transport::RunKex(std::string peer_kexinit) {
  const bool initial = !first_kex_done_;
  std::string mine;
  {
    std::lock_guard l(wmu_);
    if (!sent_kexinit_) KX_TRY(SendKexInitLocked());
    mine = my_kexinit_;
  }
  KX_ASSIGN_OR_WRAP(KexInitMsg peer, ParseKexInit(peer_kexinit), "ssh: peer KEXINIT");
  KX_ASSIGN_OR_RETURN(KexInitMsg me, ParseKexInit(mine));
  const KexInitMsg& c = cfg_.server ? peer : me;
  const KexInitMsg& s = cfg_.server ? me : peer;
  // Strict mode is set only by the first exchange and needs both markers; it requires the peer's
  // KEXINIT to be its very first packet, so seq_in_ must be 1 after it.
  if (initial) {
    strict_ = NameListHas(c.lists[0], "kex-strict-c-v00@openssh.com") && NameListHas(s.lists[0], "kex-strict-s-v00@openssh.com");
    if (strict_ && seq_in_ != 1) return kErrKexFailed.Wrap("strict key exchange: KEXINIT was not the first packet");
    if (cfg_.server) peer_ext_info_ = NameListHas(c.lists[0], "ext-info-c");
  }
  KX_ASSIGN_OR_RETURN(Agreed a, AgreeAlgorithms(c, s));
  Negotiated n;
  n.kex = a.kex;
  n.host_key = a.host_key;
  auto method = internal::MakeKex(n.kex);
  if (!method) return kErrKexFailed.Wrap(fmt::format("unknown key exchange {}", n.kex));
  // A wrongly guessed first packet from the peer is skipped.
  bool skip_guess = peer.first_follows && (peer.lists[0].empty() || peer.lists[0][0] != n.kex ||
                                           peer.lists[1].empty() || peer.lists[1][0] != n.host_key);

  // In strict mode anything but the wanted message fails, IGNORE and DEBUG included.
  auto read_kex = [&](uint8_t want) -> Result<std::string> {
    while (true) {
      KX_ASSIGN_OR_RETURN(std::string p, ReadRaw());
      uint8_t t = MsgType(p);
      if (skip_guess) {
        skip_guess = false;
        continue;
      }
      if (t == want) return p;
      if (!strict_ && (t == kMsgIgnore || t == kMsgDebug)) continue;
      if (t == kMsgDisconnect) {
        Reader r(p);
        (void)r.U8();
        uint32_t code = r.U32().value_or(0);
        return Lost(fmt::format("disconnected by peer ({}): {}", code, r.String().value_or("")));
      }
      return kErrKexFailed.Wrap(fmt::format("expected message {}, got {}", want, t));
    }
  };
  auto write_kex = [&](std::string p) -> Result<void> {
    std::lock_guard l(wmu_);
    return WriteRaw(p);
  };

  KX_ASSIGN_OR_RETURN(std::string my_pub, method->Public());
  std::string k, h, host_blob, peer_pub;
  // Hashes both identifications, both KEXINIT payloads, the host key blob, both ephemeral values
  // (already wire-encoded, so added raw) and K, which must be set before this runs.
  auto exchange_hash = [&](std::string_view c_pub, std::string_view s_pub) {
    Writer w;
    w.String(client_version_).String(server_version_);
    w.String(cfg_.server ? peer_kexinit : mine).String(cfg_.server ? mine : peer_kexinit);
    w.String(host_blob).Raw(c_pub).Raw(s_pub).Mpint(k);
    return Digest(method->Md(), w.data());
  };
  if (cfg_.server) {
    KX_ASSIGN_OR_RETURN(std::string init, read_kex(kMsgKexEcdhInit));
    Reader r(init);
    (void)r.U8();
    KX_ASSIGN_OR_RETURN(k, method->Agree(r, &peer_pub));
    KX_TRY_WRAP(r.End(), "ssh: KEX init");
    std::shared_ptr<Signer> signer;
    // The last host key that supports the negotiated algorithm is the one used.
    for (auto& hk : cfg_.host_keys)
      if (NameListHas(SignatureAlgorithms(hk->Public()), n.host_key)) signer = hk;
    if (!signer) return kErrKexFailed.Wrap("no host key for the negotiated algorithm");
    host_blob = signer->Public().Blob();
    h = exchange_hash(peer_pub, my_pub);
    KX_ASSIGN_OR_WRAP(std::string sig, signer->Sign(h, n.host_key), "ssh: signing exchange hash");
    KX_TRY(write_kex(Writer(kMsgKexEcdhReply).String(host_blob).Raw(my_pub).String(sig).Take()));
  } else {
    KX_TRY(write_kex(Writer(kMsgKexEcdhInit).Raw(my_pub).Take()));
    KX_ASSIGN_OR_RETURN(std::string reply, read_kex(kMsgKexEcdhReply));
    Reader r(reply);
    (void)r.U8();
    KX_ASSIGN_OR_RETURN(auto blob, r.String());
    host_blob = std::string(blob);
    KX_ASSIGN_OR_RETURN(k, method->Agree(r, &peer_pub));
    KX_ASSIGN_OR_RETURN(auto sig, r.String());
    KX_TRY_WRAP(r.End(), "ssh: KEX reply");
    KX_ASSIGN_OR_WRAP(PublicKey hostkey, PublicKey::FromBlob(host_blob), "ssh: server host key");
    // The key type must match the negotiated algorithm before the signature over H is checked.
    if (KeyTypeForAlgorithm(n.host_key) != hostkey.Type())
      return kErrKexFailed.Wrap(fmt::format("host key type {} for algorithm {}", hostkey.Type(), n.host_key));
    h = exchange_hash(my_pub, peer_pub);
    KX_TRY_WRAP(hostkey.Verify(h, sig, {PlainAlgorithm(n.host_key)}), "ssh: server's exchange-hash signature");
    // The host-key callback runs only on the first exchange; a rekey must present the same key.
    if (initial) {
      if (!cfg_.host_key_callback) return kErrHostKey.Wrap("no host-key check configured");
      if (auto st = cfg_.host_key_callback(hostkey); !st) return WithCause(kErrHostKey, st.error());
      server_host_key_ = hostkey;
    } else if (!(hostkey == server_host_key_)) {
      return kErrHostKey.Wrap("host key changed during re-keying");
    }
  }
  // The session id is the first exchange hash and stays fixed across rekeys.
  if (initial) session_id_ = h;

  KX_ASSIGN_OR_RETURN(auto c2s, MakeDirection(a.c2s, *method, k, h, session_id_, {'C', 'A', 'E'}, !cfg_.server));
  KX_ASSIGN_OR_RETURN(auto s2c, MakeDirection(a.s2c, *method, k, h, session_id_, {'D', 'B', 'F'}, cfg_.server));
  // Both directions are built, so the shared secret is no longer needed.
  Wipe(k);
  n.cipher_out = cfg_.server ? a.s2c.cipher : a.c2s.cipher;
  n.cipher_in = cfg_.server ? a.c2s.cipher : a.s2c.cipher;
  n.mac_out = cfg_.server ? a.s2c.mac : a.c2s.mac;
  n.mac_in = cfg_.server ? a.c2s.mac : a.s2c.mac;

  {
    std::lock_guard l(wmu_);
    // NEWKEYS still goes out under the old keys and everything after it under the new ones;
    // holding wmu_ keeps other writers from slipping a packet in between. EXT_INFO follows only on
    // the first exchange, only from a server, and only if the client asked.
    KX_TRY(WriteRaw(Writer(kMsgNewKeys).Take()));
    out_ = cfg_.server ? std::move(s2c) : std::move(c2s);
    if (initial && cfg_.server && peer_ext_info_) {
      Writer ext(kMsgExtInfo);
      ext.U32(1).String("server-sig-algs");
      ext.NameList({"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                    "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"});
      KX_TRY(WriteRaw(ext.Take()));
    }
  }
  // The peer's NEWKEYS is read under the old inbound keys before they are replaced.
  KX_TRY(read_kex(kMsgNewKeys));
  if (strict_) seq_in_ = 0;
  in_ = cfg_.server ? std::move(c2s) : std::move(s2c);

  // Marks the exchange finished, restarts the rekey counters and flushes queued writes in order
  // under the new keys; if one write fails, it and the rest stay queued and the error is returned.
  std::lock_guard l(wmu_);
  negotiated_ = n;
  kex_in_progress_ = false;
  sent_kexinit_ = false;
  first_kex_done_ = true;
  bytes_since_kex_ = 0;
  last_kex_ = cfg_.clock->Now();
  ++kex_count_;
  while (!pending_.empty()) {
    KX_TRY(WriteRaw(pending_.front()));
    pending_.pop_front();
  }
  return Ok();
}

}  // namespace kx::ssh
