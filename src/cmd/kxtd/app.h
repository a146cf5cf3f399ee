// The agent program's command line, run modes and service control.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kxtd/config/config.h"
#include "kxtd/kxtd.h"
#include "xsys/xwin/services.h"

namespace kx::cmd::kxtd {

inline constexpr const char* kServiceName = "kestrix-server-tools";
inline constexpr const char* kServiceDisplayName = "Kestrix Server Integration";

// The global options as the command being run sees them: only the default
// action owns them, so under a command they are all empty.
struct CliContext {
  std::string conf;
  bool debug_device_info = false;
  bool debug_device_token = false;
  bool debug = false;
};

// Runs the program with the full process arguments; returns the exit code.
int Main(int argc, char** argv);

// The parser's run: the exit code (0 or 1), with every message printed.
int RunApp(const std::vector<std::string>& args);

Result<void> runc(const CliContext& c);
Result<kx::kxtd::config::Options> ReadConfig(const CliContext& c);
Result<void> printDeviceToken(const kx::kxtd::kxtd& agent);

// ---- run modes (service.cc)

Result<void> runService(kx::kxtd::kxtd& agent, const std::string& name);
// The wrapper's child: runs the agent on this thread and stops it when
// `stdin_fd` closes. The watcher has ended when this returns.
Result<void> runChild(kx::kxtd::kxtd& agent, int stdin_fd);
// Discards what arrives on `fd` until it reports its end ("EOF") or an error
// (its text); nullopt once `ctx` ended first.
std::optional<std::string> WaitForClose(const Context& ctx, int fd);

// The service handler shared by the console runner and the service dispatcher.
class winsvc final : public xsys::xwin::ServiceHandler {
 public:
  explicit winsvc(kx::kxtd::kxtd& agent) : kxtd_(agent) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, xsys::xwin::ChangeRequests& requests,
                                    xsys::xwin::StatusReporter& changes) override;

 private:
  kx::kxtd::kxtd& kxtd_;
};

Result<void> installService(const std::string& name, const std::string& desc);
Result<void> removeService(const std::string& name);
Result<void> startService(const std::string& name);
Result<void> controlService(const std::string& name, uint32_t c, uint32_t to);
Result<void> statusService(const std::string& name);
Result<void> setServiceToAutoRestart(const std::string& service);

}  // namespace kx::cmd::kxtd
