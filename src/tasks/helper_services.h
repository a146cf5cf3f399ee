// What a helper task (a URL handler task) needs of the command that runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx::kxt::config {
struct Config;
}
namespace kx::localkx::state {
class State;
}
namespace kx::client::sdk {
class TeamClient;
}

namespace kx::tasks {

struct RDPLaunch {
  std::shared_ptr<client::sdk::TeamClient> team_client;
  std::string target;
  std::vector<std::string> bastions;
  const kxt::config::Config* config = nullptr;
};

class HelperServices {
 public:
  virtual ~HelperServices() = default;
  // Owned by the service, valid while it lives.
  virtual Result<const kxt::config::Config*> GetConfig(const Context& ctx) = 0;
  virtual Result<localkx::state::State*> GetState(const Context& ctx) = 0;
  virtual Result<void> ModalError(const Context& ctx, const std::string& title, const std::string& message) = 0;
  virtual Result<void> OpenTerminal(const Context& ctx, const std::string& executable,
                                    const std::vector<std::string>& arguments) = 0;
  virtual Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(const Context& ctx,
                                                                      const std::string& account_id) = 0;
  // Runs the RDP launcher ("ready", empty share) until the RDP client exits.
  virtual Result<void> LaunchRDP(const Context& ctx, const RDPLaunch& launch) = 0;
};

}  // namespace kx::tasks
