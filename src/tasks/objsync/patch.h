// The object-sync patch document: a 32-byte header ("SNDIF40\0", then the
// control length, diff length and new size) followed by three Snappy-framed
// streams (control triples, difference bytes, literal extra bytes). Apply
// turns an old snapshot and a patch into the new snapshot as a stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/eof.h"

namespace kx::tasks::objsync {

// Payload of every corrupt-patch error, whose text is "corrupt patch: <reason>".
struct CorruptPatch {
  std::string reason;
};
Error CorruptPatchError(std::string_view reason);
inline bool IsCorruptPatch(const Error& e) { return e.As<CorruptPatch>() != nullptr; }

// End of data before anything was read (kErrEOF), and in the middle of an
// item (kErrUnexpectedEOF): the sentinels of base/eof.h.

// The old snapshot: read in order, with relative moves of the read position.
class PatchSource {
 public:
  virtual ~PatchSource() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> out) = 0;
  // Moves the read position by `delta`; false (and no move) when it cannot.
  virtual bool Seek(int64_t delta) = 0;
};

// The new snapshot, written in order.
class PatchSink {
 public:
  virtual ~PatchSink() = default;
  virtual Result<void> Write(std::string_view data) = 0;
  // Room for the next 1 to `max` bytes (max > 0), which the caller fills in
  // place and hands over with Commit(n), n no more than the room given. The
  // room stays valid until the next call on the sink. Sinks with a buffer of
  // their own give room in it; the default gives a piece of kAddPieceSize
  // bytes at most and passes it to Write.
  virtual Result<std::span<char>> Reserve(size_t max);
  virtual Result<void> Commit(size_t n);

 private:
  std::vector<char> piece_;
};

inline constexpr std::string_view kPatchMagic{"SNDIF40\0", 8};
inline constexpr size_t kPatchHeaderSize = 32;
// Size of the pieces the default PatchSink::Reserve gives.
inline constexpr size_t kAddPieceSize = 32768;

// 64-bit sign-magnitude little-endian integers of the format.
int64_t DecodeInt(const char* p);
void EncodeInt(int64_t v, char* p);

// Applies `patch` to `old`, writing the result to `out`. On failure what was
// written stays in `out` for the caller to discard. Add and copy lengths
// below zero are refused as corrupt.
Result<void> Apply(PatchSource& old, PatchSink& out, std::string_view patch);

struct ControlTriple {
  int64_t add = 0;
  int64_t copy = 0;
  int64_t seek = 0;
};

// Builds a patch document from its parts (for generating patches in tests and
// stand-ins).
std::string BuildPatch(std::span<const ControlTriple> control, std::string_view diff,
                       std::string_view extra, int64_t new_size);

// In-memory source and sink.
class StringSource final : public PatchSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> out) override;
  bool Seek(int64_t delta) override;

 private:
  std::string_view data_;
  int64_t pos_ = 0;
};

class StringSink final : public PatchSink {
 public:
  Result<void> Write(std::string_view data) override {
    out.append(data);
    return Ok();
  }
  std::string out;
};

// A file open for reading (not owned), read with positioned reads of
// kReadAhead bytes, so that a large snapshot takes few calls; a read of
// kReadAhead / 4 bytes or more that the buffer does not hold goes straight
// into the caller's buffer.
class FileSource final : public PatchSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(std::span<char> out) override;
  bool Seek(int64_t delta) override;

 private:
  static constexpr size_t kReadAhead = 1 << 18;
  int fd_;
  std::string path_;
  int64_t pos_ = 0;
  std::vector<char> ahead_;  // the file's bytes from ahead_pos_
  int64_t ahead_pos_ = 0;
  size_t ahead_len_ = 0;
};

// Starts writing the dirty pages of `fd` to disk without waiting, so that a
// large file's closing fsync has less left to wait for.
void StartWriteback(int fd);
// A large file is handed to writeback after each this many bytes.
inline constexpr size_t kWritebackEvery = 8 << 20;

// A file open for writing (not owned), written through a 256 KiB buffer;
// Flush before closing.
class FileSink final : public PatchSink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kBufSize) {}
  Result<void> Write(std::string_view data) override;
  Result<std::span<char>> Reserve(size_t max) override;
  Result<void> Commit(size_t n) override;
  Result<void> Flush();

 private:
  static constexpr size_t kBufSize = 1 << 18;
  void Written(size_t n);

  int fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t used_ = 0;  // bytes of buf_ not written yet
  size_t unsynced_ = 0;
};

}  // namespace kx::tasks::objsync
