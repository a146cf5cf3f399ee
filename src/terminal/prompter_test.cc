/*
 * Exercises the prompter over pipes and a pseudo-terminal. FromBytes sends small inputs through a
 * pipe whose write end is closed at once, so reads end with end of input. BigInput writes from a
 * thread when the input exceeds the pipe's buffer. The tests cover line editing, UTF-8 validation,
 * the line caps of both read kinds, and, on a real terminal, that the mode comes back and nothing
 * is echoed.
 */
#include "terminal/prompter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/eof.h"

namespace kx::terminal {
namespace {

// Handles partial writes; closing the write end is what gives the reader end of input.
void WriteAllAndClose(int fd, const std::string& input) {
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += n;
  }
  close(fd);
}

// A prompter reading `input` from a pipe (no terminal: the mode is left alone).
ConsolePrompter FromBytes(const std::string& input) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  WriteAllAndClose(p[1], input);  // small inputs fit the pipe's buffer
  return ConsolePrompter(NewFdConsole(p[0], open("/dev/null", O_WRONLY)), nullptr);
}

// For inputs beyond the pipe's buffer.
struct BigInput {
  explicit BigInput(const std::string& input) {
    EXPECT_EQ(pipe(p), 0);
    // The writer is declared last, so it is joined before the prompter closes the read end.
    writer = std::jthread([fd = p[1], input] { WriteAllAndClose(fd, input); });
    prompter = std::make_unique<ConsolePrompter>(NewFdConsole(p[0], open("/dev/null", O_WRONLY)), nullptr);
  }
  int p[2];
  std::unique_ptr<ConsolePrompter> prompter;
  std::jthread writer;
};

TEST(Prompter, ReadNoEchoEditing) {
  struct Case {
    std::string name, in, want;
  };
  std::vector<Case> cases = {
      {"backspace", "abc\bd\n", "abd"},
      {"delete", "abc\x7f" "d\n", "abd"},
      {"backspace on empty", "\b\x7fx\n", "x"},
      {"backspace drops one byte of a character", "\xc3\xa9\b\n", "\xc3"},
      {"ctrl-u", "abc\x15xy\n", "xy"},
      {"cr lf", "ab\r\nrest", "ab"},
      {"cr then letter", "ab\rzq\n", "ab"},
      {"end of input", "partial", "partial"},
      {"nothing at all", "", ""},
      {"four-byte character", "\xf0\x9f\x98\x80\n", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    auto p = FromBytes(c.in);
    auto r = p.ReadNoEcho();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // CR consumed exactly one more character: the next read starts after it.
  auto p = FromBytes("ab\rzq\n");
  EXPECT_EQ(*p.ReadNoEcho(), "ab");
  // After "ab", the CR swallowed 'z', so the next secret is "q".
  EXPECT_EQ(*p.ReadNoEcho(), "q");

  // In order: a lone continuation byte, a byte that is never a lead byte, an overlong NUL, a
  // missing continuation byte, the surrogate 0xD800, and 0x110000, which is above the Unicode
  // range.
  for (std::string bad : {std::string("\x80\n"), std::string("\xff\n"), std::string("\xc0\x80\n"),
                          std::string("\xe0\x41\x41\n"), std::string("\xed\xa0\x80\n"), std::string("\xf4\x90\x80\x80")}) {
    auto q = FromBytes(bad);
    EXPECT_TRUE(q.ReadNoEcho().error().Is(ErrInvalidUTF8Byte));
  }
  auto ctrlc = FromBytes("ab\x03" "cd\n");
  auto r = ctrlc.ReadNoEcho();
  EXPECT_TRUE(r.error().Is(ErrReadInterrupted));
  EXPECT_EQ(r.error().Message(), "^C");

  // The 'b' read at the cap is dropped, so only the a's come back.
  BigInput big(std::string(kLineCap, 'a') + "bc\n");
  auto b = big.prompter->ReadNoEcho();
  EXPECT_EQ(*b, std::string(kLineCap, 'a'));
}

TEST(Prompter, ReadEcho) {
  auto p = FromBytes("first\r\nsecond\nlast");
  EXPECT_EQ(*p.ReadEcho(), "first");
  EXPECT_EQ(*p.ReadEcho(), "second");
  EXPECT_EQ(*p.ReadEcho(), "last");
  EXPECT_TRUE(p.ReadEcho().error().Is(kErrEOF));

  std::string mid(5000, 'm');
  for (size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<char>('a' + i % 26);
  // A 5000-byte line spans two pieces: 4096 bytes, then 904.
  BigInput five(mid + "\n");
  EXPECT_EQ(*five.prompter->ReadEcho(), mid);
  std::string huge(20000, 'h');
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('a' + i % 26);
  BigInput twenty(huge + "\n");
  // 12288 bytes is three full pieces: the cap stops the line at a piece boundary.
  EXPECT_EQ(*twenty.prompter->ReadEcho(), huge.substr(0, 12288));
}

// On a real terminal the mode comes back after each way out.
TEST(Prompter, TerminalModeRestored) {
  // The pty's slave side is a real terminal, so isatty is true and the mode is actually changed.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string name = ptsname(master);
  // Covers three ways out: a full line, Ctrl-C, and an invalid byte.
  for (std::string input : {std::string("abc\bd\n"), std::string("ab\x03"), std::string("\xff")}) {
    int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // dup gives the console two distinct descriptors, since it closes each one it owns.
    ConsolePrompter p(NewFdConsole(slave, dup(slave)), nullptr);
    Result<std::string> r = Error("not run");
    {
      std::jthread reader([&] { r = p.ReadNoEcho(); });
      // Type only once echo is off, as a person would after the prompt.
      struct termios now;
      // Polls every 1 ms, for up to about 20 s, until ECHO is cleared.
      for (int i = 0; i < 20000 && tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO); ++i) usleep(1000);
      EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    // Only the first input ends with a known answer.
    if (input[0] == 'a' && input.back() == '\n') EXPECT_EQ(*r, "abd");
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << input;
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_TRUE(after.c_lflag & ICANON);
    // Nothing was echoed back to the terminal.
    char echo[64];
    int flags = fcntl(master, F_GETFL);
    // Non-blocking, so an empty echo queue returns at once instead of hanging.
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    EXPECT_LE(read(master, echo, sizeof echo), 0) << input;
    fcntl(master, F_SETFL, flags);
  }
  close(master);
}

}  // namespace
}  // namespace kx::terminal
