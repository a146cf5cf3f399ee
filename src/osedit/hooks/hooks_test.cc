/*
 * Tests for the event-hook runner: the numeric ordering of hook file names, the environment a hook
 * receives, scanning and running a hook directory, and how RunCommand handles failures, large
 * outputs, time limits and cancellation. Each test builds a throwaway directory with TempDir and
 * writes small /bin/sh scripts into it with WriteHook. Scripts report what they saw by writing to
 * files, which ReadFile then reads back. To check that killed hooks leave no live processes
 * behind, LiveInGroup counts the members of a process group by reading /proc, and
 * LiveInGroupSettled polls that count until it reaches zero.
 */
#include "osedit/hooks/hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "xsys/xwin/log_capture_test.h"

namespace kx::osedit::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so the template
    // must be a writable buffer; a std::string's data() is writable here.
    std::string tmpl = (fs::temp_directory_path() / "kxhooks.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Removes the directory with every hook, pid and output file a test wrote into it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteHook(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  // The interpreter line lets the kernel run the file through /bin/sh whatever its extension; the
  // temporary stream is flushed and closed at the end of this statement, before the permissions
  // change.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  // Owner read/write/execute plus read/execute for others; RunCommand.Failures relies on a file
  // written without this step.
  fs::permissions(file, fs::perms(0755));
}

