/*
 * Builds gateway-style session log files for tests. Frame helpers assemble Frames, and
 * LogWriter::Add seals each set into a blockseal block with a running counter. In version 2 it
 * also sets each later block's previous-block hash to the SHA-512/256 of the sealed block before
 * it. File emits a five-byte header and then each block as a varint-length-prefixed Block message.
 * SampleSession and WriteSamples edit blocks() directly to make tampered files. WriteBigLog
 * streams records as they are sealed, so memory holds only about one block at a time.
 */
#include "logwriter.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "base/openssl_ptr.h"
#include "base/text.h"
#include "blockseal/blockseal.h"
#include "lib/ssh/wire.h"

namespace kx::sessionlogtest {

namespace {

std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Little-endian base-128 varint with seven bits per byte and the high bit set on every byte but
// the last. For example, 300 becomes 0xAC 0x02: 300 is at least 0x80, so its low byte with the
// high bit set (0xAC) is written, then 300>>7 gives 2, which is written as is.
std::string Uvarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
  return out;
}

}  // namespace

std::string Sha512_256(const std::string& data) { return Digest(EVP_sha512_256(), data); }

SigningKey MakeKey(const std::string& key_id, const std::string& seed_text) {
  SigningKey k;
  k.key_id = key_id;
  // SHA-256 output is 32 bytes, exactly the length of a raw Ed25519 private key, so any seed text
  // yields a valid, repeatable key.
  k.seed = Digest(EVP_sha256(), seed_text);
  OsslPtr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(k.seed.data()), k.seed.size()));
  k.public_raw.resize(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(k.public_raw.data()), &n);
  return k;
}

std::string SigningKey::JwkJSON() const {
  // x is the 32 raw public bytes in base64url. The key id is inserted without escaping, so it must
  // not contain quotes or backslashes.
  return R"({"kty":"OKP","crv":"Ed25519","x":")" + Base64RawURLEncode(public_raw) + R"(","alg":"ED25519","kid":")" +
         key_id + R"("})";
}

std::string SigningKey::PublicPEM() const {
  OsslPtr<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_raw.data()), public_raw.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* p = nullptr;
  long len = BIO_get_mem_data(bio, &p);
  // The memory BIO owns the buffer p points into, so the bytes are copied before BIO_free.
  std::string out(p, size_t(len));
  BIO_free(bio);
  return out;
}

std::string LogWriter::Seal(const connection_log::Frames& frames, const SigningKey& key, uint16_t period,
                            uint32_t counter) {
  auto sealed = blockseal::Seal(key.key_id, period, counter, frames.SerializeAsString(), key.seed);
  // A failed seal yields an empty string, which File still writes as a record.
  return sealed ? *sealed : std::string();
}

void LogWriter::Add(connection_log::Frames frames, const SigningKey& key, uint16_t period) {
  ++counter_;
  // The counter starts at 1 for the first block. prev_hash_ is the hash of the whole sealed output
  // of the previous block, not of its Frames. Version 1 never sets the field.
  if (version_ > 1 && counter_ > 1) frames.set_previous_block_sha512_256(prev_hash_);
  blocks_.push_back(Seal(frames, key, period, counter_));
  prev_hash_ = Sha512_256(blocks_.back());
}

// Five bytes: the letters, one byte holding the version number, then a zero byte.
std::string LogWriter::Header(int version) { return std::string("ZNA") + char(version) + '\0'; }

std::string LogWriter::Record(const std::string& signed_block) {
  connection_log::Block b;
  b.set_data(signed_block);
  std::string body = b.SerializeAsString();
  return Uvarint(body.size()) + body;
}

std::string LogWriter::File() const {
  std::string out = Header(version_);
  for (const auto& b : blocks_) out += Record(b);
  return out;
}

// Fixed ids, names and start time, so logs built from the same key are identical from run to run.
connection_log::Frame Metadata(bool ssh) {
  connection_log::Frame f;
  auto* m = f.mutable_connection_metadata();
  m->set_connection_id("conn-1");
  m->set_user_id("u-1");
  m->set_user_name("alice");
  m->set_team_name("acme");
  m->mutable_start_time()->set_seconds(1700000000);
  m->set_protocol(ssh ? "ssh" : "rdp");
  if (ssh) {
    m->mutable_ssh_connection_info()->set_ssh_username("alice");
    m->mutable_ssh_connection_info()->add_targets("web1");
  } else {
    m->mutable_rdp_connection_info()->set_rdp_username("alice");
  }
  return f;
}

