#include "tasks/objsync/patch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/errorf.h"
#include "base/fs.h"
#include "lib/snappyframe/snappyframe.h"
#include "base/oserror.h"

namespace kx::tasks::objsync {

Error CorruptPatchError(std::string_view reason) {
  return Error(fmt::format("corrupt patch: {}", reason)).WithPayload(CorruptPatch{std::string(reason)});
}

int64_t DecodeInt(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  uint64_t mag = 0;
  for (int i = 6; i >= 0; --i) mag = (mag << 8) | b[i];
  mag |= uint64_t(b[7] & 0x7f) << 56;
  int64_t v = int64_t(mag);
  return (b[7] & 0x80) ? -v : v;
}

void EncodeInt(int64_t v, char* p) {
  uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  for (int i = 0; i < 8; ++i) p[i] = char((mag >> (8 * i)) & 0xff);
  if (v < 0) p[7] = char(uint8_t(p[7]) | 0x80);
}

namespace {

// Reads until `out` is full: kErrEOF when nothing came, kErrUnexpectedEOF
// when the data ended part way, or the reader's own error.
template <typename R>
Result<void> ReadFull(R& r, std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    KX_ASSIGN_OR_RETURN(size_t n, r.Read(out.subspan(done)));
    if (n == 0) return done == 0 ? kErrEOF : kErrUnexpectedEOF;
    done += n;
  }
  return Ok();
}

// Reads until `out` is full or the data ends; the count read, or the
// reader's own error.
Result<size_t> ReadUpTo(PatchSource& r, std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    KX_ASSIGN_OR_RETURN(size_t n, r.Read(out.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

// How a run of the add or copy phase that ends after `made` bytes is
// reported: as the end of data when it ends where a kAddPieceSize piece
// would begin, else as data cut short. The pieces a sink gives have no say.
Error EndAt(int64_t made) { return made % int64_t(kAddPieceSize) == 0 ? kErrEOF : kErrUnexpectedEOF; }

// dst[i] += src[i] modulo 256. The fixed inner count lets the compiler use
// vector additions.
void AddBytes(char* __restrict dst, const char* __restrict src, size_t n) {
  constexpr size_t kLanes = 32;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) dst[i + k] = char(uint8_t(dst[i + k]) + uint8_t(src[i + k]));
  }
  for (; i < n; ++i) dst[i] = char(uint8_t(dst[i]) + uint8_t(src[i]));
}

}  // namespace

Result<void> Apply(PatchSource& old, PatchSink& out, std::string_view patch) {
  if (patch.size() < kPatchHeaderSize) {
    return (patch.empty() ? kErrEOF : kErrUnexpectedEOF)
        .Wrap(fmt::format("patch of {} bytes is shorter than its {}-byte header", patch.size(), kPatchHeaderSize));
  }
  if (patch.substr(0, 8) != kPatchMagic) return CorruptPatchError("header magic mismatch");
  const int64_t ctrl_len = DecodeInt(patch.data() + 8);
  const int64_t diff_len = DecodeInt(patch.data() + 16);
  const int64_t new_size = DecodeInt(patch.data() + 24);
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0) return CorruptPatchError("header fields invalid");

  // The blocks are views into the patch: nothing is allocated for them, and
  // a length beyond the patch's end is refused here.
  std::string_view rest = patch.substr(kPatchHeaderSize);
  auto short_block = [&] {
    return (rest.empty() ? kErrEOF : kErrUnexpectedEOF)
        .Wrap(fmt::format("patch of {} bytes is shorter than its header claims ({}-byte control and {}-byte diff "
                          "blocks)",
                          patch.size(), ctrl_len, diff_len));
  };
  if (uint64_t(ctrl_len) > rest.size()) return short_block();
  std::string_view ctrl_block = rest.substr(0, size_t(ctrl_len));
  rest.remove_prefix(size_t(ctrl_len));
  if (uint64_t(diff_len) > rest.size()) return short_block();
  std::string_view diff_block = rest.substr(0, size_t(diff_len));
  rest.remove_prefix(size_t(diff_len));

