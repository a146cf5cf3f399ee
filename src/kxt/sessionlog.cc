/*
 * Reads a signed session log and either verifies it or exports its frames as JSON or asciinema. A
 * LogReader buffers the input, and openLogReader checks the header and returns its version.
 * processHeaderlessSession then reads length-prefixed blocks, verifies each one, and hands the
 * decoded frames to a queue. logExport runs this reading on the calling thread while a writer
 * thread drains the queue into the chosen format. logVerify reads with no queue, so frames are
 * checked and then dropped.
 */
#include "kxt/sessionlog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/eof.h"
#include "base/errorf.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/threads.h"
#include "gateway/gwd/storage/storage.h"
#include "kxt/gateways/asciinema.h"
#include "lib/log/logger.h"
#include "safefile/safefile.h"
#include "svc/connection_log/connection_log.pb.h"

namespace kx::kxt {

namespace signing = gateway::gwd::signing;
namespace storage = gateway::gwd::storage;

const Error ErrInvalidSessionLogForJSONFormat = Error::Sentinel(
    "unexpected session recording data, JSON format only supports exporting ssh connection logs");

// A remaining byte count is kept only for a regular file, from the current offset to the file's
// size, so pipes and stdin have none. owned_ holds the descriptor when it must be closed; fd_ is
// the one read.
LogReader::LogReader(UniqueFd owned, int fd) : owned_(std::move(owned)), fd_(fd) {
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos >= 0 && pos <= st.st_size) file_left_ = uint64_t(st.st_size - pos);
  }
}

// File bytes not yet read plus bytes still buffered, or nothing when no count is known.
std::optional<uint64_t> LogReader::Remaining() const {
  if (!file_left_) return std::nullopt;
  return *file_left_ + (len_ - pos_);
}

// Reads are retried on EINTR. A read of zero bytes leaves the buffer empty and marks the end. The
// count left is reduced without going below zero.
Result<size_t> LogReader::Fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", errno);
    pos_ = 0;
    len_ = size_t(n);
    if (file_left_) *file_left_ -= std::min<uint64_t>(*file_left_, size_t(n));
    return size_t(n);
  }
}

Result<uint8_t> LogReader::ReadByte() {
  if (pos_ == len_) {
    KX_ASSIGN_OR_RETURN(size_t n, Fill());
    if (n == 0) return kErrEOF;
  }
  return uint8_t(buf_[pos_++]);
}

// Buffered bytes are used first. Ending before any byte gives kErrEOF; ending after some gives
// kErrUnexpectedEOF.
Result<void> LogReader::ReadFull(char* out, size_t n) {
  size_t got = std::min(n, len_ - pos_);
  std::memcpy(out, buf_.data() + pos_, got);
  pos_ += got;
  // Large reads go straight into the caller's buffer.
  while (got < n) {
    ssize_t r = ::read(fd_, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoError("read", errno);
    if (r == 0) return got == 0 ? kErrEOF : kErrUnexpectedEOF;
    if (file_left_) *file_left_ -= std::min<uint64_t>(*file_left_, size_t(r));
    got += size_t(r);
  }
  return Ok();
}

// The header is required, so a log shorter than kHeaderSize, even an empty one, is an unexpected
// end. A full header is checked by HeaderValid, whose result is the version.
Result<int> checkHeader(LogReader& r) {
  std::string header(storage::kHeaderSize, '\0');
  auto read = r.ReadFull(header.data(), header.size());
  if (!read) {
    if (Is(read.error(), kErrEOF)) return kErrUnexpectedEOF;
    return read.error();
  }
  return storage::HeaderValid(header);
}

Result<OpenedLog> openLogReader(const std::string& path, bool use_stdin) {
  OpenedLog out;
  if (use_stdin) {
    // Standard input is read from descriptor 0 with an empty UniqueFd, so it is not closed here.
    out.reader = std::make_unique<LogReader>(UniqueFd(), 0);
  } else {
    struct stat st;
    // stat runs first so that a missing file gets its own message before open is tried.
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Errorf("log file {} does not exist", path);
      return PathError("stat", path, errno).Wrap("could not open log file");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    out.reader = std::make_unique<LogReader>(UniqueFd(fd), fd);
  }
  KX_ASSIGN_OR_RETURN(out.version, checkHeader(*out.reader));
  return out;
}

namespace {

// Little-endian base 128: each byte carries seven bits, and a set top bit means more bytes follow.
// For example, bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300. A tenth byte may only hold bit 63, so a
// value above 1 there is an overflow. An end after the first byte is an unexpected end.
Result<uint64_t> ReadUvarint(LogReader& r) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    auto b = r.ReadByte();
    if (!b) {
      if (i > 0 && Is(b.error(), kErrEOF)) return kErrUnexpectedEOF;
      return b.error();
    }
    if (i == 9 && *b > 1) break;
    v |= uint64_t(*b & 0x7f) << (7 * i);
    if (*b < 0x80) return v;
  }
  return Error("varint overflows a 64-bit integer");
}

