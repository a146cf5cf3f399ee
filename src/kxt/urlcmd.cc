// `_url_handler`: a "kestrix" link turned into an SSH session in a terminal
// window or an RDP session; failures shown on standard error and as a desktop
// notification.
#include <cstdio>

#include "kxt/config/config.h"
#include "kxt/extras.h"
#include "kxt/kxtui.h"
#include "client/sdk/client.h"
#include "lib/log/typed.h"
#include "localkx/rdpto/launcher.h"
#include "localkx/rdpto/wiring.h"
#include "localkx/urlhandler/urlhandler.h"
#include "tasks/helper_services.h"

namespace kx::kxt {

namespace {

namespace urlhandler = localkx::urlhandler;

// What the link's task needs of this command.
class urlService final : public tasks::HelperServices {
 public:
  urlService(flag::CliContext& c, kxtui& ui, config::Config cfg) : c_(c), ui_(ui), cfg_(std::move(cfg)) {}

  Result<const config::Config*> GetConfig(const Context&) override { return &cfg_; }
  Result<localkx::state::State*> GetState(const Context&) override { return ui_.State(); }
  Result<void> ModalError(const Context& ctx, const std::string& title, const std::string& message) override {
    if (std::fprintf(stderr, "error: %s: %s\n", title.c_str(), message.c_str()) < 0) {
      return Error("write the error to standard error");
    }
    urlhandler::MaybeNotifySend(ctx, title, message);
    return Ok();
  }
  Result<void> OpenTerminal(const Context& ctx, const std::string& executable,
                            const std::vector<std::string>& arguments) override {
    return urlhandler::OpenTerminal(ctx, executable, arguments);
  }
  Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(const Context&, const std::string& account_id) override {
    c_.SetValues("account", {account_id}, true);
    return ui_.TeamClient(true);
  }
  Result<void> LaunchRDP(const Context& ctx, const tasks::RDPLaunch& launch) override {
    auto resolver = std::dynamic_pointer_cast<client::sdk::ProxyCommandClient>(launch.team_client);
    if (!resolver || !launch.config) return Error("the team client cannot resolve servers");
    localkx::rdpto::defaultClientLauncher l;
    l.l = log::typed::L();
    l.teamClient = launch.team_client;
    l.rdpTargetServer = launch.target;
    l.bastions = launch.bastions;
    l.conf = *launch.config;
    l.deps = localkx::rdpto::DefaultDeps(resolver);
    return l.Launch(ctx);
  }

 private:
  flag::CliContext& c_;
  kxtui& ui_;
  config::Config cfg_;
};

}  // namespace

Result<void> urlHandlerFn(const Context& ctx, const flag::CliContext& given) {
  flag::CliContext c = given;
  kxtui ui(c, ctx);
  if (c.Args().size() != 1) return NewExitError("error: Single URL parameter expected", 1);
  auto failed = [&](const Error& e) {
    urlhandler::MaybeNotifySend(ctx, "Kestrix Error", e.Message());
    return e;
  };
  auto cfg = getConfig(c);
  if (!cfg) return failed(cfg.error());
  urlService services(c, ui, std::move(*cfg));
  auto task = urlhandler::Parse(&services, c.Args()[0]);
  if (!task) return failed(task.error());
  if (auto r = (*task)->Init(ctx); !r) return failed(r.error());
  (*task)->Run();
  return Ok();
}

}  // namespace kx::kxt
