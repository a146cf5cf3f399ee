/*
 * Decides between console and service mode and runs svcf as the handler. Execute opens a console
 * log or the event log, reports start pending, starts a cpsvc on the program named exeName beside
 * its own executable, reports running, and then serves control requests until stop or shutdown.
 * Stopping closes the log and cancels the supervisor's context through one Cleanup, then waits for
 * the supervisor before returning.
 */
#include "localkx/winservice/winservice.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "xsys/xwin/folders.h"

namespace kx::localkx::winservice {

namespace xwin = xsys::xwin;

namespace {

constexpr const char* kInteractiveSid = "S-1-5-4";
constexpr const char* kServiceSid = "S-1-5-6";

}  // namespace

Result<bool> IsInteractive() {
  // Any nonempty KXTD_FORCE_INTERACTIVE forces console mode.
  if (const char* v = std::getenv("KXTD_FORCE_INTERACTIVE"); v && *v) return true;
  KX_ASSIGN_OR_RETURN(std::vector<std::string> groups, xwin::ProcessTokenGroups());
  // The first of the interactive or service group found in the token decides; a token with neither
  // counts as not interactive.
  for (const auto& g : groups) {
    if (g == kInteractiveSid) return true;
    if (g == kServiceSid) return false;
  }
  return false;
}

Result<std::string> OwnExecutable() {
  std::error_code ec;
  // Reads the /proc/self/exe link; a failure carries the filesystem error's message.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return exe.string();
}

svcf::svcf(bool isDebug, std::string svcName, std::string exeName, std::vector<std::string> args, HandlerOptions opts)
    : isDebug(isDebug),
      svcName(std::move(svcName)),
      exeName(std::move(exeName)),
      args(std::move(args)),
      opts_(std::move(opts)) {}

std::pair<bool, uint32_t> svcf::Execute(const std::vector<std::string>&, xwin::ChangeRequests& requests,
                                        xwin::StatusReporter& changes) {
  auto [svc_ctx, cancel] = WithCancel(Context::Background());
  if (isDebug) {
    log = NewConsoleLog(kEventSource, opts_.console_fd);
  } else {
    // Stopping with code 0 would read as a clean stop: the failure is kept.
    if (Result<void> s = RegisterEventSource(kEventSource); !s) {
      cancel();
      // The log isn't open yet, so this failure goes only to stderr and the returned code.
      std::fprintf(stderr, "error: register event source %s: %s\n", kEventSource, s.error().Message().c_str());
      return {true, kExitRegisterSource};
    }
    auto opened = OpenEventLog(kEventSource);
    if (!opened) {
      cancel();
      return {true, kExitNoEventSource};
    }
    log = std::move(*opened);
  }
  // Closes the log and cancels svc_ctx; a stop request invokes it explicitly before waiting for
  // the supervisor.
  Cleanup close_log([&] {
    log->Close();
    cancel();
  });

  changes.Report(xwin::ServiceStatus{xwin::SERVICE_START_PENDING});
  // Without this program's own path no child can be located, so Execute returns kExitNoExecutable
  // without starting one.
  auto self = opts_.executable();
  if (!self) {
    log->Error(kEidExecutable, "Could not find current executable: " + self.error().Message());
    return {true, kExitNoExecutable};
  }
  // Declared after the log's closing, so it is destroyed (the child killed and
  // reaped) before Execute returns and the stop is reported.
  cpsvc supervisor(findNeighboringExe(*self, exeName), args, *log, opts_.supervisor);
  supervisor.Run(svc_ctx);
  changes.Report(xwin::ServiceStatus{xwin::SERVICE_RUNNING, xwin::SERVICE_ACCEPT_STOP | xwin::SERVICE_ACCEPT_SHUTDOWN});

  while (true) {
    // A failed Next is retried; only stop or shutdown leaves the loop.
    auto req = requests.Next(Context::Background());
    if (!req) continue;
    switch (req->cmd) {
      case xwin::SERVICE_CONTROL_INTERROGATE:
        // Interrogate reports back the status the request carries.
        changes.Report(req->current);
        break;
      case xwin::SERVICE_CONTROL_STOP:
      case xwin::SERVICE_CONTROL_SHUTDOWN:
        changes.Report(
            xwin::ServiceStatus{xwin::SERVICE_STOP_PENDING, xwin::SERVICE_ACCEPT_STOP | xwin::SERVICE_ACCEPT_SHUTDOWN});
        // Cancelling before Wait kills the current child; entries written after the log closed are
        // dropped.
        close_log.Invoke();
        supervisor.Wait();
        return {false, 0};
      default:
        break;
    }
  }
}

Result<void> mainrun(const std::string& name, const std::string& exe, const std::vector<std::string>& args) {
  KX_ASSIGN_OR_RETURN(bool interactive, IsInteractive());
  svcf handler(interactive, name, exe, args);
  // Console mode runs the same handler without the service dispatcher.
  if (interactive) return xwin::RunInConsole(name, handler);
  return xwin::RunServiceDispatcher(name, handler);
}

int Main(const std::string& name, const std::string& exe, const std::vector<std::string>& args) {
  if (Result<void> s = mainrun(name, exe, args); !s) {
    // Any error from deciding the mode or running the handler becomes exit code 1.
    std::fprintf(stderr, "error: %s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kx::localkx::winservice
