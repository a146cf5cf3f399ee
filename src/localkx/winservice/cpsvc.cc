/*
 * Runs one child program at a time and restarts it. Run starts a thread whose loop, under mtx,
 * replaces the per-child cancel function, runs one child to its end and then waits restart_delay
 * on the options' clock. run starts the child with three pipes and a marker environment variable,
 * relays stdout and stderr through logOutput on two threads, and logs a failed start or an
 * unsuccessful exit. The destructor sets closing_ and cancels the current child under the same
 * mutex, so loop either sees closing_ at its top or its child's context ends.
 */
#include "localkx/winservice/cpsvc.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/latch.h"
#include "base/threads.h"
#include "localkx/winservice/lines.h"

namespace kx::localkx::winservice {

namespace {

// Set to "1" in each child's environment; the test expects exactly one such entry even when the
// service inherited another value.
constexpr std::string_view kInceptionVar = "KXTD_SERVICE_INCEPTION";

}  // namespace

std::string findNeighboringExe(const std::string& path, const std::string& name) {
  // For example, "/opt/k/kxtd-service" with "kxtd" gives "/opt/k/kxtd".
  return (std::filesystem::path(path).parent_path() / name).string();
}

std::string exitText(const ExitStatus& st) {
  // A nonzero signal wins over the code: signal 9 gives "killed by signal 9".
  if (st.signal != 0) return fmt::format("killed by signal {}", st.signal);
  return fmt::format("exit status {}", st.code);
}

cpsvc::cpsvc(std::string exe, std::vector<std::string> args, Log& log, SupervisorOptions opts)
    : exe(std::move(exe)), args(std::move(args)), log(log), opts_(opts) {}

cpsvc::~cpsvc() {
  {
    MutexLock l(mtx);
    closing_ = true;
    if (cfunc) cfunc();
  }
  Wait();
}

void cpsvc::Run(const Context& c) {
  {
    MutexLock l(mtx);
    runCtx = c;
  }
  task_ = std::jthread([this] { loop(); });
}

void cpsvc::Wait() {
  if (task_.joinable()) task_.join();
}

void cpsvc::loop() {
  while (true) {
    Context child_ctx;
    {
      MutexLock l(mtx);
      // Checked before each start, so a stop during the restart wait starts nothing more.
      if (closing_ || runCtx.Done()) return;
      // Cancels the previous child's context before the next one is made from runCtx.
      if (cfunc) cfunc();
      auto [c, cancel] = WithCancel(runCtx);
      ctx = c;
      cfunc = cancel;
      child_ctx = c;
    }
    run(child_ctx);
    // The restart wait ends early only when this child's context ends.
    if (!opts_.clock->Sleep(child_ctx, opts_.restart_delay)) return;
  }
}

void cpsvc::run(const Context& child_ctx) {
  ProcessOptions po;
  po.argv.push_back(exe);
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.env = WithEnvVar(Environ(), kInceptionVar, "1");
  po.in = Stdio::kPipe;
  po.out = Stdio::kPipe;
  po.err = Stdio::kPipe;
  // Pipes are made for stdout, stderr, then stdin; a failure names its stream by index into
  // kNames.
  po.pipe_order = {1, 2, 0};
  auto started = Process::Start(child_ctx, std::move(po));
  if (!started) {
    if (const StdioPipeFailure* p = started.error().As<StdioPipeFailure>()) {
      static constexpr const char* kNames[3] = {"stdin", "stdout", "stderr"};
      const Error* os = started.error().Cause();
      log.Error(kEidPipe, fmt::format("Failed to setup {} pipe: {}", kNames[p->stream],
                                      os ? os->Message() : started.error().Message()));
      return;
    }
    // A start failure while stopping isn't logged; in every case loop still waits the restart
    // delay afterwards.
    if (!child_ctx.Done()) log.Error(kEidServiceExited, "Service Exited: " + started.error().Message());
    return;
  }
  Process& child = **started;
  Stream* out = child.Stdout();
  Stream* err = child.Stderr();
  Latch relays(2);
  ThreadGroup out_relay;
  out_relay.Go([&](const Context&) {
    logOutput(*out);
    relays.Done();
  });
  ThreadGroup err_relay;
  err_relay.Go([&](const Context&) {
    logOutput(*err);
    relays.Done();
  });
  ExitStatus st = child.Wait();
  // What the child wrote just before it ended is kept; a stopped service
  // doesn't wait for it.
  if (!child_ctx.Done()) relays.WaitFor(opts_.drain);
  // Logged after the drain wait, so the child's last lines come before it; a clean exit or a
  // stopped child logs nothing.
  if (!child_ctx.Done() && !st.Success()) log.Error(kEidServiceExited, "Service Exited: " + exitText(st));
  (void)child.Stdin()->Close();
  (void)err->Close();
  (void)out->Close();
}

void cpsvc::logOutput(Stream& out) {
  LineSplitter lines;
  auto sink = [this](std::string_view line) { log.Info(kEidOutput, line); };
  std::string buf(LineSplitter::kMaxLine, '\0');
  while (true) {
    auto n = out.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    // A failed read or a read of zero bytes ends the relay; Finish then emits any unterminated
    // last line.
    if (!n || *n == 0) break;
    lines.Feed(std::string_view(buf.data(), *n), sink);
    // Flushing after every read keeps console information lines from waiting for a full buffer.
    log.Flush();
  }
  lines.Finish(sink);
  log.Flush();
}

}  // namespace kx::localkx::winservice
