// Serves SSH on standard input and output, for OpenSSH's ProxyCommand:
//   kx_ssh_pipe_server <host key file> <authorized public key file>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/ssh/keys.h"
#include "test_server.h"

namespace {
// An unreadable path yields an empty string, not an error; the parse checks in `main` are what
// catch it.
std::string Slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  using namespace kx::ssh;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <host key> <authorized key>\n", argv[0]);
    return 2;
  }
  // The host key is read from the first argument and the single authorized client key from the
  // second.
  auto host = ParsePrivateKey(Slurp(argv[1]));
  auto allowed = ParseAuthorizedKey(Slurp(argv[2]));
  if (!host || !allowed) {
    std::fprintf(stderr, "cannot read keys\n");
    return 2;
  }
  auto cfg = testing::AcceptKeys({std::make_shared<PrivateKey>(host->key)}, {allowed->key});
  // The SSH stream reads from standard input (fd 0) and writes to standard output (fd 1).
  auto conn = ServerHandshake(kx::Context::Background(), std::make_unique<kx::FdStream>(0, 1, false), cfg);
  if (!conn) {
    std::fprintf(stderr, "handshake: %s\n", conn.error().Message().c_str());
    return 1;
  }
  // Handles the accepted connection, then exits with status 0.
  testing::Serve(*conn);
  return 0;
}
