// Test and benchmark driver for the internal SSH client:
//   kx-sshdial -F CONFIG [--proxy-mode] TARGET COMMAND...   runs COMMAND, prints its output
//   kx-sshdial -F CONFIG --forward HOST:PORT TARGET          prints the forward's listen
//       address, then forwards until standard input ends
// Exit status: the command's, or 255 with "error: ..." on standard error.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "lib/log/logger.h"
#include "lib/ssh/session.h"
#include "localkx/portforward/portforward.h"
#include "localkx/sshclient/client.h"
#include "sshutils/conf/parser.h"

using namespace kx;
namespace sc = kx::localkx::sshclient;

int main(int argc, char** argv) {
  std::string config, forward;
  bool proxyMode = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-F" && i + 1 < argc) {
      config = argv[++i];
    } else if (a == "--forward" && i + 1 < argc) {
      forward = argv[++i];
    } else if (a == "--proxy-mode") {
      proxyMode = true;
    } else {
      rest.push_back(a);
    }
  }
  // Command mode needs a target and at least one command word, while forward mode needs only the
  // target. Unrecognised arguments become positional, in order.
  if (config.empty() || rest.empty() || (forward.empty() && rest.size() < 2)) {
    std::cerr << "usage: kx-sshdial -F CONFIG [--proxy-mode] [--forward HOST:PORT] TARGET [COMMAND...]\n";
    return 2;
  }
  if (getenv("KXT_DEBUG")) log::StandardLogger().SetLevel(log::Level::kDebug);
  // Every runtime failure prints "error:" and exits 255, the same status used when no exit status
  // is reported.
  auto fail = [](const Error& e) {
    std::cerr << "error: " << e.Message() << "\n";
    return 255;
  };
  auto cfg = sshutils::conf::ParseSSHConfig(config, false);
  if (!cfg) return fail(cfg.error());
  Context ctx = Context::Background();
  auto client = sc::Dial(ctx, rest[0], *cfg, proxyMode);
  if (!client) return fail(client.error());
  if (!forward.empty()) {
    auto svc = localkx::portforward::PortForwardViaV2(ctx, **client, forward);
    if (!svc) return fail(svc.error());
    // endl flushes the listen address, so a parent reading stdout sees it before forwarding
    // starts.
    std::cout << (*svc)->ListenAddress() << std::endl;
    auto [rctx, cancel] = WithCancel(ctx);
    // Reads standard input until end of file or error, then cancels the forward's context so that
    // Run returns.
    std::thread stop([cancel = cancel] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      cancel();
    });
    (*svc)->Run(rctx);
    stop.join();
    (void)(*client)->Close();
    return 0;
  }
  auto conn = (*client)->Connect(ctx);
  if (!conn) return fail(conn.error());
  std::string cmd;
  // Command words are joined with single spaces, so rest {"web", "ls", "-l"} gives "ls -l"; no
  // quoting is added.
  for (size_t i = 1; i < rest.size(); ++i) cmd += (i > 1 ? " " : "") + rest[i];
  auto res = ssh::Exec(ctx, (*conn)->Conn(), cmd);
  (void)(*conn)->Close();
  (void)(*client)->Close();
  if (!res) return fail(res.error());
  std::cout << res->out << std::flush;
  std::cerr << res->err << std::flush;
  // Returns the command's own status when the result carries one, otherwise 255.
  return res->exit_status ? static_cast<int>(*res->exit_status) : 255;
}