// One record's bytes, reused from block to block so a long log does not
// allocate (and fault in) fresh memory for every block.
class RecordBuffer {
 public:
  // Grows to the larger of n and twice the capacity, without keeping the old bytes. With capacity
  // 100, asking for 150 gives 200. The returned pointer stays valid until a later call grows the
  // buffer.
  char* Get(size_t n) {
    if (n > cap_) {
      cap_ = std::max(n, cap_ * 2);
      p_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    return p_.get();
  }

 private:
  std::unique_ptr<char[]> p_;
  size_t cap_ = 0;
};

// The data field of an encoded Block, as a view into `record`; other fields
// are skipped and the last data field counts, as a full decode would.
Result<std::string_view> BlockData(std::string_view record) {
  namespace pb = google::protobuf;
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(record.data()), int(record.size()));
  std::string_view data;
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (!in.ConsumedEntireMessage()) return Error("cannot parse invalid wire-format data");
      break;
    }
    if (tag == pb::internal::WireFormatLite::MakeTag(1, pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      uint32_t len = 0;
      if (!in.ReadVarint32(&len)) return Error("cannot parse invalid wire-format data");
      const size_t at = size_t(in.CurrentPosition());
      // The declared length is compared with what is left before skipping, so an oversized length
      // fails instead of reading past the record.
      if (len > record.size() - at || !in.Skip(int(len))) return Error("cannot parse invalid wire-format data");
      data = record.substr(at, len);
    } else if (!pb::internal::WireFormatLite::SkipField(&in, tag)) {
      return Error("cannot parse invalid wire-format data");
    }
  }
  if (size_t(in.CurrentPosition()) != record.size()) return Error("cannot parse invalid wire-format data");
  return data;
}

// The returned view points into buf and stays valid only until the next call. The size is checked
// against kMaxBlockSize and, for a file, against the bytes left, both before any memory is taken.
// A corrupt size therefore cannot force a huge allocation.
Result<std::string_view> nextBlock(LogReader& r, RecordBuffer& buf) {
  KX_ASSIGN_OR_WRAP(uint64_t n, ReadUvarint(r), "error reading block size");
  if (n > kMaxBlockSize) {
    return Errorf("block length {} exceeds the limit of {} bytes", n, kMaxBlockSize).Wrap("error reading block");
  }
  if (auto left = r.Remaining(); left && n > *left) return kErrUnexpectedEOF.Wrap("error reading block");
  char* record = buf.Get(n);
  if (n > 0) {
    auto read = r.ReadFull(record, n);
    if (!read) {
      Error e = Is(read.error(), kErrEOF) ? kErrUnexpectedEOF : read.error();
      return e.Wrap("error reading block");
    }
  }
  KX_ASSIGN_OR_WRAP(std::string_view data, BlockData(std::string_view(record, n)), "error decoding block");
  return data;
}

// With no queue nothing is sent. Frames are extracted from the message so that each FramePtr owns
// one. A failed Send reports the context's error if it is done, and otherwise reports a closed
// queue.
Result<void> Deliver(const Context& ctx, gateways::FrameQueue* q, connection_log::Frames& frames) {
  if (!q) return Ok();
  const int n = frames.frames_size();
  std::vector<connection_log::Frame*> taken(size_t(n), nullptr);
  frames.mutable_frames()->ExtractSubrange(0, n, taken.data());
  std::vector<gateways::FramePtr> owned;
  owned.reserve(taken.size());
  for (auto* f : taken) owned.emplace_back(f);
  for (auto& f : owned) {
    if (!q->Send(ctx, std::move(f))) {
      KX_TRY(ctx.Check());
      return Error("frame queue closed");
    }
  }
  return Ok();
}

}  // namespace

