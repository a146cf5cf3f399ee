// Reader and writer of the Snappy framing format: a stream identifier chunk,
// then compressed (0x00) and uncompressed (0x01) chunks that carry the masked
// CRC-32C of their data, padding and skippable chunks (0x80-0xFE), and
// reserved unskippable chunks (0x02-0x7F) that a reader must refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::snappyframe {

// Damaged streams: no or a wrong stream identifier, a checksum mismatch, a
// chunk that does not decode or holds more than kMaxBlockSize bytes, a stream
// that ends inside a chunk.
extern const Error kErrCorrupt;      // "snappy: corrupt input"
// A reserved unskippable chunk, or a chunk longer than kMaxChunkLen.
extern const Error kErrUnsupported;  // "snappy: unsupported input"

inline constexpr size_t kMaxBlockSize = 65536;
// The largest compressed form of a full block plus its checksum.
inline constexpr size_t kMaxChunkLen = 76494;

// CRC-32C (Castagnoli) of `data`, continuing from `crc` (0 to start). Uses
// the CPU's CRC-32C instruction where it has one, a table otherwise.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);
// The two ways of computing it, for checking one against the other.
uint32_t Crc32cTable(std::string_view data, uint32_t crc = 0);
// False when the CPU has no CRC-32C instruction; Crc32cInstruction must not
// be called then.
bool HaveCrc32cInstruction();
uint32_t Crc32cInstruction(std::string_view data, uint32_t crc = 0);
// The checksum form stored in chunks.
uint32_t MaskedCrc32c(std::string_view data);

// Decodes a framed stream held in memory, chunk by chunk: at most one
// decoded chunk (64 KiB) is buffered, whatever the stream's size. An empty
// input is an empty stream. Not safe for concurrent use.
class Reader {
 public:
  explicit Reader(std::string_view framed);

  // Reads up to out.size() decoded bytes; 0 means the stream ended cleanly.
  // After an error every later call returns the same error.
  Result<size_t> Read(std::span<uint8_t> out);
  Result<size_t> Read(std::span<char> out) {
    return Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }
  // Like Read, but hands out up to `max` decoded bytes in place, without
  // copying: the view stays valid until the next call. Empty at the end.
  Result<std::string_view> Next(size_t max);

 private:
  Result<void> Fill();  // decodes the next data chunk; avail_ then views it

  std::string_view in_;
  bool seen_header_ = false;
  std::vector<char> buf_;
  // Decoded bytes not handed out yet: in buf_, or in in_ for stored chunks.
  std::string_view avail_;
  std::optional<Error> err_;
  bool eof_ = false;
};

// Decodes a whole framed stream.
Result<std::string> Decode(std::string_view framed);

// Frames data into `sink` in blocks of at most kMaxBlockSize bytes. The
// stream identifier goes out with the first write (or with Close for an
// empty stream). Data is buffered until a block is full or Flush/Close.
class Writer {
 public:
  using Sink = std::function<Result<void>(std::string_view)>;
  explicit Writer(Sink sink);

  Result<void> Write(std::string_view data);
  // Emits the buffered data as a chunk.
  Result<void> Flush();
  // Flush, and make sure the stream identifier was written.
  Result<void> Close();

 private:
  Result<void> EmitHeader();
  Result<void> EmitChunk(std::string_view block);

  Sink sink_;
  bool header_written_ = false;
  std::string pending_;
  std::string scratch_;
};

// Frames `data` into one stream.
std::string Encode(std::string_view data);

}  // namespace kx::snappyframe