connection_log::Frame PtyRequest(int64_t offset, const std::string& term, uint32_t cols, uint32_t rows) {
  connection_log::Frame f;
  f.set_offset(offset);
  auto* r = f.mutable_log_request()->mutable_request();
  r->set_channelid(1);
  r->mutable_request()->set_type("pty-req");
  r->mutable_request()->set_wantreply(true);
  // The pty-req payload per the SSH connection protocol: terminal name, columns, rows, pixel width
  // and height as zero, and an empty encoded-modes string.
  r->mutable_request()->set_payload(ssh::Writer().String(term).U32(cols).U32(rows).U32(0).U32(0).String("").Take());
  return f;
}

connection_log::Frame ExecRequest(int64_t offset, const std::string& command) {
  connection_log::Frame f;
  f.set_offset(offset);
  auto* r = f.mutable_log_request()->mutable_request();
  r->set_channelid(1);
  r->mutable_request()->set_type("exec");
  r->mutable_request()->set_payload(ssh::Writer().String(command).Take());
  return f;
}

connection_log::Frame IoFrame(int64_t offset, connection_log::Direction dir, const std::string& data) {
  connection_log::Frame f;
  f.set_offset(offset);
  auto* io = f.mutable_log_request()->mutable_io();
  io->set_channelid(1);
  io->set_direction(dir);
  io->set_data(data);
  return f;
}

connection_log::Frame EndOfTransmission(int64_t offset) {
  connection_log::Frame f;
  f.set_offset(offset);
  f.mutable_end_of_transmission()->mutable_time()->set_seconds(1700000100);
  return f;
}

connection_log::Frames FramesOf(std::vector<connection_log::Frame> frames) {
  connection_log::Frames out;
  for (auto& f : frames) *out.add_frames() = std::move(f);
  return out;
}

// For example, chunks=5 and per_block=4 give three blocks: metadata and pty, then chunks 1 to 4,
// then chunk 5 with the end of transmission. When chunks divides evenly by per_block, the last
// block holds the end of transmission alone.
std::string SessionLog(int version, const SigningKey& key, int chunks, size_t chunk_size, int per_block, bool ssh) {
  LogWriter w(version);
  w.Add(FramesOf({Metadata(ssh), PtyRequest(1000, "xterm", 80, 24)}), key);
  connection_log::Frames cur;
  for (int i = 0; i < chunks; ++i) {
    std::string data(chunk_size, char('a' + i % 26));
    data.back() = '\n';
    *cur.add_frames() = IoFrame(int64_t(i + 1) * 1000000, i % 3 == 0 ? connection_log::INCOMING : connection_log::OUTGOING, data);
    if (cur.frames_size() == per_block) {
      w.Add(std::move(cur), key);
      cur.Clear();
    }
  }
  *cur.add_frames() = EndOfTransmission(int64_t(chunks + 1) * 1000000);
  w.Add(std::move(cur), key);
  return w.File();
}

namespace {

namespace cl = connection_log;

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

}  // namespace

// An SSH session split over several blocks.
LogWriter SampleSession(int version, const SigningKey& key) {
  LogWriter w(version);
  w.Add(FramesOf({Metadata(), PtyRequest(1000, "xterm", 80, 24)}), key);
  w.Add(FramesOf({IoFrame(500000000, cl::INCOMING, "ls\r"), IoFrame(1500000000, cl::OUTGOING, "ab\r\n")}), key);
  w.Add(FramesOf({IoFrame(2000000000, cl::OUTGOING, "<html> & \"quotes\" '\r\n"),
                  IoFrame(2250000000, cl::OUTGOING, std::string("bad \xff utf8\r\n"))}),
        key);
  w.Add(FramesOf({IoFrame(3000000000, cl::OUTGOING, "bye\r\n"), EndOfTransmission(3500000000)}), key);
  return w;
}

