// Reading, verifying and exporting gateway session logs: the bodies of the
// `log verify` and `log export` commands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "gateway/gwd/signing/signing.h"
#include "kxt/gateways/frame_queue.h"

namespace kx::kxt {

// "unexpected session recording data, JSON format only supports exporting ssh connection logs"
extern const Error ErrInvalidSessionLogForJSONFormat;

// The largest record a log may hold; a longer claimed length is corrupt.
inline constexpr uint64_t kMaxBlockSize = 16 << 20;

// Buffered reads from a session-log file or standard input. For a regular
// file it knows how many bytes are left, so a record claiming more fails
// before anything is allocated.
class LogReader {
 public:
  LogReader(UniqueFd owned, int fd);
  // Bytes left for a regular file; none for pipes and terminals.
  std::optional<uint64_t> Remaining() const;
  // kErrEOF at the end.
  Result<uint8_t> ReadByte();
  // kErrUnexpectedEOF when the input ends first (kErrEOF when nothing was read).
  Result<void> ReadFull(char* out, size_t n);
  int fd() const { return fd_; }

 private:
  Result<size_t> Fill();

  UniqueFd owned_;
  int fd_;
  std::optional<uint64_t> file_left_;  // bytes not yet read from a regular file
  std::array<char, 4096> buf_;
  size_t pos_ = 0, len_ = 0;
};

// The format version from the first five bytes.
Result<int> checkHeader(LogReader& r);

struct OpenedLog {
  int version = 0;
  std::unique_ptr<LogReader> reader;  // positioned after the header
};
Result<OpenedLog> openLogReader(const std::string& path, bool use_stdin);

// Reads (and unless `skipVerifySignatures` verifies) every block to the end of
// transmission, handing the frames in file order to `frames` when given.
// `keys` is the team client's key lookup, required when verifying.
Result<void> processHeaderlessSession(const Context& ctx, LogReader& r, gateways::FrameQueue* frames,
                                      bool skipVerifySignatures, int version,
                                      const gateway::gwd::signing::KeyFetcher& keys);

// Collects the frames until the queue closes, then writes them as one
// indented JSON document. Only SSH sessions can be exported.
Result<void> logPrintJson(const Context& ctx, gateways::FrameQueue& frames, const gateways::WriteFunc& w);

struct LogFlags {
  std::vector<std::string> args;  // positional arguments
  bool use_stdin = false;
  bool insecure = false;
  std::string format = "json";
  std::string output;
};

// Makes the key lookup of the current team's client (newTeamClient).
using TeamKeysFactory = std::function<Result<gateway::gwd::signing::KeyFetcher>(const Context&)>;

// Writes whole texts to a file descriptor (standard output: 1).
gateways::WriteFunc FdWriter(int fd);

// `log verify`: prints the success line through `out`.
Result<void> logVerify(const Context& ctx, const LogFlags& flags, const TeamKeysFactory& team,
                       const gateways::WriteFunc& out);
// `log export`: writes to `out` or, with flags.output, to that file, which is
// replaced only when the whole export succeeded.
Result<void> logExport(const Context& ctx, const LogFlags& flags, const TeamKeysFactory& team,
                       const gateways::WriteFunc& out);

}  // namespace kx::kxt
