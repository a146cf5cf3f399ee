// One known_hosts operation per process, for the race tests:
//   kxt-hostkeydriver proxykey DATA_DIR NAME   proxy host key for NAME
//   kxt-hostkeydriver add FILE PREFIX N        N entries PREFIX-0.. with fresh keys
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "lib/ssh/keys.h"
#include "sshutils/hostkeys.h"

using namespace kx;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kxt-hostkeydriver proxykey DIR NAME | add FILE PREFIX N\n");
    return 2;
  }
  std::string op = argv[1];
  Context ctx = Context::Background();
  if (op == "proxykey") {
    std::string dir = argv[2];
    auto r = sshutils::GetHostKeyWithPath(ctx, argv[3], dir + "/proxycommand_known_hosts", dir + "/proxycommand_host_key");
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (op == "add" && argc == 5) {
    int n = std::atoi(argv[4]);
    for (int i = 0; i < n; ++i) {
      auto k = ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
      if (!k) return 1;
      sshutils::HostKeyEntry e{"", {std::string(argv[3]) + "-" + std::to_string(i)}, k->Public(), ""};
      if (auto r = sshutils::AddToKnownHosts(ctx, argv[2], e); !r) {
        std::fprintf(stderr, "%s\n", r.error().Message().c_str());
        return 1;
      }
    }
    return 0;
  }
  return 2;
}