int WriteSamples(const std::string& dir) {
  SigningKey key = MakeKey("gw-key-1", "gateway one");
  Write(dir + "/keys.json", "[" + key.JwkJSON() + "]");
  Write(dir + "/pub.pem", key.PublicPEM());

  LogWriter v2 = SampleSession(2, key);
  Write(dir + "/ssh-v2.log", v2.File());
  Write(dir + "/ssh-v1.log", SampleSession(1, key).File());

  {  // one payload byte flipped (inside the signed data)
    LogWriter t = SampleSession(2, key);
    auto& b = t.blocks()[1];
    b[b.size() - 70] ^= 0x01;
    Write(dir + "/flipped.log", t.File());
  }
  {
    LogWriter t = SampleSession(2, key);
    // Dropping the second block leaves a counter gap, and in version 2 the third block's hash then
    // points at a block that is gone.
    t.blocks().erase(t.blocks().begin() + 1);
    Write(dir + "/removed.log", t.File());
  }
  {
    LogWriter t = SampleSession(2, key);
    // Counters and hash links now appear out of order, though each block's signature still holds.
    std::swap(t.blocks()[1], t.blocks()[2]);
    Write(dir + "/swapped.log", t.File());
  }
  {  // block 2 replaced by another validly signed block with the right counter
    LogWriter t = SampleSession(2, key);
    cl::Frames other = FramesOf({IoFrame(1500000000, cl::OUTGOING, "forged\r\n")});
    // Counter 2 and the hash of block 0 make the forged block consistent with everything before
    // it. Block index 2 still carries the hash of the original second block, so the chain breaks
    // there.
    other.set_previous_block_sha512_256(Sha512_256(t.blocks()[0]));
    t.blocks()[1] = LogWriter::Seal(other, key, 1, 2);
    Write(dir + "/replaced.log", t.File());
    // The same replacement in version 1 goes unnoticed by design.
    LogWriter t1 = SampleSession(1, key);
    // Version 1 blocks carry no hash, so it is cleared before the same forged frames are sealed
    // again.
    other.clear_previous_block_sha512_256();
    t1.blocks()[1] = LogWriter::Seal(other, key, 1, 2);
    Write(dir + "/replaced-v1.log", t1.File());
  }
  {  // a version-1 log whose frames carry a previous-block hash
    LogWriter t(1);
    cl::Frames f = FramesOf({Metadata(), PtyRequest(0, "xterm", 80, 24)});
    // Sealed by hand with explicit counters, because Add would never place a hash in a version-1
    // block.
    t.blocks().push_back(LogWriter::Seal(f, key, 1, 1));
    cl::Frames g = FramesOf({EndOfTransmission(1)});
    g.set_previous_block_sha512_256(Sha512_256(t.blocks()[0]));
    t.blocks().push_back(LogWriter::Seal(g, key, 1, 2));
    Write(dir + "/v1-hash.log", t.File());
  }
  // One stray byte follows the last complete record.
  Write(dir + "/appended.log", v2.File() + "x");
  {
    std::string f = v2.File();
    // Cutting ten bytes leaves the final record shorter than its length prefix.
    Write(dir + "/truncated.log", f.substr(0, f.size() - 10));
    // A record claiming 4 GiB after the header.
    Write(dir + "/huge-claim.log", LogWriter::Header(2) + std::string("\x80\x80\x80\x80\x10", 5) + "abc");
  }
  {
    LogWriter t(2);
    // Metadata(false) gives RDP metadata; the log has two blocks.
    t.Add(FramesOf({Metadata(false)}), key);
    t.Add(FramesOf({EndOfTransmission(1)}), key);
    Write(dir + "/rdp.log", t.File());
  }
  {
    LogWriter t(2);
    // A single block holding an exec request instead of a pty request.
    t.Add(FramesOf({Metadata(), ExecRequest(0, "id"), IoFrame(10, cl::OUTGOING, "uid=0\n"), EndOfTransmission(20)}),
          key);
    Write(dir + "/exec.log", t.File());
  }
  {  // signed with a key the platform does not know
    SigningKey stranger = MakeKey("gw-key-9", "someone else");
    Write(dir + "/unknown-key.log", SampleSession(2, stranger).File());
  }
  return 0;
}

int WriteBigLog(const std::string& path, long mib) {
  SigningKey key = MakeKey("gw-key-1", "gateway one");
  // 16 KiB chunks, 16 to a block: blocks of about 256 KiB.
  const size_t chunk = 16 << 10;
  // For example, mib=1 gives 64 chunks, so four blocks of 16 frames, with the end of transmission
  // added to the last one. With mib=0 the loop never runs and the file holds only the first block.
  const int chunks = int((mib << 20) / chunk);
  std::ofstream out(path, std::ios::binary);
  LogWriter w(2);
  w.Add(FramesOf({Metadata(), PtyRequest(1000, "xterm", 80, 24)}), key);
  out << LogWriter::Header(2) << LogWriter::Record(w.blocks().back());
  cl::Frames cur;
  std::string data(chunk, 'x');
  for (int i = 0; i < chunks; ++i) {
    // Every 64th byte changes per chunk, so no two chunks or blocks are identical.
    for (size_t j = 0; j < chunk; j += 64) data[j] = char('a' + (i + j / 64) % 26);
    *cur.add_frames() = IoFrame(int64_t(i) * 1000000, cl::OUTGOING, data);
    if (cur.frames_size() == 16 || i + 1 == chunks) {
      if (i + 1 == chunks) *cur.add_frames() = EndOfTransmission(int64_t(i + 1) * 1000000);
      w.Add(std::move(cur), key);
      cur.Clear();
      out << LogWriter::Record(w.blocks().back());
      // Clearing the written blocks keeps memory bounded. The counter and previous hash stay in
      // the writer, so the version-2 chain continues across the cleared blocks.
      w.blocks().clear();
    }
  }
  return 0;
}

}  // namespace kx::sessionlogtest