  snappyframe::Reader ctrl(ctrl_block);
  snappyframe::Reader diff(diff_block);
  snappyframe::Reader extra(rest);

  // Every byte is made in the sink's own buffer: the old bytes are read into
  // it and the difference bytes added where the decoder left them, literal
  // bytes copied there straight from the decoder.
  int64_t pos = 0;
  while (pos < new_size) {
    std::array<char, 24> t;
    if (auto st = ReadFull(ctrl, t); !st) {
      if (!Is(st.error(), kErrEOF) && !Is(st.error(), kErrUnexpectedEOF)) return st.error();
      return st.error().Wrap(fmt::format("control block ended at byte {} of the claimed new size {}", pos, new_size));
    }
    const int64_t add = DecodeInt(t.data());
    const int64_t copy = DecodeInt(t.data() + 8);
    const int64_t seek = DecodeInt(t.data() + 16);
    // Negative lengths would move the output backwards; no valid patch has them.
    if (add < 0 || copy < 0) return CorruptPatchError("negative add or copy length");

    if (add > new_size - pos) return CorruptPatchError("header NewSize wrong");
    for (int64_t left = add; left > 0;) {
      KX_ASSIGN_OR_RETURN(std::span<char> piece, out.Reserve(size_t(left)));
      const size_t n = piece.size();
      const int64_t run = add - left;  // bytes of this add made before the piece
      // The old bytes are read first so the difference bytes can be added
      // where the decoder left them; a short difference stream still wins
      // over a short old snapshot, as it comes first in the format.
      auto got = ReadUpTo(old, piece);
      // A short old snapshot is reported once the difference bytes of the
      // kAddPieceSize piece it ends in are read, whatever the sink's pieces;
      // those past the room are read only to be checked.
      size_t need = n;
      if (got && *got < n) {
        const int64_t k = int64_t(kAddPieceSize), end = (run + int64_t(*got)) / k * k + k;
        need = size_t(std::min(left, end - run));
      }
      for (size_t done = 0; done < need;) {
        auto d = diff.Next(need - done);
        if (!d || d->empty()) {
          Error cause = !d ? d.error() : EndAt(run + int64_t(done));
          return CorruptPatchError("short read on patch: " + cause.Message());
        }
        if (got && *got == n) AddBytes(piece.data() + done, d->data(), d->size());
        done += d->size();
      }
      if (!got) return CorruptPatchError("short read on old: " + got.error().Message());
      if (*got < n) return CorruptPatchError("short read on old: " + EndAt(run + int64_t(*got)).Message());
      KX_TRY(out.Commit(n));
      left -= int64_t(n);
      pos += int64_t(n);
    }

    if (copy > new_size - pos) return CorruptPatchError("Copy larger than NewSize");
    for (int64_t left = copy; left > 0;) {
      KX_ASSIGN_OR_RETURN(std::span<char> piece, out.Reserve(size_t(left)));
      const size_t n = piece.size();
      const int64_t run = copy - left;
      for (size_t done = 0; done < n;) {
        auto e = extra.Next(n - done);
        if (!e || e->empty()) {
          Error cause = !e ? e.error() : EndAt(run + int64_t(done));
          return CorruptPatchError("copy failed: " + cause.Message());
        }
        std::memcpy(piece.data() + done, e->data(), e->size());
        done += e->size();
      }
      KX_TRY(out.Commit(n));
      left -= int64_t(n);
      pos += int64_t(n);
    }

    (void)old.Seek(seek);
  }
  return Ok();
}

Result<std::span<char>> PatchSink::Reserve(size_t max) {
  if (piece_.empty()) piece_.resize(kAddPieceSize);
  return std::span<char>(piece_.data(), std::min(max, piece_.size()));
}

Result<void> PatchSink::Commit(size_t n) { return Write(std::string_view(piece_.data(), n)); }

