// The agent program's command line, run modes and service control.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kxtd/config/config.h"
#include "kxtd/kxtd.h"
#include "lib/winsim/services.h"

namespace kx::cmd::kxtd {

inline constexpr const char* kServiceName = "kestrix-server-tools";
inline constexpr const char* kServiceDisplayName = "Kestrix Server Integration";

// The global options as the command being run sees them: only the default
// action owns them, so under a command they are all empty.
struct CliContext {
  std::string conf;
  bool debugDeviceInfo = false;
  bool debugDeviceToken = false;
  bool debug = false;
};

// Runs the program with the full process arguments; returns the exit code.
int Main(int argc, char** argv);

// The parser's run: the exit code (0 or 1), with every message printed.
int RunApp(const std::vector<std::string>& args);

Status runc(const CliContext& c);
Result<kx::kxtd::config::Options> ReadConfig(const CliContext& c);
Result<bool> IsInteractive();
Status printDeviceToken(const kx::kxtd::kxtd& agent);

// ---- run modes (service.cc)

Status runService(kx::kxtd::kxtd& agent, const std::string& name);

// The service handler shared by the console runner and the service dispatcher.
class winsvc final : public winsim::ServiceHandler {
 public:
  explicit winsvc(kx::kxtd::kxtd& agent) : kxtd_(agent) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, winsim::ChangeRequests& requests,
                                    winsim::StatusReporter& changes) override;

 private:
  kx::kxtd::kxtd& kxtd_;
};

Status installService(const std::string& name, const std::string& desc);
Status removeService(const std::string& name);
Status startService(const std::string& name);
Status controlService(const std::string& name, uint32_t c, uint32_t to);
Status statusService(const std::string& name);
Status setServiceToAutoRestart(const std::string& service);

}  // namespace kx::cmd::kxtd