// A file that cannot be opened reads as an empty string, which LiveInGroup uses to skip /proc
// entries without a stat file and the stopper thread uses to wait for the pid file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Live (not zombie) processes of a process group.
int LiveInGroup(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = ReadFile(e.path() / "stat");
    // The command name in parentheses may itself hold spaces or ')', so the fields are located
    // after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") ": for "1234 (sleep) S 1200 1200 ..." the rest parses as state S, ppid 1200, pgrp
    // 1200.
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid, pgrp;
    // Zombies are excluded because a killed child stays listed in /proc with state Z until its
    // parent reaps it.
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// A killed process takes a moment to become a zombie, longer on a loaded machine.
int LiveInGroupSettled(pid_t pgid) {
  // Polls at most 2000 times at 10 ms, about 20 s, then returns the final count so a group that is
  // still live fails the test with its size.
  for (int i = 0; i < 2000 && LiveInGroup(pgid) > 0; ++i) std::this_thread::sleep_for(10ms);
  return LiveInGroup(pgid);
}

class ScopedEnv {
 public:
  // Overwrites any existing value; name_ keeps the pointer, so the tests pass string literals that
  // outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// Each pair is checked in both directions, so the order must be strict; "9-notify.bat" sorts
// before "10-audit.ps1" because 9 < 10, whereas byte order would put "1" first.
TEST(NumericOrder, Cases) {
  struct Case {
    const char* a;
    const char* b;
  } before[] = {
      {"9-notify.bat", "10-audit.ps1"},
      {"01-a.exe", "1-b.bat"},        // same number: byte order
      {"10-audit.ps1", "cleanup.ps1"},  // unnumbered last
      {"2-a.bat", "2-b.exe"},
      {"hook10", "hook2.bat"},        // the last digit goes to the rest: numbered 1
      {"a1b", "7"},                   // digits need a following character: "7" is unnumbered
      {"99999999999999999999-x.bat", "a.bat"},  // too large: unnumbered, then byte order
      {"3.bat", "-5.bat"},            // the sign is not part of the number
  };
  for (const auto& c : before) {
    EXPECT_TRUE(NumericFileLess(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(NumericFileLess(c.b, c.a)) << c.b << " < " << c.a;
  }
}

// Inherited entries whose names start with KXT_HOOK, KXT_HOOKS included, are expected to be
// dropped, and other entries keep their order. The given pairs are expected to follow with a
// KXT_HOOK_ prefix.
TEST(HookEnvironment, DropsInheritedHookEntries) {
  auto env = HookEnvironment({"PATH=/bin", "KXT_HOOK_EVENT=stale", "KXT_HOOKS=x", "KXT_HOOK_GROUPNAME=g", "KXT_X=1"},
                             {{"EVENT", "user-created"}, {"USERNAME", "alice"}});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "KXT_X=1", "KXT_HOOK_EVENT=user-created",
                                           "KXT_HOOK_USERNAME=alice"}));
}

TEST(HookSet, RunsMatchingFilesInOrder) {
  TempDir tmp;
  fs::path dir = tmp.path() / "user-created.d";
  fs::path order = tmp.path() / "order";
  // Every file appends its own name to the order file; readme.txt must not run, and neither may
  // the directory created below with a hook-like name.
  for (const char* name : {"2-b.exe", "10-a.ps1", "2-a.bat", "readme.txt"})
    WriteHook(dir / name, std::string("echo ") + name + " >> " + order.string());
  fs::create_directories(dir / "1-dir.bat");

  auto set = New(models::EventUserCreated, {dir.string()});
  ASSERT_TRUE(set->Scan(Context::Background()));
  ASSERT_TRUE(set->Execute(Context::Background(), {{"USERNAME", "alice"}, {"EVENT", "user-created"}}));
  // The two files numbered 2 fall back to byte order, and 10 comes after both.
  EXPECT_EQ(ReadFile(order), "2-a.bat\n2-b.exe\n10-a.ps1\n");

  // A rescan sees what changed; a missing directory holds nothing.
  fs::remove(order);
  fs::remove(dir / "2-b.exe");
  // Scan is called again so the set notices the removed file before running.
  ASSERT_TRUE(set->Scan(Context::Background()));
  ASSERT_TRUE(set->Execute(Context::Background(), {}));
  EXPECT_EQ(ReadFile(order), "2-a.bat\n10-a.ps1\n");
  // A directory that does not exist is expected to scan and execute without error.
  auto none = New(models::EventUserCreated, {(tmp.path() / "missing.d").string()});
  EXPECT_TRUE(none->Scan(Context::Background()));
  EXPECT_TRUE(none->Execute(Context::Background(), {}));
}

TEST(HookSet, SeesItsEventAndAccount) {
  TempDir tmp;
  fs::path dir = tmp.path() / "user-created.d";
  fs::path seen = tmp.path() / "seen";
  WriteHook(dir / "1-env.bat", "env | grep '^KXT_HOOK' | sort > " + seen.string());
  // These stale variables sit in this process's environment; since grep '^KXT_HOOK' would also
  // match KXT_HOOKS, the expected output shows that all three were dropped.
  ScopedEnv stale("KXT_HOOK_EVENT", "stale"), hooks("KXT_HOOKS", "x"), group("KXT_HOOK_GROUPNAME", "g");

  auto set = New(models::EventUserCreated, {dir.string()});
  ASSERT_TRUE(set->Scan(Context::Background()));
  ASSERT_TRUE(set->Execute(Context::Background(), {{"USERNAME", "alice"}, {"EVENT", "user-created"}}));
  EXPECT_EQ(ReadFile(seen), "KXT_HOOK_EVENT=user-created\nKXT_HOOK_USERNAME=alice\n");
}

TEST(HookSet, FailureStopsTheRestAndIsLoggedWithOutput) {
  TempDir tmp;
  fs::path dir = tmp.path() / "group-created.d";
  fs::path ran = tmp.path() / "ran";
  // Writes one line to each stream, then exits with status 3.
  WriteHook(dir / "1-fail.bat", "echo to-out; echo to-err >&2; exit 3");
  WriteHook(dir / "2-next.bat", "touch " + ran.string());
  testing::LogCapture logs;

  auto set = New(models::EventGroupCreated, {dir.string()});
  ASSERT_TRUE(set->Scan(Context::Background()));
  Result<void> st = set->Execute(Context::Background(), {{"GROUPNAME", "ops"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  // The failed first hook must keep the second from running.
  EXPECT_FALSE(fs::exists(ran));
  auto lines = logs.Lines();
  ASSERT_EQ(logs.Count("event-hooks: Error running hook"), 1);
  std::string line;
  // Keeps the last event-hooks log line, which must carry both streams, the event name and the
  // file name.
  for (const auto& l : lines)
    if (l.find("event-hooks") != std::string::npos) line = l;
  EXPECT_NE(line.find("to-out"), std::string::npos) << line;
  EXPECT_NE(line.find("to-err"), std::string::npos) << line;
  EXPECT_NE(line.find("group-created"), std::string::npos) << line;
  EXPECT_NE(line.find("1-fail.bat"), std::string::npos) << line;
}

TEST(RunCommand, Failures) {
  TempDir tmp;
  // This file has no interpreter line and no execute bit, so starting it must fail and be logged
  // once.
  fs::path plain = tmp.path() / "1-a.ps1";  // no interpreter line, not executable
  std::ofstream(plain) << "Write-Host hi\n";
  fs::path chatty = tmp.path() / "chatty.bat";
  // Writes 1,000,000 'a' bytes then END; this is far more output than kOutputKept, so the runner
  // has to keep reading while it waits.
  WriteHook(chatty, "head -c 1000000 /dev/zero | tr '\\0' a; echo END; exit 1");
  testing::LogCapture logs;

  EXPECT_FALSE(RunCommand(Context::Background(), plain.string(), Environ(), "user-created"));
  EXPECT_EQ(logs.Count("event-hooks: Error running hook"), 1);

  // A chatty hook never blocks; the log keeps the end of its output.
  Result<void> st = RunCommand(Context::Background(), chatty.string(), Environ(), "user-created", 5s);
  EXPECT_EQ(st.error().Message(), "exit status 1");
  std::string last = logs.Lines().back();
  // The kept tail must still end with the last 1000 'a' bytes and END, while the line stays within
  // 1000 bytes of kOutputKept.
  EXPECT_NE(last.find(std::string(1000, 'a') + "END"), std::string::npos);
  EXPECT_LT(last.size(), kOutputKept + 1000);
  EXPECT_GT(last.size(), kOutputKept);
}

TEST(RunCommand, TimeLimitKillsTheWholeGroup) {
  TempDir tmp;
  fs::path pidfile = tmp.path() / "pid";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    Duration limit;
  } cases[] = {
      {"runs past the limit", "echo $$ > " + pidfile.string() + "; sleep 600 & sleep 600", false, 2s},
      // Waiting for the background child's hold on the output would run into the limit.
      {"leaves a background child", "echo $$ > " + pidfile.string() + "; sleep 600 & exit 0", true, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path hook = tmp.path() / "h.bat";
    WriteHook(hook, c.body);
    auto start = std::chrono::steady_clock::now();
    Result<void> st = RunCommand(Context::Background(), hook.string(), Environ(), "user-deleted", c.limit);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(bool(st), c.ok);
    // Bound well below the 600 s sleeps, so a hang shows up as a failure rather than a stalled
    // test.
    EXPECT_LT(took, 30s);  // neither waits for a sleep of 600 s
    pid_t pgid = std::stoi(ReadFile(pidfile));
    if (c.ok) {
      // After the shell exits, only the background sleep should remain; it is killed through the
      // negative group id to clean up.
      EXPECT_EQ(LiveInGroup(pgid), 1);  // the background child is left alone
      kill(-pgid, SIGKILL);
    } else {
      // With a 2 s limit, both sleeps must be gone from the group.
      EXPECT_EQ(st.error().Message(), "killed at the time limit of 2s");
      EXPECT_EQ(LiveInGroupSettled(pgid), 0);
    }
  }
}

TEST(RunCommand, AgentStopKillsTheGroup) {
  TempDir tmp;
  fs::path pidfile = tmp.path() / "pid";
  fs::path hook = tmp.path() / "h.exe";
  WriteHook(hook, "echo $$ > " + pidfile.string() + "; sleep 600 & sleep 600");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // cancel is copied into the thread; it waits up to 3000 × 10 ms for the hook to write its pid,
  // then cancels. The jthread joins when the test scope ends.
  std::jthread stopper([&, cancel = cancel] {
    for (int i = 0; i < 3000 && ReadFile(pidfile).empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  Result<void> st = RunCommand(ctx, hook.string(), Environ(), "user-deleted", 60s);
  ASSERT_FALSE(st);
  // Cancellation must surface as kErrCanceled and kill the whole group, not only the shell.
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  EXPECT_EQ(LiveInGroupSettled(std::stoi(ReadFile(pidfile))), 0);
}

}  // namespace
}  // namespace kx::osedit::hooks
