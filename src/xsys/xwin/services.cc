/*
 * Forwards service control manager calls to winsim::ServiceManager, and the service framework to
 * winsim's dispatcher and console runner. RunInConsole wraps the caller's handler in CodeKeeper,
 * so the exit code the console runner drops can be turned into an error afterwards.
 */
#include "xsys/xwin/services.h"

#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

Result<void> CreateService(const ServiceConfig& config) { return winsim::ServiceManager().Create(config); }

Result<void> DeleteService(std::string_view name) { return winsim::ServiceManager().Delete(name); }

// The service's configuration is read and discarded; only whether the open succeeded is returned.
Result<void> OpenService(std::string_view name) {
  auto cfg = winsim::ServiceManager().Open(name);
  if (!cfg) return cfg.error();
  return Ok();
}

Result<void> StartService(std::string_view name) { return winsim::ServiceManager().Start(name); }

Result<ServiceStatus> ControlService(std::string_view name, uint32_t control) {
  return winsim::ServiceManager().Control(name, control);
}

Result<ServiceStatus> QueryServiceStatus(std::string_view name) { return winsim::ServiceManager().Query(name); }

Result<void> RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  return winsim::RunServiceDispatcher(name, handler);
}

namespace {

// Keeps the handler's exit code, which the console runner drops.
class CodeKeeper final : public ServiceHandler {
 public:
  // Holds a reference, so the inner handler must outlive this object.
  explicit CodeKeeper(ServiceHandler& inner) : inner_(inner) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                                    StatusReporter& changes) override {
    // Stored before returning so that RunInConsole can read it after the runner finishes.
    result = inner_.Execute(args, requests, changes);
    return result;
  }
  // Stays {false, 0} if Execute never runs, which RunInConsole treats as success.
  std::pair<bool, uint32_t> result{false, 0};

 private:
  ServiceHandler& inner_;
};

}  // namespace

Result<void> RunInConsole(std::string_view name, ServiceHandler& handler) {
  CodeKeeper keeper(handler);
  // A runner error is returned here, ahead of any handler exit code.
  KX_TRY(winsim::RunInConsole(name, keeper));
  // Only the exit code is examined; a non-zero code such as 5 becomes Errno(5).
  if (keeper.result.second != 0) return Errno(keeper.result.second);
  return Ok();
}

std::string EscapeArg(std::string_view arg) { return winsim::EscapeArg(arg); }

}  // namespace kx::xsys::xwin
