// kxt-rdplaunch: one RDP launch for the end-to-end scripts, against the
// stand-in platform served in this process from a scenario file (so no login
// is needed). Resolution asks the platform's /resolve for every name.
//
//   kxt-rdplaunch --scenario FILE --tls-dir DIR --data DIR --target NAME [--bastion NAME]...
//
// It prints one JSON line ({"ok", "error", "exit_code"}) and exits 0 on
// success, with the RDP client program's own exit code when that is the
// failure, else 1. SIGINT and SIGTERM cancel the launch.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "client/sdk/remote_client.h"
#include "lib/log/logger.h"
#include "loghooks/bridge.h"
#include "localkx/rdpto/launcher.h"
#include "rdp/launch_wiring.h"
#include "standin.h"

using namespace kx;
namespace sdk = client::sdk;

int main(int argc, char** argv) {
  CLI::App app{"one RDP launch against the stand-in platform"};
  std::string scenario_path, tls_dir, data, target;
  std::vector<std::string> bastions;
  std::string jwcrypto_password, seal_script, ssh_config, ssh_host;
  app.add_option("--scenario", scenario_path)->required();
  app.add_option("--jwcrypto-password", jwcrypto_password, "reseal the vaulted password with python3-jwcrypto");
  app.add_option("--seal-script", seal_script);
  app.add_option("--ssh-config", ssh_config, "ssh_config whose --ssh-host stands for the SSH hops");
  app.add_option("--ssh-host", ssh_host);
  app.add_option("--tls-dir", tls_dir)->required();
  app.add_option("--data", data)->required();
  app.add_option("--target", target)->required();
  app.add_option("--bastion", bastions);
  CLI11_PARSE(app, argc, argv);

  log::StandardLogger().SetLevel(log::Level::kDebug);
  std::ifstream in(scenario_path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto pki = standin::EnsureTestPKI(tls_dir);
  if (!pki) {
    std::cerr << "kxt-rdplaunch: " << pki.error().Message() << "\n";
    return 2;
  }
  setenv("SSL_CERT_FILE", (tls_dir + "/ca.pem").c_str(), 1);
  auto s = standin::StandIn::New(ss.str(), *pki);
  if (!s || !(*s)->Start()) {
    std::cerr << "kxt-rdplaunch: stand-in did not start\n";
    return 2;
  }
  sdk::Options opts;
  auto team = sdk::NewRemoteClientForTest(sdk::NewHTTPClientFactory(opts),
                                          sdk::NewStaticTokenSource((*s)->IssueToken("client-1")),
                                          (*s)->BaseURL() + "/v1", "acme", opts, SystemClock());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(appdir::WithContext(Context::Background(), {.App = "kxt", .Data = data}));
  std::thread signals([&set, c = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    c();
  });

  localkx::rdpto::defaultClientLauncher l;
  l.l = log::typed::Logger(std::make_shared<loghooks::LoggerBridgeCore>(log::StandardLogger().NewEntry()));
  l.teamClient = team;
  l.rdpTargetServer = target;
  l.bastions = bastions;
  l.conf = kxt::config::NewDefaultConfig();
  l.deps = testing::LaunchDeps();
  if (!ssh_config.empty()) l.deps.establishSSHPortForwardingV2 = testing::ForwardThroughSSH(ssh_config, ssh_host);
  if (!jwcrypto_password.empty()) {
    l.deps.calculateResolvedSSHAddresses = [&](sdk::ConnectionInfo& info, const localkx::rdpto::Resolution&) {
      return testing::ResealWithJwcrypto(info, jwcrypto_password, seal_script);
    };
  }
  Result<void> r = l.Launch(ctx);

  nlohmann::json out = {{"ok", bool(r)}};
  int code = 0;
  if (!r) {
    out["error"] = r.error().Message();
    const auto* exit = r.error().As<localkx::rdpto::ProgramExit>();
    code = exit && exit->status.code > 0 ? exit->status.code : 1;
    out["exit_code"] = code;
  }
  std::cout << out.dump() << std::endl;
  // The signal thread waits for a signal; send it one to end.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  (*s)->Stop();
  return code;
}
