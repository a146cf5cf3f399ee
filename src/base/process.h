// Child processes: argv (no shell), environment, working directory, the three
// standard streams each inherited, null or piped; killed when the context ends.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace kx {

// kStdout (standard error only): the same pipe or file as standard output.
enum class Stdio { kInherit, kNull, kPipe, kStdout };

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  // Whole environment of the child; unset means the parent's.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty means the parent's
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  // setsid(): own process group, no controlling terminal. The context's end
  // then kills the whole group.
  bool new_session = false;
  // The standard streams (0, 1, 2) in the order their pipes are made.
  std::array<int, 3> pipe_order{0, 1, 2};
};

// Carried by the error of a pipe that could not be made: the stream it was
// for. The error wraps the OS error ("pipe: Too many open files").
struct StdioPipeFailure {
  int stream;  // 0 standard input, 1 output, 2 error
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool Success() const { return code == 0; }
};

class Process {
 public:
  // Starts the child. When `ctx` ends, the child is sent SIGKILL.
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, ProcessOptions opts);
  ~Process();  // kills and reaps a child still running

  int pid() const { return pid_; }
  // Pipes, when asked for; owned by the Process. Close stdin to send end of file.
  Stream* Stdin() { return in_.get(); }
  Stream* Stdout() { return out_.get(); }
  Stream* Stderr() { return err_.get(); }
  StreamPtr TakeStdin() { return std::move(in_); }
  StreamPtr TakeStdout() { return std::move(out_); }
  StreamPtr TakeStderr() { return std::move(err_); }

  // Waits for the child to end (once; later calls return the same status).
  ExitStatus Wait();
  // Waits for the child to end while handing what arrives on its standard
  // output pipe to `sink`. Returns once the child has ended and the output
  // then in the pipe was read: it does not wait for the pipe's end, which a
  // child left running in the background may hold. Consumes the pipe.
  ExitStatus WaitReading(const std::function<void(std::string_view)>& sink);
  // Sends a signal while the child has not been reaped.
  void Signal(int sig);
  void Kill();
  // SIGKILL to the child's process group (new_session children), while the
  // child has not been reaped.
  void KillGroup();

 private:
  Process() = default;
  int pid_ = -1;
  bool group_ = false;
  int out_fd_ = -1;  // read end of the standard output pipe, while out_ holds it
  StreamPtr in_, out_, err_;
  DoneRegistration on_done_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_
  bool reaping_ = false;              // guarded by mu_
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to completion, collecting standard output and error (stdin: `input`).
Result<RunResult> RunProcess(const Context& ctx, ProcessOptions opts, std::string_view input = {});

// The environment of this process as "K=V" strings.
std::vector<std::string> Environ();
// This process's variable `name`; "" when unset.
std::string Getenv(const char* name);

// `env` with every entry of `name` (with or without "=") replaced by one
// "name=value" at the end, so a lookup of the first entry sees the new value.
std::vector<std::string> WithEnvVar(std::vector<std::string> env, std::string_view name, std::string_view value);

}  // namespace kx
