// Run modes (child of the wrapper, console, service) and the sc operations
// on the agent's own service.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/errorf.h"
#include "base/oserror.h"
#include "base/threads.h"
#include "base/unique_fd.h"
#include "cmd/kxtd/app.h"
#include "lib/log/logger.h"
#include "localkx/winservice/winservice.h"
#include "loghooks/eventlog.h"
#include "xsys/xwin/eventlog.h"
#include "xsys/xwin/hostfacts.h"
#include "xsys/xwin/services.h"

namespace kx::cmd::kxtd {

using kx::kxtd::kxtd;

namespace {

// The thread's failure ends the process through a fatal entry, so the
// service manager's failure actions restart it.
void logFatalErrors(std::exception_ptr failure) {
  if (!failure) return;
  // Exceptions not derived from std::exception keep this text.
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // The stack field is always empty here; Fatal is what ends the process.
  log::WithFields({{"error", what}, {"stack", ""}}).Fatal("kxtd: windows service failure");
}

// Runs `fn`; a failure escaping it is turned into the fatal entry.
template <typename F>
void Guarded(F&& fn) {
  // Exceptions of any type are caught, so nothing escapes the thread.
  try {
    fn();
  } catch (...) {
    logFatalErrors(std::current_exception());
  }
}

}  // namespace

// Waits on a self-pipe as well as `fd`: the context's done callback writes a byte to the pipe, and
// that wakes a poll that would otherwise block forever.
std::optional<std::string> WaitForClose(const Context& ctx, int fd) {
  UniqueFd wake_r, wake_w;
  // The pipe is non-blocking so the done callback's write can never block, and close-on-exec so
  // child processes do not inherit it.
  if (int p[2]; ::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_r.reset(p[0]);
    wake_w.reset(p[1]);
  } else {
    // A pipe failure returns error text rather than nullopt, so runChild treats it like a close
    // and stops the agent.
    return ErrnoError("pipe", errno).Message();
  }
  DoneRegistration reg = ctx.OnDone([&wake_w] { (void)!::write(wake_w.get(), "x", 1); });
  char buf[128];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A poll interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno).Message();
    }
    // The wake pipe is checked first, so an ended context yields nullopt even when `fd` is also
    // readable or closed.
    if (fds[1].revents != 0) return std::nullopt;
    // POLLNVAL means `fd` is not an open descriptor; it is reported as an EBADF error without
    // trying to read.
    if (fds[0].revents & POLLNVAL) return ErrnoError("poll", EBADF).Message();
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Data is discarded. Interrupted or would-block reads just loop back to poll.
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    // A zero-byte read, which is what a closed write end gives, returns "EOF"; any other read
    // error returns its text.
    return n == 0 ? std::string("EOF") : ErrnoError("read", errno).Message();
  }
}

// The watcher stops the agent when stdin closes, and cancel() ends the watcher when the agent
// stops on its own.
Result<void> runChild(kxtd& agent, int stdin_fd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Joined before the agent's owner can destroy it.
  ThreadGroup watcher;
  // The watcher captures its own copy of `ctx`, so cancelling from this thread reaches it.
  watcher.Go([&agent, stdin_fd, ctx = ctx](const Context&) {
    Guarded([&] {
      // nullopt means the context ended first, so the watcher leaves the agent alone.
      if (auto why = WaitForClose(ctx, stdin_fd)) {
        log::WithField("error", *why).Info("stdin closed, stopping");
        agent.Stop();
      }
    });
  });
  // The run's result is ignored; an exception from it becomes the fatal entry.
  Guarded([&] { (void)agent.StartAndRun(); });
  // Stop is called even if the watcher already stopped the agent.
  agent.Stop();
  // Cancelling wakes the watcher if stdin is still open; `watcher` then joins it on scope exit.
  cancel();
  return Ok();
}