// Each block is verified and decoded, and the last frame of a block decides what follows. Metadata
// or a log request is delivered and reading continues. End of transmission must be followed by the
// end of input, and only then is that block delivered. An empty block or any other last frame is
// an error. The context is checked before each block.
Result<void> processHeaderlessSession(const Context& ctx, LogReader& r, gateways::FrameQueue* frames,
                                      bool skipVerifySignatures, int version,
                                      const signing::KeyFetcher& keys) {
  std::unique_ptr<signing::Verifier> verifier;
  // Skipping signatures uses the insecure verifier. Otherwise keys are required, and a version
  // above 1 is passed on to the verifier.
  if (skipVerifySignatures) {
    verifier = std::make_unique<signing::InsecureEd25519Verifier>();
  } else {
    if (!keys) {
      log::Fatal("invalid team client when attempting to process a session log");
    }
    verifier = std::make_unique<signing::Ed25519Verifier>(keys, version > 1);
  }
  RecordBuffer buf;
  for (;;) {
    KX_TRY(ctx.Check());
    KX_ASSIGN_OR_RETURN(std::string_view data, nextBlock(r, buf));
    KX_ASSIGN_OR_RETURN(auto decoded, verifier->Verify(ctx, data));
    if (decoded->frames_size() == 0) return Error("malformatted data frames: found empty data frames");
    const auto& last = decoded->frames(decoded->frames_size() - 1);
    switch (last.payload_case()) {
      case connection_log::Frame::kConnectionMetadata:
      case connection_log::Frame::kLogRequest:
        KX_TRY(Deliver(ctx, frames, *decoded));
        break;
      case connection_log::Frame::kEndOfTransmission: {
        // Reading one more byte: success means trailing data, and only kErrEOF counts as a clean
        // end.
        auto more = r.ReadByte();
        if (more) {
          return Error(
              "unexpected data found following end of transmission block, someone may have appended data at the "
              "end of this log");
        }
        if (!Is(more.error(), kErrEOF)) {
          return more.error().Wrap("unexpected failure verifying end of transmission");
        }
        return Deliver(ctx, frames, *decoded);
      }
      default:
        return Error("unknown data frame type: <nil>");
    }
  }
}

namespace {

// Doubles the indentation of every line in place: the printer indents by one
// space a level, the document by two. JSON strings hold no raw line breaks,
// so every run of spaces after a line break is indentation.
void DoubleIndent(std::string& text) {
  // The first pass counts every space at a line's start, which is exactly how much the text must
  // grow. A text with one line indented by one space grows by one byte, and that space is doubled.
  size_t extra = 0;
  bool at_line_start = true;
  for (char c : text) {
    if (at_line_start && c == ' ') {
      ++extra;
      continue;
    }
    at_line_start = c == '\n';
  }
  const size_t old_size = text.size();
  text.resize(old_size + extra);
  // From the back: a space is indentation when only spaces lie between it
  // and the line's start.
  size_t out = text.size();
  size_t i = old_size;
  // Lines are moved from last to first into the enlarged string. Each line only moves toward the
  // end, so nothing not yet moved is overwritten.
  while (i > 0) {
    size_t line = i;
    while (line > 0 && text[line - 1] != '\n') --line;
    size_t indent_end = line;
    while (indent_end < i && text[indent_end] == ' ') ++indent_end;
    const size_t body = i - indent_end;
    out -= body;
    std::memmove(&text[out], &text[indent_end], body);
    const size_t spaces = 2 * (indent_end - line);
    out -= spaces;
    std::memset(&text[out], ' ', spaces);
    i = line;
    if (i > 0) {
      text[--out] = '\n';
      --i;
    }
  }
}

}  // namespace

