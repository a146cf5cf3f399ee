/*
 * Implements the Snappy framing format on top of the snappy library, plus the CRC-32C that chunks
 * use as checksums. Crc32c picks the instruction or the table path once per process, and
 * MaskedCrc32c turns the CRC into the stored form. Reader walks an in-memory stream through Fill,
 * which checks one chunk at a time and leaves its decoded bytes in avail_ for Read and Next; the
 * first error is kept in err_ and repeated. Writer buffers input in pending_, emits the identifier
 * before any chunk, and builds each chunk in scratch_ before handing it to the sink.
 */
#include "lib/snappyframe/snappyframe.h"

#include <snappy.h>

#include <array>
#include <cstring>

namespace kx::snappyframe {

const Error kErrCorrupt = Error::Sentinel("snappy: corrupt input");
const Error kErrUnsupported = Error::Sentinel("snappy: unsupported input");

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamIdentifier = 0xff;
constexpr std::string_view kMagicBody = "sNaPpY";
constexpr size_t kChecksumSize = 4;
constexpr size_t kHeaderSize = 4;

// Slicing-by-8 tables for the reflected Castagnoli polynomial.
struct CrcTables {
  // t[s][i] is the register effect of byte i followed by s zero bytes, so eight input bytes fold
  // in with eight lookups.
  std::array<std::array<uint32_t, 256>, 8> t;
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

uint32_t LoadLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}

}  // namespace

