/*
 * Reads answers from a terminal descriptor. FdConsole wraps the raw descriptors, SetNoEcho and
 * RestoreTerminal switch the terminal into byte-at-a-time mode and back, and ConsolePrompter
 * builds lines on top of both. Secrets go through ReadNoEcho, readNoEchoLocked, getChar and
 * getBytes, one UTF-8 character at a time; visible lines go through ReadEcho in pieces. Both paths
 * share pending_, so bytes that ReadEcho read past its line are handed out first by the next read
 * of either kind. A process-wide mutex and temporary SIGTERM and SIGHUP handlers keep the terminal
 * mode restorable while a secret is being read.
 */
#include "terminal/prompter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <mutex>
#include <utility>

#include "base/eof.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/unique_fd.h"

namespace kx::terminal {

const Error ErrInvalidUTF8Byte = Error::Sentinel("Invalid utf 8 byte in rune");
const Error ErrReadInterrupted = Error::Sentinel("^C");

namespace {

class FdConsole final : public ReadWriterWithFD {
 public:
  // Owns both descriptors (one when they are the same).
  FdConsole(int in, int out) : in_(in), own_out_(out == in ? -1 : out), out_(out) {}
  int Fd() const override { return in_.get(); }
  // Retries when a signal interrupts the read, so EINTR never surfaces as an error; a 0 result is
  // passed on as end of input.
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(in_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return ErrnoError("read console", errno);
    }
  }
  Result<size_t> Write(std::string_view data) override {
    KX_TRY(WriteAll(out_, data, "console"));
    return data.size();
  }

 private:
  // own_out_ holds -1 when input and output are the same descriptor, so that descriptor is owned
  // only by in_; out_ is the raw value used for writes in both cases.
  UniqueFd in_, own_out_;
  int out_;
};

// While a secret is read, SIGTERM and SIGHUP put the terminal mode back
// before they end the process.
std::mutex g_read_mu;  // one no-echo read per process: the mode is process-wide
// -1 means no secret is being read, and the handler then leaves the terminal alone; the
// sig_atomic_t type lets the handler read it consistently.
volatile sig_atomic_t g_restore_fd = -1;
struct termios g_saved;
struct sigaction g_old_term, g_old_hup;

// The signal stays blocked while this handler runs, so the raise is delivered after it returns,
// under the disposition that was in place before the guard.
void RestoreAndReraise(int sig) {
  if (g_restore_fd >= 0) tcsetattr(g_restore_fd, TCSANOW, &g_saved);
  sigaction(sig, sig == SIGTERM ? &g_old_term : &g_old_hup, nullptr);
  raise(sig);
}

class SignalGuard {
 public:
  // The saved mode and descriptor are stored before the handlers are installed, so a signal that
  // arrives right after installation already finds them.
  SignalGuard(int fd, const struct termios& saved) {
    g_saved = saved;
    g_restore_fd = fd;
    struct sigaction sa = {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &g_old_term);
    sigaction(SIGHUP, &sa, &g_old_hup);
  }
  ~SignalGuard() {
    sigaction(SIGTERM, &g_old_term, nullptr);
    sigaction(SIGHUP, &g_old_hup, nullptr);
    g_restore_fd = -1;
  }
};

// Continuation bytes have the form 10xxxxxx: for example, 0xA9 & 0xC0 == 0x80 passes, while 0x41
// fails.
bool ValidNextByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::unique_ptr<ReadWriterWithFD> NewFdConsole(int in, int out) { return std::make_unique<FdConsole>(in, out); }

Result<SavedState> SetNoEcho(int fd) {
  SavedState s;
  if (tcgetattr(fd, &s.mode) != 0) {
    Error e = ErrnoError("tcgetattr", errno);
    log::WithField("error", e).Debug("error with GetState");
    return e;
  }
  struct termios t = s.mode;
  t.c_lflag &= ~(ECHO | ICANON | ISIG);
  // VMIN 1 with VTIME 0 makes each read block until at least one byte arrives, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    Error e = ErrnoError("tcsetattr", errno);
    log::WithField("error", e).Debug("error with SetConsoleMode");
    return e;
  }
  return s;
}

Result<void> RestoreTerminal(int fd, const SavedState& state) {
  if (tcsetattr(fd, TCSANOW, &state.mode) != 0) return ErrnoError("tcsetattr", errno);
  return {};
}

void ConsolePrompter::logError(const Error& e) { log_->NewEntry().Debugf("error: {}\n", e.Message()); }

// Buffered bytes are used alone: if fewer than n are buffered, the result is end of input and the
// console is not read. A single console Read that returns fewer than n bytes also counts as end of
// input.
Result<std::string> ConsolePrompter::getBytes(size_t n) {
  // Bytes a line read took in beyond its end come first.
  if (!pending_.empty()) {
    if (pending_.size() < n) return kErrEOF;
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  std::string buf(n, '\0');
  KX_ASSIGN_OR_RETURN(size_t got, Console->Read(buf));
  if (got < n) return kErrEOF;
  return buf;
}

// The lead byte gives the length: 110xxxxx means 2 bytes, 1110xxxx means 3, and 11110xxx means 4.
// Any other non-ASCII lead byte is rejected. Example: "\xc3\xa9" gives cp = 0x03, then (0x03 << 6)
// | 0x29 = 0xE9, which is at least 0x80, so both bytes are returned.
Result<std::string> ConsolePrompter::getChar() {
  auto r = [&]() -> Result<std::string> {
    KX_ASSIGN_OR_RETURN(std::string first, getBytes(1));
    unsigned char c = static_cast<unsigned char>(first[0]);
    if (c < 0x80) return first;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return ErrInvalidUTF8Byte;
    }
    KX_ASSIGN_OR_RETURN(std::string rest, getBytes(len - 1));
    for (char b : rest) {
      if (!ValidNextByte(static_cast<unsigned char>(b))) return ErrInvalidUTF8Byte;
      cp = (cp << 6) | (static_cast<unsigned char>(b) & 0x3F);
    }
    // kMin is indexed by length and rejects overlong forms. For example, C0 80 decodes to 0, which
    // is below kMin[2] = 0x80. Values above 0x10FFFF and UTF-16 surrogates are rejected as well.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ErrInvalidUTF8Byte;
    return first + rest;
  }();
  // End of input is the normal way a read ends, so it is not logged.
  if (!r && !r.error().Is(kErrEOF)) logError(r.error());
  return r;
}

