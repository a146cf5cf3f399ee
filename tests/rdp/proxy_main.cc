// kxt-rdpproxy: the loopback proxy over the broker tunnel client, alone, for
// the benchmark. It makes the session, prints {"port"} and serves until
// SIGINT/SIGTERM.
//
//   kxt-rdpproxy --broker HOST:PORT --pin PEM --cert PEM --key PEM
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "localkx/clientproxy/clientproxy.h"

using namespace kx;

namespace {
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"loopback RDP proxy over the broker tunnel"};
  std::string broker, pin, cert, key;
  app.add_option("--broker", broker)->required();
  app.add_option("--pin", pin)->required();
  app.add_option("--cert", cert)->required();
  app.add_option("--key", key)->required();
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto client = localkx::clientproxy::TransportClient::NewTransportClient(
      {.Destination = broker, .TrustedServerCA = {Slurp(pin)}, .ClientCertificate = Slurp(cert),
       .ClientPrivateKey = Slurp(key)});
  if (!client) {
    std::cerr << "kxt-rdpproxy: " << client.error().Message() << "\n";
    return 1;
  }
  auto session = (*client)->CreateSession(Context::Background(), false);
  if (!session) {
    std::cerr << "kxt-rdpproxy: " << session.error().Message() << "\n";
    return 1;
  }
  localkx::clientproxy::ClientProxy proxy(*client);
  auto port = proxy.Listen();
  if (!port) return 1;
  std::cout << nlohmann::json{{"port", *port}}.dump() << std::endl;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread serve([&, c = ctx] { (void)proxy.Serve(c); });
  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  serve.join();
  return 0;
}
