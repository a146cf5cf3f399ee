// The service wrapper program: runs as the Windows service and keeps the
// agent running as its child (cpsvc), with the child's output in the event
// log; from a console it runs the same handler and logs to standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "localkx/winservice/cpsvc.h"
#include "localkx/winservice/log.h"
#include "xsys/xwin/services.h"

namespace kx::localkx::winservice {

inline constexpr const char* kServiceName = "kestrix-server-tools";
inline constexpr const char* kChildExe = "kxtd";

// Service-specific exit codes of Execute.
inline constexpr uint32_t kExitNoEventSource = 1;   // the event source can't be opened
inline constexpr uint32_t kExitNoExecutable = 2;    // own path not found
inline constexpr uint32_t kExitRegisterSource = 3;  // the event source can't be registered

// True in a console: KXTD_FORCE_INTERACTIVE set, or a process token in the
// INTERACTIVE group rather than the SERVICE group. Shared by the agent.
Result<bool> IsInteractive();

// The path of this process's program.
Result<std::string> OwnExecutable();

// What tests replace.
struct HandlerOptions {
  SupervisorOptions supervisor;
  int console_fd = STDOUT_FILENO;
  std::function<Result<std::string>()> executable = OwnExecutable;
};

// The service handler.
class svcf final : public xsys::xwin::ServiceHandler {
 public:
  svcf(bool isDebug, std::string svcName, std::string exeName, std::vector<std::string> args,
       HandlerOptions opts = {});

  // Returns once the current child has been killed and reaped.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& start_args, xsys::xwin::ChangeRequests& requests,
                                    xsys::xwin::StatusReporter& changes) override;

  const bool isDebug;
  const std::string svcName;
  const std::string exeName;
  const std::vector<std::string> args;

 private:
  std::unique_ptr<Log> log;  // made by Execute
  HandlerOptions opts_;
};

// Picks the mode and runs the handler under the console runner or the
// service dispatcher.
Result<void> mainrun(const std::string& name, const std::string& exe, const std::vector<std::string>& args);

// The program: "error: ..." on standard error and 1 on failure, else 0.
int Main(const std::string& name, const std::string& exe, const std::vector<std::string>& args);

}  // namespace kx::localkx::winservice
