// Writes gateway session logs the way a gateway does, for checks, fuzz
// corpora and benchmarks: signed blocks (blockseal) of Frames, chained by
// SHA-512/256 in format version 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "svc/connection_log/connection_log.pb.h"

namespace kx::sessionlogtest {

struct SigningKey {
  std::string key_id;
  std::string seed;        // 32-byte Ed25519 private key
  std::string public_raw;  // 32-byte public key

  // The platform's form: {"kty":"OKP","crv":"Ed25519","x":...,"alg":"ED25519","kid":...}
  std::string JwkJSON() const;
  std::string PublicPEM() const;
};

// A deterministic key: the seed is SHA-256 of `seed_text`.
SigningKey MakeKey(const std::string& key_id, const std::string& seed_text);

class LogWriter {
 public:
  explicit LogWriter(int version) : version_(version) {}

  // Seals `frames` as the next block (counter and, in version 2, the hash of
  // the previous block filled in).
  void Add(connection_log::Frames frames, const SigningKey& key, uint16_t period = 1);
  // A block exactly as given: no counter or hash bookkeeping.
  static std::string Seal(const connection_log::Frames& frames, const SigningKey& key, uint16_t period,
                          uint32_t counter);

  // The signed blocks in order; tests edit them before File().
  std::vector<std::string>& blocks() { return blocks_; }
  // Header and length-prefixed Block records.
  std::string File() const;
  static std::string Record(const std::string& signed_block);
  static std::string Header(int version);

 private:
  int version_;
  uint32_t counter_ = 0;
  std::string prev_hash_;
  std::vector<std::string> blocks_;
};

std::string Sha512_256(const std::string& data);

// Frames of a recorded interactive SSH session.
connection_log::Frame Metadata(bool ssh = true);
connection_log::Frame PtyRequest(int64_t offset, const std::string& term, uint32_t cols, uint32_t rows);
connection_log::Frame ExecRequest(int64_t offset, const std::string& command);
connection_log::Frame IoFrame(int64_t offset, connection_log::Direction dir, const std::string& data);
connection_log::Frame EndOfTransmission(int64_t offset);
connection_log::Frames FramesOf(std::vector<connection_log::Frame> frames);

// A whole session: metadata, pty, `chunks` output chunks of `chunk_size`
// bytes `per_block` frames to a block, then the end of transmission.
std::string SessionLog(int version, const SigningKey& key, int chunks, size_t chunk_size = 64, int per_block = 4,
                       bool ssh = true);

// An SSH session of four blocks: metadata and pty, then output with markup,
// invalid UTF-8 and the end of transmission.
LogWriter SampleSession(int version, const SigningKey& key);
// Into `dir`: keys.json (the platform's key list), pub.pem, ssh-v2.log,
// ssh-v1.log and tampered variants (flipped, removed, swapped, replaced,
// replaced-v1, v1-hash, appended, truncated, huge-claim, rdp, exec,
// unknown-key). Returns 0.
int WriteSamples(const std::string& dir);
// A version-2 SSH log of about `mib` MiB in blocks of about 256 KiB.
int WriteBigLog(const std::string& path, long mib);

}  // namespace kx::sessionlogtest
