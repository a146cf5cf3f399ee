// kx-gwpipe: standard input and output through one gateway stream, so that
// OpenSSH's ssh can use it as ProxyCommand (and scripts can time the path).
//   kx-gwpipe --gateway 127.0.0.1:PORT --pin gw.pem --cert client.pem --key client.key --hops TEXT [--mode tcp]
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "certcodec/certcodec.h"
#include "localkx/gwclient/gwclient.h"

namespace {
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  using namespace kx;
  CLI::App app{"gateway stream on standard input and output"};
  std::string gateway, pin, cert, key, hops, mode = "tcp";
  app.add_option("--gateway", gateway)->required();
  app.add_option("--pin", pin)->required();
  app.add_option("--cert", cert)->required();
  app.add_option("--key", key)->required();
  app.add_option("--hops", hops)->required();
  app.add_option("--mode", mode);
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);

  auto pins = certcodec::UnmarshalX509Certificates(Slurp(pin));
  if (!pins) {
    std::cerr << "kx-gwpipe: " << pins.error().Message() << "\n";
    return 1;
  }
  auto client = localkx::gwclient::New(log::typed::L(), gateway, *pins, Slurp(cert), Slurp(key), mode, {});
  if (!client) {
    std::cerr << "kx-gwpipe: " << client.error().Message() << "\n";
    return 1;
  }
  auto c = *client;
  if (auto r = c->ConnectSSH(Context::Background(), hops, false); !r) {
    std::cerr << "kx-gwpipe: " << r.error().Message() << "\n";
    return 1;
  }
  // Gateway to standard output until the stream ends.
  std::thread down([c] {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      size_t off = 0;
      while (off < *n) {
        ssize_t w = write(1, buf.data() + off, *n - off);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
    }
    close(1);
  });
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ssize_t n = read(0, buf.data(), buf.size());
    if (n <= 0 || !c->Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) break;
  }
  (void)c->CloseSend();
  down.join();
  (void)c->Close();
  return 0;
}
