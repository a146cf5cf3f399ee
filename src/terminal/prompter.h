// Answers typed at the terminal (/dev/tty), never on standard input or output,
// which may carry an SSH stream: secrets without echo and with simple line
// editing, visible answers as lines. One prompt at a time per process.
#pragma once

#include <termios.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/log/logger.h"

namespace kx::terminal {

extern const Error ErrInvalidUTF8Byte;  // "Invalid utf 8 byte in rune"
extern const Error ErrReadInterrupted;  // "^C"

inline constexpr char CTRLC = 3;
inline constexpr char CTRLU = 21;
inline constexpr char DEL = 127;
inline constexpr size_t kLineCap = 10240;

class ReadWriterWithFD {
 public:
  virtual ~ReadWriterWithFD() = default;
  // The descriptor whose terminal mode is changed.
  virtual int Fd() const = 0;
  // 0 at end of input.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Reads from `in`, writes to `out`; owns both descriptors.
std::unique_ptr<ReadWriterWithFD> NewFdConsole(int in, int out);

struct SavedState {
  struct termios mode;
};

// Saves the mode, then clears ECHO, ICANON and ISIG (one byte per read), so
// line editing is ours and Ctrl-C arrives as a byte.
Result<SavedState> SetNoEcho(int fd);
Result<void> RestoreTerminal(int fd, const SavedState& state);

class ConsolePrompter {
 public:
  ConsolePrompter(std::unique_ptr<ReadWriterWithFD> console, log::Logger* logger)
      : Console(std::move(console)), log_(logger ? logger : &log::StandardLogger()) {}

  // A secret: nothing echoed, no line end written. Backspace and DEL drop one
  // byte, Ctrl-U the line, Ctrl-C fails with ErrReadInterrupted. The terminal
  // mode is restored on every way out, SIGTERM and SIGHUP included.
  Result<std::string> ReadNoEcho();
  // A visible line of at most 10240 bytes (read in pieces of 4096). Bytes
  // read past the line are kept for the next read.
  Result<std::string> ReadEcho();

  std::unique_ptr<ReadWriterWithFD> Console;

 private:
  Result<std::string> getBytes(size_t n);
  Result<std::string> getChar();
  Result<std::string> readNoEchoLocked();
  void logError(const Error& e);
  log::Logger* log_;
  std::string pending_;  // read from the console, not yet handed out
};

// Opens /dev/tty; fails when the process has no terminal.
Result<ConsolePrompter> NewConsolePrompter(log::Logger* logger);

}  // namespace kx::terminal