Result<void> runService(kxtd& agent, const std::string& name) {
  winsvc handler(agent);
  // A non-empty KXTD_SERVICE_INCEPTION selects the child mode, with standard input as the
  // lifeline; `handler` goes unused in that case.
  if (const char* v = std::getenv("KXTD_SERVICE_INCEPTION"); v && *v) return runChild(agent, STDIN_FILENO);
  // An interactive session runs the handler in the console; otherwise the service dispatcher runs
  // it.
  KX_ASSIGN_OR_RETURN(bool interactive, localkx::winservice::IsInteractive());
  if (interactive) return xsys::xwin::RunInConsole(name, handler);
  return xsys::xwin::RunServiceDispatcher(name, handler);
}

// Reports START_PENDING, starts the agent on a worker thread, then reports RUNNING with stop and
// shutdown accepted before serving control requests.
std::pair<bool, uint32_t> winsvc::Execute(const std::vector<std::string>&, xsys::xwin::ChangeRequests& requests,
                                          xsys::xwin::StatusReporter& changes) {
  xsys::xwin::ServiceStatus st;
  st.state = xsys::xwin::SERVICE_START_PENDING;
  changes.Report(st);
  ThreadGroup worker;
  worker.Go([this](const Context&) {
    Guarded([this] { (void)kxtd_.StartAndRun(); });
    // Stop after the run returns ends the root context even when the run ended by itself.
    kxtd_.Stop();
  });
  st.state = xsys::xwin::SERVICE_RUNNING;
  st.accepts = xsys::xwin::SERVICE_ACCEPT_STOP | xsys::xwin::SERVICE_ACCEPT_SHUTDOWN;
  changes.Report(st);
  const Context& root = kxtd_.RootContext();
  while (true) {
    // Requests are waited for under the agent's root context; an empty result ends the loop with
    // STOP_PENDING, and the worker is then joined.
    auto req = requests.Next(root);
    if (!req) {
      changes.Report(xsys::xwin::ServiceStatus{xsys::xwin::SERVICE_STOP_PENDING, st.accepts});
      break;
    }
    switch (req->cmd) {
      case xsys::xwin::SERVICE_CONTROL_STOP:
      case xsys::xwin::SERVICE_CONTROL_SHUTDOWN:
        // The worker is joined before returning, so the agent is not running once Execute returns
        // {false, 0}.
        changes.Report(xsys::xwin::ServiceStatus{xsys::xwin::SERVICE_STOP_PENDING, st.accepts});
        kxtd_.Stop();
        worker.Join();
        return {false, 0};
      case xsys::xwin::SERVICE_CONTROL_INTERROGATE:
        // Interrogate is answered by echoing the status the request carries, twice with a 1 ms
        // pause between.
        changes.Report(req->current);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        changes.Report(req->current);
        break;
      default:
        // Unknown controls are only logged and the loop continues; doubled braces in the format
        // print literal ones, as in {Cmd:200 CurrentStatus:{State:... Accepts:...}}.
        log::WithField("command", fmt::format("{{Cmd:{} CurrentStatus:{{State:{} Accepts:{}}}}}", req->cmd,
                                              req->current.state, req->current.accepts))
            .Error("unexpected service control request");
    }
  }
  worker.Join();
  return {false, 0};
}

Result<void> setServiceToAutoRestart(const std::string& service) {
  xsys::xwin::ServiceFailureActions fa;
  // Three restart actions with delays 10, 30 and 60, and a reset period of 180, all in the units
  // that ServiceFailureActions uses.
  fa.Actions = {{xsys::xwin::SC_ACTION_RESTART, 10}, {xsys::xwin::SC_ACTION_RESTART, 30},
                {xsys::xwin::SC_ACTION_RESTART, 60}};
  fa.ResetPeriod = 180;
  // A failure is logged with the service name and returned.
  if (Result<void> s = xsys::xwin::ServiceApplyFailureActions(service, fa); !s) {
    log::WithFields({{"error", s.error()}, {"service_name", service}}).Error("Failed to set restart policy on service");
    return s;
  }
  return Ok();
}