// Frames are received until the queue ends. A metadata frame without ssh connection info marks the
// log as refused, but receiving continues to the end. Each kept frame is appended as field 1 with
// its varint length; for example, a 300-byte frame is preceded by 0x0A 0xAC 0x02.
Result<void> logPrintJson(const Context& ctx, gateways::FrameQueue& frames, const gateways::WriteFunc& w) {
  namespace pb = google::protobuf;
  // The frames are kept in their encoded form, as the Frames message they
  // make together (field 1, repeated), so a long log is held once.
  std::string encoded;
  bool refused = false;
  while (auto f = frames.Receive(ctx)) {
    if (refused) continue;
    const connection_log::Frame& frame = **f;
    if (frame.has_connection_metadata() && !frame.connection_metadata().has_ssh_connection_info()) {
      refused = true;
      continue;
    }
    encoded.push_back('\x0a');  // field 1, length-delimited
    for (uint64_t v = frame.ByteSizeLong();; v >>= 7) {
      if (v < 0x80) {
        encoded.push_back(char(v));
        break;
      }
      encoded.push_back(char(v | 0x80));
    }
    frame.AppendToString(&encoded);
  }
  KX_TRY(ctx.Check());
  if (refused) return ErrInvalidSessionLogForJSONFormat;

  pb::util::JsonPrintOptions opts;
  opts.add_whitespace = true;
  // Fields at their default values are printed too, and whitespace is added so DoubleIndent can
  // widen it.
  opts.always_print_primitive_fields = true;
  std::unique_ptr<pb::util::TypeResolver> resolver(
      pb::util::NewTypeResolverForDescriptorPool("type.googleapis.com", pb::DescriptorPool::generated_pool()));
  std::string text;
  text.reserve(encoded.size() + encoded.size() / 2);
  auto st = pb::util::BinaryToJsonString(resolver.get(), "type.googleapis.com/connection_log.Frames", encoded, &text,
                                         opts);
  if (!st.ok()) return Error(std::string(st.message())).Wrap("error converting session log to json");
  // The encoded copy is released before DoubleIndent grows the text.
  std::string().swap(encoded);
  DoubleIndent(text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return w(text);
}

gateways::WriteFunc FdWriter(int fd) {
  return [fd](std::string_view s) -> Result<void> { return WriteAll(fd, s, "fd " + std::to_string(fd)); };
}

// Exactly one of --stdin or a single file name is accepted. Keys come from the team factory after
// the header is read, and signatures are always checked.
Result<void> logVerify(const Context& ctx, const LogFlags& flags, const TeamKeysFactory& team,
                       const gateways::WriteFunc& out) {
  if (flags.use_stdin && !flags.args.empty()) {
    return Error("you must specify --stdin or a file name to export, not both");
  }
  if (!flags.use_stdin && flags.args.size() != 1) {
    return Error("you must specify a session log file to export or --stdin");
  }
  KX_ASSIGN_OR_RETURN(auto log, openLogReader(flags.use_stdin ? "" : flags.args[0], flags.use_stdin));
  log::WithField("version", int64_t(log.version)).Debug("verifying log file");
  KX_ASSIGN_OR_RETURN(auto keys, team(ctx));
  KX_TRY(processHeaderlessSession(ctx, *log.reader, nullptr, false, log.version, keys));
  return out("Session file signatures were successfully validated\n");
}

Result<void> logExport(const Context& ctx, const LogFlags& flags, const TeamKeysFactory& team,
                       const gateways::WriteFunc& out) {
  if (flags.use_stdin && !flags.args.empty()) {
    return Error("You must specify --stdin or a file name to export, not both");
  }
  if (!flags.use_stdin && flags.args.size() != 1) {
    return Error("You must specify a session log file to export or --stdin");
  }
  const std::string& format = flags.format;
  std::unique_ptr<safefile::File> file;
  gateways::WriteFunc w = out;
  if (format == "json" || format == "asciinema") {
    if (!flags.output.empty()) {
      // A temporary file beside the target, moved into place only when the
      // export succeeded; an existing file keeps its mode.
      mode_t mode = 0600;
      struct stat st;
      if (::stat(flags.output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
      KX_ASSIGN_OR_WRAP(file, safefile::Create(flags.output, mode), "Failed to open output file for writing");
      w = [f = file.get()](std::string_view s) -> Result<void> {
        KX_TRY(f->Write(s));
        return Ok();
      };
    }
  } else if (format == "mkv" && flags.output.empty()) {
    return Error("output flag is required for mkv format");
  }

  KX_ASSIGN_OR_RETURN(auto log, openLogReader(flags.use_stdin ? "" : flags.args[0], flags.use_stdin));
  signing::KeyFetcher keys;
  // With --insecure no keys are fetched and signatures are not checked.
  if (!flags.insecure) {
    KX_ASSIGN_OR_RETURN(keys, team(ctx));
  }
  if (format == "mkv") return Error("mkv format is only supported on select versions of Linux");
  if (format != "json" && format != "asciinema") return Errorf("unsupported export format: '{}'", format);

  gateways::FrameQueue queue;
  auto [wctx, wcancel] = WithCancel(ctx);
  Result<void> written = Ok();
  ThreadGroup writer;
  // The writer thread drains the queue while this thread reads and verifies. A reading failure
  // cancels wctx, and the queue is closed in every case so the writer sees the end. The join
  // happens before either result is looked at.
  writer.Go([&, wctx = wctx](const Context&) {
    written = format == "json" ? logPrintJson(wctx, queue, w) : gateways::ExportAsciinema(wctx, queue, w);
  });
  Result<void> read = processHeaderlessSession(ctx, *log.reader, &queue, flags.insecure, log.version, keys);
  if (!read) wcancel();  // nothing more is written after a failed reading
  queue.Close();
  writer.Join();
  wcancel();
  // A reading error is reported before any writing error. For asciinema, a cancelled writer is not
  // treated as an error.
  KX_TRY(read);
  if (!written) {
    if (format == "json") return written.error().Wrap("error writing output");
    if (!Is(written.error(), kErrCanceled)) return written.error().Wrap("error exporting to asciinema format");
  }
  // The output file is moved into place only after both sides succeed. On any earlier return it is
  // not committed.
  if (file) KX_TRY_WRAP(file->Commit(), "error writing output");
  return Ok();
}

}  // namespace kx::kxt
