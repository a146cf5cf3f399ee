// The ssh command wrapper as a program, for end-to-end tests and the
// benchmark, and the proxy-command mode it starts again:
//
//   kx-sshto-driver wrap [--via B]... [--param P]... [-L S]... [-R S]... [--dm] DEST [CMD]
//     runs the wrapper (data directory: $KXT_TEST_DATA; this program's path:
//     $KXT_TEST_SELF_EXE when set) and exits with ssh's status.
//   kx-sshto-driver [dm] proxycommand ARGS...
//     records ARGS as a JSON array in <data>/proxycommand_args, then serves
//     SSH on standard input and output with <data>/proxycommand_host_key,
//     accepting the public key in <data>/allowed.pub.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/stream.h"
#include "kxt/cli.h"
#include "lib/ssh/keys.h"
#include "localkx/sshto/wrapper.h"
#include "test_server.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int Proxy(const std::string& data, const std::vector<std::string>& args) {
  using namespace kx::ssh;
  std::ofstream(data + "/proxycommand_args") << nlohmann::json(args).dump();
  auto host = ParsePrivateKey(Slurp(data + "/proxycommand_host_key"));
  auto allowed = ParseAuthorizedKey(Slurp(data + "/allowed.pub"));
  if (!host || !allowed) {
    std::fprintf(stderr, "cannot read keys\n");
    return 2;
  }
  auto cfg = testing::AcceptKeys({std::make_shared<PrivateKey>(host->key)}, {allowed->key});
  auto conn = ServerHandshake(kx::Context::Background(), std::make_unique<kx::FdStream>(0, 1, false), cfg);
  if (!conn) {
    std::fprintf(stderr, "handshake: %s\n", conn.error().Message().c_str());
    return 1;
  }
  testing::Serve(*conn);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* data = std::getenv("KXT_TEST_DATA");
  if (!data) {
    std::fprintf(stderr, "KXT_TEST_DATA is not set\n");
    return 2;
  }
  kx::appdir::Current.Data = data;
  if (!args.empty() && args[0] == "proxycommand") return Proxy(data, args);
  if (args.size() > 1 && args[0] == "dm" && args[1] == "proxycommand") return Proxy(data, args);
  if (args.empty() || args[0] != "wrap") {
    std::fprintf(stderr, "usage: %s wrap ... | [dm] proxycommand ...\n", argv[0]);
    return 2;
  }
  if (const char* self = std::getenv("KXT_TEST_SELF_EXE")) kx::localkx::sshto::SetExecutablePathForTest(self);
  std::vector<std::string> via, params;
  kx::localkx::sshto::SSHCommandOptions sco;
  bool dm = false;
  size_t i = 1;
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "--via") {
      via.push_back(args[i + 1]);
    } else if (args[i] == "--param") {
      params.push_back(args[i + 1]);
    } else if (args[i] == "-L") {
      sco.LocalPortForwards.push_back(args[i + 1]);
    } else if (args[i] == "-R") {
      sco.RemotePortForwards.push_back(args[i + 1]);
    } else if (args[i] == "--dm") {
      dm = true;
      --i;
    } else {
      break;
    }
  }
  if (i >= args.size()) {
    std::fprintf(stderr, "missing destination\n");
    return 2;
  }
  std::string dest = args[i];
  if (i + 1 < args.size()) sco.RemoteCmd = args[i + 1];
  return kx::kxt::HandleCLIError(kx::localkx::sshto::SSHCommandWrapper(kx::kxt::config::NewDefaultConfig(), dest,
                                                                       via, params, sco, dm));
}
