/*
 * Spawns children with posix_spawnp and tracks them until they are reaped. Start turns
 * ProcessOptions into spawn file actions and attributes, keeps the parent ends of pipes as
 * streams, and registers a context callback that kills the child or its group. Wait reaps once
 * under mu_, and Signal and KillGroup send only while no status is stored, so the pid cannot be
 * reused in between. WaitReading drains standard output until the child ends; RunProcess pipes all
 * three streams and feeds input and reads standard error on helper threads.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/errorf.h"
#include "base/oserror.h"
#include "base/unique_fd.h"

extern char** environ;

namespace kx {

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  // A null environ yields an empty list.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> WithEnvVar(std::vector<std::string> env, std::string_view name, std::string_view value) {
  // Compares the text before the first '='; an entry without '=' is compared whole. With name
  // "PATH", "PATH=/bin" and "PATH" are dropped, while "PATHX=1" is kept.
  std::erase_if(env, [&](const std::string& kv) { return std::string_view(kv).substr(0, kv.find('=')) == name; });
  env.push_back(std::string(name) + "=" + std::string(value));
  return env;
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, ProcessOptions opts) {
  if (opts.argv.empty()) return Error("start process: empty command");
  KX_TRY(ctx.Check());
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  int parent_ends[3] = {-1, -1, -1};
  std::vector<int> to_close;
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int fd : to_close) close(fd);
  };
  Stdio modes[3] = {opts.in, opts.out, opts.err};
  std::array<int, 3> order = opts.pipe_order;
  std::sort(order.begin(), order.end());
  // Sorting a copy catches duplicates such as {0, 0, 2} and out-of-range values, which would
  // otherwise index modes out of bounds.
  if (order != std::array<int, 3>{0, 1, 2}) {
    cleanup();
    return Error("start process: pipe order is not 0, 1 and 2 in some order");
  }
  for (int i : opts.pipe_order) {
    if (modes[i] == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == Stdio::kPipe) {
      int p[2];
      // O_CLOEXEC keeps the parent's ends out of the child; dup2 onto 0, 1 or 2 gives the child a
      // copy without that flag.
      if (pipe2(p, O_CLOEXEC) != 0) {
        static constexpr const char* kNames[3] = {"stdin", "stdout", "stderr"};
        Error cause = ErrnoError("pipe", errno);
        Error e = cause.Embed(std::string("start process: ") + kNames[i] + " " + cause.Message())
                      .WithPayload(StdioPipeFailure{i});
        // Closes the pipes made so far: the parent ends here, and the child ends through cleanup's
        // to_close.
        for (int fd : parent_ends) if (fd >= 0) close(fd);
        cleanup();
        return e;
      }
      // For standard input the child reads p[0] and the parent writes p[1]; for output and error
      // it is the reverse.
      int child_end = i == 0 ? p[0] : p[1];
      parent_ends[i] = i == 0 ? p[1] : p[0];
      posix_spawn_file_actions_adddup2(&fa, child_end, i);
      to_close.push_back(child_end);
    } else if (modes[i] == Stdio::kStdout && i == 2) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  // The child starts with no blocked signals and every signal at its default action, whatever the
  // parent had blocked or ignored.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv and envp point into these strings, so they must live until posix_spawnp returns.
  std::vector<std::string> env_store = opts.env ? *opts.env : Environ();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  // posix_spawnp returns the error number instead of setting errno, so rc itself goes to
  // PathError.
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  // Closing the child ends in the parent is what lets stdout readers see end of file once the
  // child and its descendants close theirs.
  cleanup();
  if (rc != 0) {
    for (int fd : parent_ends) if (fd >= 0) close(fd);
    return PathError("start process", opts.argv[0], rc);
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->group_ = opts.new_session;
  p->out_fd_ = parent_ends[1];
  if (parent_ends[0] >= 0) p->in_ = std::make_unique<FdStream>(-1, parent_ends[0]);
  if (parent_ends[1] >= 0) p->out_ = std::make_unique<FdStream>(parent_ends[1], -1);
  if (parent_ends[2] >= 0) p->err_ = std::make_unique<FdStream>(parent_ends[2], -1);
  Process* raw = p.get();
  // ~Process resets this registration first, before the object the raw pointer names goes away.
  p->on_done_ = ctx.OnDone([raw] { raw->group_ ? raw->KillGroup() : raw->Kill(); });
  return p;
}

Process::~Process() {
  on_done_.Reset();
  bool running;
  {
    std::lock_guard l(mu_);
    // reaping_ means another thread is already inside Wait, so the destructor neither kills nor
    // waits.
    running = !status_.has_value() && !reaping_;
  }
  if (running) {
    Kill();
    Wait();
  }
}

ExitStatus Process::Wait() {
  {
    std::unique_lock l(mu_);
    if (status_) return *status_;
    reaping_ = true;
  }
  // Wait without reaping, then reap under the lock, so Signal() never sends
  // to a pid that may already belong to someone else.
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the child a zombie, so its pid stays taken until waitpid below reaps it under
    // the same lock that stores status_.
    rc = waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::lock_guard l(mu_);
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus es;
  // If waitpid fails, the status stays at code -1 and signal 0. Exit(3) gives code 3; death by
  // SIGKILL gives code -1 and signal 9.
  if (r == pid_) {
    if (WIFEXITED(st)) es.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) es.signal = WTERMSIG(st);
  }
  status_ = es;
  return es;
}

void Process::Signal(int sig) {
  // Holding mu_ while the status is unset keeps the pid from being reused
  // under us: it is reaped only after Wait() takes the lock to store the status.
  std::lock_guard l(mu_);
  if (!status_) kill(pid_, sig);
}

void Process::Kill() { Signal(SIGKILL); }

void Process::KillGroup() {
  // An unreaped leader keeps the group id from being reused.
  std::lock_guard l(mu_);
  // The negative pid addresses the process group whose id is the child's pid, which setsid makes
  // it.
  if (!status_) kill(-pid_, SIGKILL);
}

ExitStatus Process::WaitReading(const std::function<void(std::string_view)>& sink) {
  // Moving out_ away means Stdout() returns null from now on, and a second call falls through to a
  // plain Wait.
  StreamPtr out = std::move(out_);
  if (!out || out_fd_ < 0) return Wait();
  int fd = out_fd_;
  out_fd_ = -1;
  // Non-blocking, so drain stops at an empty pipe instead of blocking while a background child
  // still holds the write end.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Readable once the child has ended (not yet reaped); without pidfds the
  // loop looks every 10 ms.
  UniqueFd pidfd_owner(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  int pidfd = pidfd_owner.get();
  bool eof = false;
  char buf[16384];
  auto drain = [&] {
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        sink(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      // EAGAIN returns with eof still false, so a later round reads again.
      if (n == 0) eof = true;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  };
  // After end of file, the loop keeps polling only the pidfd; without a pidfd it exits, and Wait
  // blocks for the child.
  while (!(eof && pidfd < 0)) {
    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {fd, POLLIN, 0};
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int rc = poll(fds, n, pidfd >= 0 ? -1 : 10);
    if (rc < 0 && errno != EINTR) break;
    if (!eof) drain();
    // The pidfd, when present, is always the last entry of fds.
    bool done = pidfd >= 0 ? (rc > 0 && (fds[n - 1].revents & (POLLIN | POLLHUP))) : ended();
    if (done) {
      // This final read picks up output the child wrote just before it ended.
      if (!eof) drain();
      break;
    }
  }
  return Wait();
}

Result<RunResult> RunProcess(const Context& ctx, ProcessOptions opts, std::string_view input) {
  // Empty input gives a /dev/null standard input, so the child sees end of file at once and no
  // writer thread is needed.
  opts.in = input.empty() ? Stdio::kNull : Stdio::kPipe;
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kPipe;
  std::string name = opts.argv.empty() ? "" : opts.argv[0];
  KX_ASSIGN_OR_RETURN(auto p, Process::Start(ctx, std::move(opts)));
  RunResult r;
  std::thread writer;
  if (!input.empty()) {
    // Writing input and reading standard error on their own threads keeps a child that fills one
    // pipe from deadlocking while the parent blocks on another.
    writer = std::thread([&p, input] {
      (void)p->Stdin()->Write(input);
      (void)p->Stdin()->Close();
    });
  }
  std::thread err_reader([&] {
    auto e = ReadAll(*p->Stderr());
    if (e) r.err = std::move(*e);
  });
  auto o = ReadAll(*p->Stdout());
  if (o) r.out = std::move(*o);
  err_reader.join();
  if (writer.joinable()) writer.join();
  r.status = p->Wait();
  // When the context ended, the kill came from its callback, so the context's error is returned
  // instead of the partial output.
  if (auto e = ctx.Err()) return e->Wrap("run " + name);
  return r;
}

}  // namespace kx