// The mutex is held for the whole read. A descriptor that is not a terminal, such as a pipe, is
// read without any mode change or signal handling.
Result<std::string> ConsolePrompter::ReadNoEcho() {
  std::lock_guard l(g_read_mu);
  int fd = Console->Fd();
  if (!isatty(fd)) return readNoEchoLocked();
  auto saved = SetNoEcho(fd);
  if (!saved) {
    logError(saved.error());
    return saved.error();
  }
  Result<std::string> r = [&] {
    // The guard lives only for the read, so the previous handlers are back before the saved mode
    // is reapplied.
    SignalGuard guard(fd, saved->mode);
    return readNoEchoLocked();
  }();
  (void)RestoreTerminal(fd, *saved);
  return r;
}

Result<std::string> ConsolePrompter::readNoEchoLocked() {
  std::string buf;
  for (;;) {
    auto ch = getChar();
    if (!ch) {
      // End of input returns whatever has been typed so far, possibly an empty string.
      if (ch.error().Is(kErrEOF)) return buf;
      return ch.error();
    }
    // The cap is checked after the next character is read, so the character read at the cap is
    // consumed and dropped.
    if (buf.size() >= kLineCap) return buf;
    char c = (*ch)[0];
    // Control bytes count only as one-byte characters; multi-byte characters are appended whole.
    if (ch->size() == 1) {
      if (c == CTRLC) return ErrReadInterrupted;
      // Backspace and DEL remove one byte, not one character: "é" followed by backspace leaves
      // "\xc3".
      if (c == 8 || c == DEL) {
        if (!buf.empty()) buf.pop_back();
        continue;
      }
      if (c == CTRLU) {
        buf.clear();
        continue;
      }
      if (c == '\n') return buf;
      // CR ends the line and consumes exactly one more character, whatever it is; an error or end
      // of input at that point is ignored.
      if (c == '\r') {
        (void)getChar();  // the LF of CRLF, or whatever follows
        return buf;
      }
    }
    buf += *ch;
  }
}

Result<std::string> ConsolePrompter::ReadEcho() {
  constexpr size_t kPiece = 4096;
  bool eof = false;
  // One piece of the line, at most kPiece bytes; `more` when the line goes on.
  auto piece = [&](bool* more) -> Result<std::string> {
    for (;;) {
      size_t nl = pending_.find('\n');
      // A newline counts only within the first kPiece bytes; a trailing CR is stripped from the
      // piece.
      if (nl != std::string::npos && nl < kPiece) {
        std::string p = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!p.empty() && p.back() == '\r') p.pop_back();
        *more = false;
        return p;
      }
      if (pending_.size() >= kPiece) {
        std::string p = pending_.substr(0, kPiece);
        pending_.erase(0, kPiece);
        *more = true;
        return p;
      }
      // At end of input, the leftover bytes become the final piece as they are, with no CR
      // stripping.
      if (eof) {
        if (pending_.empty()) return kErrEOF;
        *more = false;
        return std::exchange(pending_, {});
      }
      char buf[kPiece];
      // Each read only tops pending_ up to kPiece bytes, so pending_ never grows beyond one piece.
      KX_ASSIGN_OR_RETURN(size_t n, Console->Read(std::span(buf, kPiece - pending_.size())));
      if (n == 0) eof = true;
      pending_.append(buf, n);
    }
  };
  bool more = false;
  auto first = piece(&more);
  if (!first) {
    logError(first.error());
    return first.error();
  }
  std::string line = std::move(*first);
  // The cap is checked only between pieces, so a line can reach 3 × 4096 = 12288 bytes. A
  // 20000-byte line returns pieces of 4096, 8192 and then 12288 bytes in total, and the rest of it
  // is left for later reads.
  while (more && line.size() < kLineCap) {
    auto next = piece(&more);
    if (!next) {
      // End of input after at least one piece simply ends the line.
      if (next.error().Is(kErrEOF)) break;
      logError(next.error());
      return next.error();
    }
    line += *next;
  }
  return line;
}

// /dev/tty is opened twice, so input and output are distinct descriptors, each owned by the
// console. The first is held in a UniqueFd so that it is closed if the second open fails.
Result<ConsolePrompter> NewConsolePrompter(log::Logger* logger) {
  UniqueFd in(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!in) return PathError("open", "/dev/tty", errno);
  int out = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (out < 0) return PathError("open", "/dev/tty", errno);
  return ConsolePrompter(NewFdConsole(in.release(), out), logger);
}

}  // namespace kx::terminal
