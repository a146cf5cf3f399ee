#include "xsys/xwin/services.h"

namespace kx::xsys::xwin {

Status CreateService(const ServiceConfig& config) { return winsim::ServiceManager().Create(config); }

Status DeleteService(std::string_view name) { return winsim::ServiceManager().Delete(name); }

Status OpenService(std::string_view name) {
  auto cfg = winsim::ServiceManager().Open(name);
  if (!cfg) return cfg.error();
  return Ok();
}

Status StartService(std::string_view name) { return winsim::ServiceManager().Start(name); }

Result<ServiceStatus> ControlService(std::string_view name, uint32_t control) {
  return winsim::ServiceManager().Control(name, control);
}

Result<ServiceStatus> QueryServiceStatus(std::string_view name) { return winsim::ServiceManager().Query(name); }

Status RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  return winsim::RunServiceDispatcher(name, handler);
}

Status RunInConsole(std::string_view name, ServiceHandler& handler) { return winsim::RunInConsole(name, handler); }

std::string EscapeArg(std::string_view arg) { return winsim::EscapeArg(arg); }

}  // namespace kx::xsys::xwin