Result<void> installService(const std::string& name, const std::string& desc) {
  std::error_code ec;
  // The service's binary path is taken from /proc/self/exe, so it is this running executable.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("could not find the executable: {}", ec.message());
  // An existing service of that name is refused rather than overwritten.
  if (xsys::xwin::OpenService(name)) return Errorf("service {} already exists", name);
  xsys::xwin::ServiceConfig cfg;
  cfg.name = name;
  cfg.display_name = desc;
  cfg.binary_path = xsys::xwin::EscapeArg(exe.string());
  cfg.service_type = xsys::xwin::SERVICE_WIN32_OWN_PROCESS;
  // The service runs in its own process, starts on demand, and its start errors are ignored by the
  // service manager.
  cfg.start_type = xsys::xwin::SERVICE_DEMAND_START;
  cfg.error_control = xsys::xwin::SERVICE_ERROR_IGNORE;
  KX_TRY(xsys::xwin::CreateService(cfg));
  KX_TRY(setServiceToAutoRestart(name));
  // Registers an event log source for error, warning and information entries; on failure the
  // just-created service is deleted, that deletion's result is ignored, and the wrapped error is
  // returned.
  if (Result<void> s = loghooks::HostEventLog()->RegisterSource(name, loghooks::kEventError | loghooks::kEventWarning |
                                                                      loghooks::kEventInformation);
      !s) {
    (void)xsys::xwin::DeleteService(name);
    return s.error().Wrap("SetupEventLogSource() failed");
  }
  return Ok();
}

Result<void> removeService(const std::string& name) {
  if (!xsys::xwin::OpenService(name)) return Errorf("service {} is not installed", name);
  // The service is deleted before its event source is removed, and either failure is returned.
  KX_TRY(xsys::xwin::DeleteService(name));
  if (Result<void> s = xsys::xwin::RemoveEventSource(name); !s) {
    return Errorf("RemoveEventLogSource() failed: {}", s.error().Message());
  }
  return Ok();
}

Result<void> startService(const std::string& name) {
  if (Result<void> o = xsys::xwin::OpenService(name); !o) return Errorf("could not access service: {}", o.error().Message());
  if (Result<void> s = xsys::xwin::StartService(name); !s) return Errorf("could not start service: {}", s.error().Message());
  return Ok();
}

// Sends control `c`, then polls the status every 300 ms until it equals `to` or 10 seconds pass,
// which is about 33 queries at most.
Result<void> controlService(const std::string& name, uint32_t c, uint32_t to) {
  if (Result<void> o = xsys::xwin::OpenService(name); !o) return Errorf("could not access service: {}", o.error().Message());
  auto st = xsys::xwin::ControlService(name, c);
  if (!st) return Errorf("could not send control={}: {}", c, st.error().Message());
  xsys::xwin::ServiceStatus status = *st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status.state != to) {
    // The deadline is checked before each sleep; an already matching first status returns at once.
    if (std::chrono::steady_clock::now() > deadline) {
      return Errorf("timeout waiting for service to go to state={}", to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto q = xsys::xwin::QueryServiceStatus(name);
    if (!q) return Errorf("could not retrieve service status: {}", q.error().Message());
    status = *q;
  }
  return Ok();
}

Result<void> statusService(const std::string& name) {
  if (Result<void> o = xsys::xwin::OpenService(name); !o) return Errorf("could not access service: {}", o.error().Message());
  auto q = xsys::xwin::QueryServiceStatus(name);
  if (!q) return Errorf("could not retrieve service status: {}", q.error().Message());
  // State and accepts are printed as raw numbers.
  std::printf("Service Status\n\tName: %s\n\tState: %u\n\tAccepts: %u\n", name.c_str(), q->state, q->accepts);
  std::fflush(stdout);
  return Ok();
}

}  // namespace kx::cmd::kxtd
