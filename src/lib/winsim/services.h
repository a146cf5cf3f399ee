// The service control manager of the simulated host. Starting a service
// really starts its program (the binary path, split by the Windows rules) as
// a detached process with KXSIM_SERVICE_NAME set; the program's dispatcher
// (RunServiceDispatcher) then runs its handler, picks up control requests and
// reports status through the host's state. Stopping a service asks that
// handler to stop. The program's output goes to LogPath(name).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

inline constexpr uint32_t SC_ACTION_NONE = 0;
inline constexpr uint32_t SC_ACTION_RESTART = 1;
inline constexpr uint32_t SC_ACTION_REBOOT = 2;
inline constexpr uint32_t SC_ACTION_RUN_COMMAND = 3;

inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;

// Set in the environment of a program the service manager started.
inline constexpr const char* kServiceNameEnv = "KXSIM_SERVICE_NAME";

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string binary_path;  // command line: program and arguments
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_DEMAND_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::string account;  // empty: LocalSystem
  std::string description;
};

struct ServiceStatus {
  uint32_t state = SERVICE_STOPPED;
  uint32_t accepts = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
  uint32_t pid = 0;
};

struct ScAction {
  uint32_t type = SC_ACTION_NONE;
  uint32_t delay_ms = 0;
};

struct FailureActions {
  uint32_t reset_period = 0;  // seconds
  std::string reboot_msg;
  std::string command;
  std::vector<ScAction> actions;
};

class ServiceManager {
 public:
  explicit ServiceManager(Host host = Host::Current()) : host_(std::move(host)) {}

  // CreateService: ERROR_SERVICE_EXISTS when the name is taken.
  Result<void> Create(const ServiceConfig& config);
  // DeleteService: a running service is marked and goes when it stops.
  Result<void> Delete(std::string_view name);
  // OpenService / QueryServiceConfig: ERROR_SERVICE_DOES_NOT_EXIST.
  Result<ServiceConfig> Open(std::string_view name) const;
  Result<std::vector<ServiceConfig>> List() const;
  // ChangeServiceConfig of the binary path alone (a command line, as given);
  // the next start runs it.
  Result<void> ChangeBinaryPath(std::string_view name, std::string_view binary_path);
  // StartService: returns once the program's dispatcher has connected.
  // ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_FILE_NOT_FOUND
  // (no program), ERROR_SERVICE_REQUEST_TIMEOUT (no dispatcher within 30 s).
  Result<void> Start(std::string_view name, const std::vector<std::string>& args = {});
  // ControlService: returns the status once the handler has the request.
  // ERROR_SERVICE_NOT_ACTIVE when stopped, ERROR_INVALID_SERVICE_CONTROL for
  // a control the service does not accept.
  Result<ServiceStatus> Control(std::string_view name, uint32_t control);
  Result<ServiceStatus> Query(std::string_view name) const;
  // ChangeServiceConfig2(SERVICE_CONFIG_FAILURE_ACTIONS) and its query.
  Result<void> SetFailureActions(std::string_view name, const FailureActions& actions);
  Result<FailureActions> GetFailureActions(std::string_view name) const;
  // Where the started program's standard output and error go.
  std::string LogPath(std::string_view name) const;

 private:
  Host host_;
};

// A request from the service manager (or the console) to a running handler,
// with the status the framework holds at that moment.
struct ChangeRequest {
  uint32_t cmd = 0;
  ServiceStatus current;
};

// The handler's queue of requests. Safe for concurrent use.
class ChangeRequests {
 public:
  void Push(const ChangeRequest& r);
  // The next request; nullopt once `ctx` has ended.
  std::optional<ChangeRequest> Next(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;  // guarded by mu_
};

// Where a handler reports its status. Safe for concurrent use.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops; returns (service-specific, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                                            StatusReporter& changes) = 0;
};

// StartServiceCtrlDispatcher: runs `handler` when the service manager started
// this process for `name`; ERROR_FAILED_SERVICE_CONTROLLER_CONNECT otherwise.
// Returns after the handler has returned and Stopped was reported.
Result<void> RunServiceDispatcher(std::string_view name, ServiceHandler& handler, const Host& host = Host::Current());

// The console runner: runs `handler` in this process; SIGINT and SIGTERM
// become Stop requests. Returns after the handler has returned.
Result<void> RunInConsole(std::string_view name, ServiceHandler& handler);

// Windows command-line quoting: one argument as CommandLineToArgvW reads it
// back (in double quotes when it holds a blank, a tab or a quote), and the
// split of a command line into arguments.
std::string EscapeArg(std::string_view arg);
std::vector<std::string> SplitCommandLine(std::string_view cmdline);

}  // namespace kx::winsim
