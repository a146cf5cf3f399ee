// The service control manager and the service framework: the agent's own
// service (create, delete, start, control, query) and the dispatcher or
// console runner that drives a service handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/winsim/services.h"

namespace kx::xsys::xwin {

using winsim::SERVICE_RUNNING;
using winsim::SERVICE_START_PENDING;
using winsim::SERVICE_STOP_PENDING;
using winsim::SERVICE_STOPPED;

using winsim::SERVICE_CONTROL_CONTINUE;
using winsim::SERVICE_CONTROL_INTERROGATE;
using winsim::SERVICE_CONTROL_PAUSE;
using winsim::SERVICE_CONTROL_SHUTDOWN;
using winsim::SERVICE_CONTROL_STOP;

using winsim::SERVICE_ACCEPT_PAUSE_CONTINUE;
using winsim::SERVICE_ACCEPT_SHUTDOWN;
using winsim::SERVICE_ACCEPT_STOP;

using winsim::SERVICE_AUTO_START;
using winsim::SERVICE_DEMAND_START;
using winsim::SERVICE_ERROR_IGNORE;
using winsim::SERVICE_ERROR_NORMAL;
using winsim::SERVICE_WIN32_OWN_PROCESS;

using winsim::ChangeRequest;
using winsim::ChangeRequests;
using winsim::ServiceConfig;
using winsim::ServiceHandler;
using winsim::ServiceStatus;
using winsim::StatusReporter;

// CreateService: ERROR_SERVICE_EXISTS when the name is taken.
Result<void> CreateService(const ServiceConfig& config);
// DeleteService; a running service goes when it stops.
Result<void> DeleteService(std::string_view name);
// OpenService: ERROR_SERVICE_DOES_NOT_EXIST.
Result<void> OpenService(std::string_view name);
Result<void> StartService(std::string_view name);
// ControlService: the status once the handler has the request.
Result<ServiceStatus> ControlService(std::string_view name, uint32_t control);
Result<ServiceStatus> QueryServiceStatus(std::string_view name);

// StartServiceCtrlDispatcher for a process the service manager started.
Result<void> RunServiceDispatcher(std::string_view name, ServiceHandler& handler);
// Runs `handler` in this process; SIGINT and SIGTERM become Stop requests.
// A non-zero exit code from the handler is returned as that system error.
Result<void> RunInConsole(std::string_view name, ServiceHandler& handler);

// One argument quoted as CommandLineToArgvW reads it back.
std::string EscapeArg(std::string_view arg);

}  // namespace kx::xsys::xwin
