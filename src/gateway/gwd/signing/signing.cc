/*
 * Verifies the signed blocks of a session log and decodes each block's payload into Frames. The
 * insecure verifier only parses. Ed25519Verifier keeps state across calls: the current key id and
 * period, the next expected counter, a per-key-id cache of fetched public keys, and, with hash
 * checking, the hash of the last accepted block. Blocks must therefore reach one instance in file
 * order.
 */
#include "gateway/gwd/signing/signing.h"

#include <openssl/evp.h>

#include "base/errorf.h"
#include "base/openssl_ptr.h"
#include "base/text.h"
#include "blockseal/blockseal.h"
#include "lib/log/logger.h"
#include "svc/connection_log/connection_log.pb.h"

namespace kx::gateway::gwd::signing {

// Defined here, where Frames is a complete type, so the header can keep only a forward
// declaration.
void FramesDeleter::operator()(connection_log::Frames* f) const { delete f; }

namespace {

// The Frames object is owned by FramesPtr from the start, so it is freed when parsing fails.
// ParseFromArray takes an int size.
Result<FramesPtr> DecodeFrames(std::string_view data) {
  FramesPtr frames(new connection_log::Frames);
  if (!frames->ParseFromArray(data.data(), int(data.size()))) {
    return Error("malformatted data frames: cannot parse invalid wire-format data");
  }
  return frames;
}

// Hashes the raw bytes given to it. n receives the digest length, 32 bytes for SHA-512/256.
std::string Sha512_256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha512_256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

// No key, period, counter or signature is checked; the context is unused.
Result<FramesPtr> InsecureEd25519Verifier::Verify(const Context&, std::string_view block) {
  KX_ASSIGN_OR_WRAP(auto parsed, blockseal::Parse(block), "unexpected error trying to parse block");
  return DecodeFrames(parsed.Data);
}

Ed25519Verifier::Ed25519Verifier(KeyFetcher client, bool verify_hashes)
    : client_(std::move(client)), verify_hashes_(verify_hashes) {}

// Fetches keys at most once per key id, and caches even an empty list. A failed fetch is not
// cached, so a later call tries again. The period is a 1-based index into the list: period 2
// selects keys[1].
Result<std::string> Ed25519Verifier::SigningKey(const Context& ctx, const std::string& key_id, uint16_t period) {
  auto it = cached_signing_keys_.find(key_id);
  if (it == cached_signing_keys_.end()) {
    KX_ASSIGN_OR_WRAP(auto keys, client_(ctx, key_id),
                      "unexpected error retrieving gateway signing keys from ZNA platform");
    it = cached_signing_keys_.emplace(key_id, std::move(keys)).first;
  }
  const auto& keys = it->second;
  // Period 0 would make the index underflow, and a period past the list has no key.
  if (period == 0 || period > keys.size()) {
    return Error("invalid block: key reference does not correspond to any known valid signing key");
  }
  const jose::Jwk& key = keys[period - 1];
  // The comparison is exact, so "Ed25519" spelled in mixed case is refused here.
  if (key.alg() != "ED25519") {
    return Errorf("invalid signing key: key references unknown signature algorithm '{}'", key.alg());
  }
  // n goes in as the buffer size and comes back as the written length. Any length other than
  // kPublicKeySize is refused.
  std::string raw(blockseal::kPublicKeySize, '\0');
  size_t n = raw.size();
  if (key.kty() != jose::KeyType::kOKP || key.crv() != "Ed25519" || !key.key() ||
      EVP_PKEY_get_raw_public_key(key.key().get(), reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 ||
      n != raw.size()) {
    return Error("invalid signing key: could not use key data as an ed25519 public key");
  }
  return raw;
}

// Checks run in this order: parse, period, counter, key lookup, signature, decoding, then the hash
// chain. The key id and period state change before the later checks, but the counter advances only
// when a block passes everything.
Result<FramesPtr> Ed25519Verifier::Verify(const Context& ctx, std::string_view block) {
  KX_ASSIGN_OR_WRAP(auto parsed, blockseal::Parse(block), "unexpected error trying to parse signed block");
  const std::string key_id(parsed.KeyID);
  // A new key id resets the period baseline to the block's own period. The period may therefore
  // drop across a key id change, e.g. kid-a at 2, then kid-b at 1.
  if (key_id != current_key_id_) {
    current_key_id_ = key_id;
    current_period_increment_ = parsed.PeriodIncrement;
  }
  // An equal period passes unchanged, and a higher one raises the baseline for later blocks.
  if (parsed.PeriodIncrement > current_period_increment_) {
    current_period_increment_ = parsed.PeriodIncrement;
  } else if (parsed.PeriodIncrement < current_period_increment_) {
    return Error("invalid block: signing key identifier specifies invalid time period");
  }
  // Counters start at 1 and must rise by exactly one per block, so a skip, a repeat or a counter
  // of 0 is refused.
  if (parsed.Counter != next_block_counter_) {
    return Errorf(
        "unexpected block counter '{}' does not match expected counter '{}'. data may have been removed from the "
        "session log",
        parsed.Counter, next_block_counter_);
  }
  KX_ASSIGN_OR_RETURN(std::string public_key, SigningKey(ctx, key_id, parsed.PeriodIncrement));
  KX_TRY_WRAP(parsed.Verify(public_key), "validation with signing key failed");
  KX_ASSIGN_OR_RETURN(auto frames, DecodeFrames(parsed.Data));

  // The first block has no predecessor, so its previous hash is not compared. The hash of every
  // accepted block is kept for the next one.
  if (verify_hashes_) {
    if (next_block_counter_ > 1) {
      log::WithField("block_counter", int64_t(parsed.Counter)).Debug("verifying hash for preceding block");
      if (frames->previous_block_sha512_256() != prev_block_sha512_256_hash_) {
        return Errorf(
            "block {} hash does not match expected hash: expected {}, got {}. this log file may have been "
            "tampered with!",
            parsed.Counter, HexEncode(frames->previous_block_sha512_256()), HexEncode(prev_block_sha512_256_hash_));
      }
    }
    prev_block_sha512_256_hash_ = Sha512_256(block);
  } else if (!frames->previous_block_sha512_256().empty()) {
    return Errorf(
        "block {} contains data that is inconsistent with the log format version. this log file may have been "
        "tampered with!",
        parsed.Counter);
  }
  // Reached only after every check has passed.
  ++next_block_counter_;
  log::WithField("block_counter", int64_t(parsed.Counter)).Debug("verified block integrity");
  return frames;
}

}  // namespace kx::gateway::gwd::signing
