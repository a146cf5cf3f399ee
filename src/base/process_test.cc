/*
 * Tests for starting processes: that WithEnvVar leaves one entry for the name, at the end; that
 * WaitReading returns with the shell's exit code while a background child still holds the output
 * pipe; and that ending the context kills that child along with the shell.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kx {
namespace {

using namespace std::chrono_literals;

// Stderr shares the stdout pipe, so output arrives as one ordered stream, and the new session is
// what lets the cancel test expect the background child to die.
Result<std::unique_ptr<Process>> Shell(const Context& ctx, const std::string& script) {
  ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kStdout;
  opts.new_session = true;
  return Process::Start(ctx, std::move(opts));
}

// Exists and is not a zombie.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A /proc stat line reads "pid (comm) state ...", so ") Z" marks a zombie; a process that is
  // gone leaves the file unreadable and the string empty.
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

TEST(Process, WithEnvVarReplacesEveryEntryOfTheNameLast) {
  using V = std::vector<std::string>;
  EXPECT_EQ(WithEnvVar({"K=old", "A=1", "K=older", "K", "K_X=3"}, "K", "new"), (V{"A=1", "K_X=3", "K=new"}));
  EXPECT_EQ(WithEnvVar({}, "K", ""), (V{"K="}));
}

TEST(Process, WaitReadingTakesCombinedOutputAndNotTheBackground) {
  auto p = Shell(Context::Background(), "echo out; echo err >&2; sleep 30 & echo $! ; exit 4");
  ASSERT_TRUE(p) << p.error().Message();
  std::string out;
  auto start = std::chrono::steady_clock::now();
  ExitStatus st = (*p)->WaitReading([&](std::string_view s) { out += s; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the sleeping child holds the pipe for 30 s
  EXPECT_EQ(st.code, 4);
  ASSERT_TRUE(out.starts_with("out\nerr\n")) << out;
  // "out\nerr\n" is 8 bytes, so what follows is the pid the shell echoed for its background sleep.
  pid_t background = std::stoi(out.substr(8));
  EXPECT_TRUE(Running(background));  // left alone
  kill(background, SIGKILL);
}

TEST(Process, ContextEndKillsTheNewSessionGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Shell(ctx, "sleep 30 & echo $!; wait");
  ASSERT_TRUE(p) << p.error().Message();
  std::string out;
  ExitStatus st = (*p)->WaitReading([&, cancel = cancel](std::string_view s) {
    out += s;
    if (out.ends_with('\n')) cancel();  // the background child is started
  });
  EXPECT_EQ(st.signal, SIGKILL);
  ASSERT_TRUE(out.ends_with('\n')) << out;
  pid_t background = std::stoi(out);
  for (int i = 0; i < 2000 && Running(background); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Running(background));
}

}  // namespace
}  // namespace kx
