// Run modes (child of the wrapper, console, service) and the sc operations
// on the agent's own service.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "base/errorf.h"
#include "cmd/kxtd/app.h"
#include "lib/log/logger.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/eventlog.h"
#include "loghooks/eventlog.h"
#include "xsys/xwin/hostfacts.h"

namespace kx::cmd::kxtd {

using kx::kxtd::kxtd;

namespace {

// The thread's failure ends the process through a fatal entry, so the
// service manager's failure actions restart it.
void logFatalErrors(std::exception_ptr failure) {
  if (!failure) return;
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::WithFields({{"error", what}, {"stack", ""}}).Fatal("kxtd: windows service failure");
}

// Runs `fn`; a failure escaping it is turned into the fatal entry.
template <typename F>
void Guarded(F&& fn) {
  try {
    fn();
  } catch (...) {
    logFatalErrors(std::current_exception());
  }
}

void watchStdin(kxtd& agent) {
  char buf[128];
  std::string err;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    err = n == 0 ? "EOF" : std::strerror(errno);
    break;
  }
  log::WithField("error", err).Info("stdin closed, stopping");
  agent.Stop();
}

std::string EventSourceKey(const std::string& name) {
  return std::string(winsim::kEventLogApplicationKey) + "\\" + name;
}

}  // namespace

Status runService(kxtd& agent, const std::string& name) {
  winsvc handler(agent);
  if (const char* v = std::getenv("KXTD_SERVICE_INCEPTION"); v && *v) {
    // The watcher may stay blocked in its read after another stop; the
    // process ends right after this returns.
    std::thread([&agent] { Guarded([&] { watchStdin(agent); }); }).detach();
    Guarded([&] { (void)agent.StartAndRun(); });
    agent.Stop();
    return Ok();
  }
  KX_ASSIGN_OR_RETURN(bool interactive, IsInteractive());
  if (interactive) return winsim::RunInConsole(name, handler);
  return winsim::RunServiceDispatcher(name, handler);
}

std::pair<bool, uint32_t> winsvc::Execute(const std::vector<std::string>&, winsim::ChangeRequests& requests,
                                          winsim::StatusReporter& changes) {
  winsim::ServiceStatus st;
  st.state = winsim::SERVICE_START_PENDING;
  changes.Report(st);
  std::thread worker([this] {
    Guarded([this] { (void)kxtd_.StartAndRun(); });
    kxtd_.Stop();
  });
  st.state = winsim::SERVICE_RUNNING;
  st.accepts = winsim::SERVICE_ACCEPT_STOP | winsim::SERVICE_ACCEPT_SHUTDOWN;
  changes.Report(st);
  const Context& root = kxtd_.RootContext();
  while (true) {
    auto req = requests.Next(root);
    if (!req) {
      changes.Report(winsim::ServiceStatus{winsim::SERVICE_STOP_PENDING, st.accepts});
      break;
    }
    switch (req->cmd) {
      case winsim::SERVICE_CONTROL_STOP:
      case winsim::SERVICE_CONTROL_SHUTDOWN:
        changes.Report(winsim::ServiceStatus{winsim::SERVICE_STOP_PENDING, st.accepts});
        kxtd_.Stop();
        worker.join();
        return {false, 0};
      case winsim::SERVICE_CONTROL_INTERROGATE:
        changes.Report(req->current);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        changes.Report(req->current);
        break;
      default:
        log::WithField("command", fmt::format("{{Cmd:{} CurrentStatus:{{State:{} Accepts:{}}}}}", req->cmd,
                                              req->current.state, req->current.accepts))
            .Error("unexpected service control request");
    }
  }
  worker.join();
  return {false, 0};
}

Status setServiceToAutoRestart(const std::string& service) {
  xsys::xwin::ServiceFailureActions fa;
  fa.Actions = {{xsys::xwin::SC_ACTION_RESTART, 10}, {xsys::xwin::SC_ACTION_RESTART, 30},
                {xsys::xwin::SC_ACTION_RESTART, 60}};
  fa.ResetPeriod = 180;
  if (Status s = xsys::xwin::ServiceApplyFailureActions(service, fa); !s) {
    log::WithFields({{"error", s.error()}, {"service_name", service}}).Error("Failed to set restart policy on service");
    return s;
  }
  return Ok();
}

Status installService(const std::string& name, const std::string& desc) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("could not find the executable: {}", ec.message());
  winsim::ServiceManager m;
  if (m.Open(name)) return Errorf("service {} already exists", name);
  winsim::ServiceConfig cfg;
  cfg.name = name;
  cfg.display_name = desc;
  cfg.binary_path = winsim::EscapeArg(exe.string());
  cfg.service_type = winsim::SERVICE_WIN32_OWN_PROCESS;
  cfg.start_type = winsim::SERVICE_DEMAND_START;
  cfg.error_control = winsim::SERVICE_ERROR_IGNORE;
  KX_TRY(m.Create(cfg));
  KX_TRY(setServiceToAutoRestart(name));
  if (Status s = loghooks::HostEventLog()->RegisterSource(name, loghooks::kEventError | loghooks::kEventWarning |
                                                                      loghooks::kEventInformation);
      !s) {
    (void)m.Delete(name);
    return s.error().Wrap("SetupEventLogSource() failed");
  }
  return Ok();
}

Status removeService(const std::string& name) {
  winsim::ServiceManager m;
  if (!m.Open(name)) return Errorf("service {} is not installed", name);
  KX_TRY(m.Delete(name));
  winsim::Registry reg;
  if (Status s = reg.DeleteKey(winsim::HKEY_LOCAL_MACHINE, EventSourceKey(name)); !s) {
    return Errorf("RemoveEventLogSource() failed: {}", s.error().Message());
  }
  return Ok();
}

Status startService(const std::string& name) {
  winsim::ServiceManager m;
  if (auto o = m.Open(name); !o) return Errorf("could not access service: {}", o.error().Message());
  if (Status s = m.Start(name); !s) return Errorf("could not start service: {}", s.error().Message());
  return Ok();
}

Status controlService(const std::string& name, uint32_t c, uint32_t to) {
  winsim::ServiceManager m;
  if (auto o = m.Open(name); !o) return Errorf("could not access service: {}", o.error().Message());
  auto st = m.Control(name, c);
  if (!st) return Errorf("could not send control={}: {}", c, st.error().Message());
  winsim::ServiceStatus status = *st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status.state != to) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Errorf("timeout waiting for service to go to state={}", to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto q = m.Query(name);
    if (!q) return Errorf("could not retrieve service status: {}", q.error().Message());
    status = *q;
  }
  return Ok();
}

Status statusService(const std::string& name) {
  winsim::ServiceManager m;
  if (auto o = m.Open(name); !o) return Errorf("could not access service: {}", o.error().Message());
  auto q = m.Query(name);
  if (!q) return Errorf("could not retrieve service status: {}", q.error().Message());
  std::printf("Service Status\n\tName: %s\n\tState: %u\n\tAccepts: %u\n", name.c_str(), q->state, q->accepts);
  std::fflush(stdout);
  return Ok();
}

}  // namespace kx::cmd::kxtd