std::string BuildPatch(std::span<const ControlTriple> control, std::string_view diff, std::string_view extra,
                       int64_t new_size) {
  std::string ctrl_raw;
  for (const auto& t : control) {
    char b[24];
    EncodeInt(t.add, b);
    EncodeInt(t.copy, b + 8);
    EncodeInt(t.seek, b + 16);
    ctrl_raw.append(b, sizeof(b));
  }
  std::string ctrl_block = snappyframe::Encode(ctrl_raw);
  std::string diff_block = snappyframe::Encode(diff);
  std::string out(kPatchMagic);
  char b[24];
  EncodeInt(int64_t(ctrl_block.size()), b);
  EncodeInt(int64_t(diff_block.size()), b + 8);
  EncodeInt(new_size, b + 16);
  out.append(b, sizeof(b));
  out += ctrl_block;
  out += diff_block;
  out += snappyframe::Encode(extra);
  return out;
}

Result<size_t> StringSource::Read(std::span<char> out) {
  if (pos_ >= int64_t(data_.size())) return size_t(0);
  size_t n = std::min(out.size(), data_.size() - size_t(pos_));
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += int64_t(n);
  return n;
}

bool StringSource::Seek(int64_t delta) {
  int64_t to;
  if (__builtin_add_overflow(pos_, delta, &to) || to < 0) return false;
  pos_ = to;
  return true;
}

Result<size_t> FileSource::Read(std::span<char> out) {
  if (out.empty()) return size_t(0);
  if (pos_ < ahead_pos_ || pos_ >= ahead_pos_ + int64_t(ahead_len_)) {
    if (out.size() >= kReadAhead / 4) {
      while (true) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), pos_);
        if (n >= 0) {
          pos_ += n;
          return size_t(n);
        }
        if (errno != EINTR) return PathError("read", path_, errno);
      }
    }
    if (ahead_.empty()) ahead_.resize(kReadAhead);
    while (true) {
      ssize_t n = ::pread(fd_, ahead_.data(), ahead_.size(), pos_);
      if (n >= 0) {
        ahead_pos_ = pos_;
        ahead_len_ = size_t(n);
        break;
      }
      if (errno != EINTR) return PathError("read", path_, errno);
    }
    if (ahead_len_ == 0) return size_t(0);
  }
  size_t off = size_t(pos_ - ahead_pos_);
  size_t n = std::min(out.size(), ahead_len_ - off);
  std::memcpy(out.data(), ahead_.data() + off, n);
  pos_ += int64_t(n);
  return n;
}

bool FileSource::Seek(int64_t delta) {
  int64_t to;
  if (__builtin_add_overflow(pos_, delta, &to) || to < 0) return false;
  pos_ = to;
  return true;
}

namespace {

Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
  return kx::WriteAll(fd, data, path);
}

}  // namespace

Result<void> FileSink::Write(std::string_view data) {
  if (used_ + data.size() > kBufSize) KX_TRY(Flush());
  if (data.size() >= kBufSize) {
    KX_TRY(WriteAll(fd_, path_, data));
    Written(data.size());
    return Ok();
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return Ok();
}

Result<std::span<char>> FileSink::Reserve(size_t max) {
  if (used_ == kBufSize) KX_TRY(Flush());
  return std::span<char>(buf_.data() + used_, std::min(max, kBufSize - used_));
}

Result<void> FileSink::Commit(size_t n) {
  used_ += n;
  return Ok();
}

Result<void> FileSink::Flush() {
  KX_TRY(WriteAll(fd_, path_, std::string_view(buf_.data(), used_)));
  size_t n = used_;
  used_ = 0;
  Written(n);
  return Ok();
}

void FileSink::Written(size_t n) {
  unsynced_ += n;
  if (unsynced_ >= kWritebackEvery) {
    StartWriteback(fd_);
    unsynced_ = 0;
  }
}

void StartWriteback(int fd) {
  // Advisory: a failure here shows again at the fsync.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace kx::tasks::objsync