uint32_t Crc32cTable(std::string_view data, uint32_t crc) {
  const auto& t = Tables().t;
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // The register is inverted on entry and on exit, so a returned value can be passed back as crc
  // to continue over more data.
  crc = ~crc;
  while (n >= 8) {
    // Only the first four bytes mix with the register; t[7] takes the oldest byte because seven
    // more bytes follow it.
    uint32_t lo = LoadLe32(p) ^ crc;
    uint32_t hi = LoadLe32(p + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

#if defined(__x86_64__)

bool HaveCrc32cInstruction() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(std::string_view data, uint32_t crc) {
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint64_t c = ~crc;
  // It steps one byte at a time until p is 8-byte aligned, then eight bytes at a time; memcpy
  // reads each word without relying on the alignment of the type.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = __builtin_ia32_crc32qi(uint32_t(c), *p++);
    --n;
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = __builtin_ia32_crc32qi(uint32_t(c), *p++);
  return ~uint32_t(c);
}

#else

bool HaveCrc32cInstruction() { return false; }
uint32_t Crc32cInstruction(std::string_view data, uint32_t crc) { return Crc32cTable(data, crc); }

#endif

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  // The path is chosen on the first call and kept for the life of the process.
  static const auto fn = HaveCrc32cInstruction() ? &Crc32cInstruction : &Crc32cTable;
  return fn(data, crc);
}

uint32_t MaskedCrc32c(std::string_view data) {
  uint32_t c = Crc32c(data);
  // Chunks store this masked value: the CRC rotated right by 15 bits plus the format's fixed
  // offset.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// in_ is only a view, so framed must outlive the Reader and every view returned by Next, since
// stored chunks are handed out from it in place.
Reader::Reader(std::string_view framed) : in_(framed), buf_(kMaxBlockSize) {}

Result<void> Reader::Fill() {
  avail_ = {};
  while (true) {
    if (in_.empty()) {
      eof_ = true;
      return Ok();
    }
    // Fewer than four remaining bytes cannot hold a header, so the stream ended inside a chunk.
    if (in_.size() < kHeaderSize) return kErrCorrupt;
    auto h = reinterpret_cast<const unsigned char*>(in_.data());
    uint8_t type = h[0];
    if (!seen_header_) {
      if (type != kChunkStreamIdentifier) return kErrCorrupt;
      seen_header_ = true;
    }
    size_t len = size_t(h[1]) | size_t(h[2]) << 8 | size_t(h[3]) << 16;
    // This runs before the body is sliced or the type is looked at, so even a skippable chunk over
    // kMaxChunkLen is refused.
    if (len > kMaxChunkLen) return kErrUnsupported;
    in_.remove_prefix(kHeaderSize);
    if (in_.size() < len) return kErrCorrupt;
    std::string_view body = in_.substr(0, len);
    in_.remove_prefix(len);

    switch (type) {
      case kChunkCompressed: {
        if (len < kChecksumSize) return kErrCorrupt;
        uint32_t want = LoadLe32(reinterpret_cast<const unsigned char*>(body.data()));
        std::string_view comp = body.substr(kChecksumSize);
        size_t n = 0;
        if (!snappy::GetUncompressedLength(comp.data(), comp.size(), &n)) return kErrCorrupt;
        // This is checked before RawUncompress, so decoding never writes past the kMaxBlockSize
        // bytes of buf_.
        if (n > kMaxBlockSize) return kErrCorrupt;
        if (!snappy::RawUncompress(comp.data(), comp.size(), buf_.data())) return kErrCorrupt;
        if (MaskedCrc32c(std::string_view(buf_.data(), n)) != want) return kErrCorrupt;
        avail_ = std::string_view(buf_.data(), n);
        // A chunk that decodes to nothing makes the loop go on, so Fill returns Ok only with data
        // in avail_ or at the end of the stream.
        if (n > 0) return Ok();
        break;
      }
      case kChunkUncompressed: {
        if (len < kChecksumSize) return kErrCorrupt;
        uint32_t want = LoadLe32(reinterpret_cast<const unsigned char*>(body.data()));
        std::string_view data = body.substr(kChecksumSize);
        if (data.size() > kMaxBlockSize) return kErrCorrupt;
        if (MaskedCrc32c(data) != want) return kErrCorrupt;
        avail_ = data;
        if (!avail_.empty()) return Ok();
        break;
      }
      case kChunkStreamIdentifier:
        if (body != kMagicBody) return kErrCorrupt;
        break;
      default:
        // Types 0x02 to 0x7f are refused; 0x80 to 0xfe are skipped, and their body has already
        // been consumed.
        if (type <= 0x7f) return kErrUnsupported;
        break;  // padding and reserved skippable chunks
    }
  }
}

Result<std::string_view> Reader::Next(size_t max) {
  if (err_) return *err_;
  if (max == 0) return std::string_view();
  // A refill overwrites buf_, which is why a view from Next lasts only until the next call.
  if (avail_.empty() && !eof_) {
    if (auto st = Fill(); !st) {
      err_ = st.error();
      return *err_;
    }
  }
  std::string_view out = avail_.substr(0, max);
  avail_.remove_prefix(out.size());
  return out;
}

Result<size_t> Reader::Read(std::span<uint8_t> out) {
  if (err_) return *err_;
  size_t done = 0;
  while (done < out.size()) {
    if (avail_.empty()) {
      if (eof_) break;
      if (auto st = Fill(); !st) {
        err_ = st.error();
        // Hand out what was decoded before the damage only on the next call.
        if (done > 0) return done;
        return *err_;
      }
      if (eof_) break;
    }
    size_t n = std::min(out.size() - done, avail_.size());
    std::memcpy(out.data() + done, avail_.data(), n);
    avail_.remove_prefix(n);
    done += n;
  }
  return done;
}

Result<std::string> Decode(std::string_view framed) {
  Reader r(framed);
  std::string out;
  std::array<uint8_t, 16384> chunk;
  while (true) {
    // Read returns 0 only at a clean end, so an error, even one that follows partial data, makes
    // Decode fail and drop the partial output.
    KX_ASSIGN_OR_RETURN(size_t n, r.Read(chunk));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
}

Writer::Writer(Sink sink) : sink_(std::move(sink)) {}

Result<void> Writer::EmitHeader() {
  if (header_written_) return Ok();
  static constexpr char kId[] = {char(kChunkStreamIdentifier), 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
  KX_TRY(sink_(std::string_view(kId, sizeof(kId))));
  header_written_ = true;
  return Ok();
}

Result<void> Writer::EmitChunk(std::string_view block) {
  KX_TRY(EmitHeader());
  std::string& s = scratch_;
  // The size fits the worst-case compressed length, which is never below the block length, so the
  // raw copy below fits too.
  s.resize(kHeaderSize + kChecksumSize + snappy::MaxCompressedLength(block.size()));
  size_t comp_len = 0;
  snappy::RawCompress(block.data(), block.size(), s.data() + kHeaderSize + kChecksumSize, &comp_len);
  uint8_t type = kChunkCompressed;
  // Store blocks that barely compress as they are.
  if (comp_len >= block.size() - block.size() / 8) {
    type = kChunkUncompressed;
    comp_len = block.size();
    std::memcpy(s.data() + kHeaderSize + kChecksumSize, block.data(), block.size());
  }
  size_t chunk_len = kChecksumSize + comp_len;
  s[0] = char(type);
  s[1] = char(chunk_len & 0xff);
  s[2] = char((chunk_len >> 8) & 0xff);
  s[3] = char((chunk_len >> 16) & 0xff);
  StoreLe32(s.data() + kHeaderSize, MaskedCrc32c(block));
  return sink_(std::string_view(s.data(), kHeaderSize + chunk_len));
}

Result<void> Writer::Write(std::string_view data) {
  KX_TRY(EmitHeader());
  while (!data.empty()) {
    // With nothing buffered, full blocks go straight from data into a chunk without being copied
    // into pending_.
    if (pending_.empty() && data.size() >= kMaxBlockSize) {
      KX_TRY(EmitChunk(data.substr(0, kMaxBlockSize)));
      data.remove_prefix(kMaxBlockSize);
      continue;
    }
    // For example, with 65000 bytes buffered and a 1000-byte write, 536 bytes fill the block, it
    // is flushed, and 464 bytes stay pending.
    size_t n = std::min(data.size(), kMaxBlockSize - pending_.size());
    pending_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (pending_.size() == kMaxBlockSize) KX_TRY(Flush());
  }
  return Ok();
}

Result<void> Writer::Flush() {
  if (pending_.empty()) return Ok();
  KX_TRY(EmitChunk(pending_));
  pending_.clear();
  return Ok();
}

Result<void> Writer::Close() {
  KX_TRY(Flush());
  // Write always emits the identifier first, so this adds it only when Write was never called.
  return EmitHeader();
}

std::string Encode(std::string_view data) {
  std::string out;
  Writer w([&out](std::string_view b) {
    out.append(b);
    return Ok();
  });
  (void)w.Write(data);
  (void)w.Close();
  return out;
}

}  // namespace kx::snappyframe
