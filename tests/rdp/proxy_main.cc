// kxt-rdpproxy: the loopback proxy alone, for the benchmark: over the broker
// tunnel client (a session is made first), or over a gateway's RDP stream
// after its handshake. It prints {"port"} and serves until SIGINT/SIGTERM.
//
//   kxt-rdpproxy --broker HOST:PORT --pin PEM --cert PEM --key PEM
//   kxt-rdpproxy --gateway HOST:PORT --hops TEXT --pin PEM --cert PEM --key PEM
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "certcodec/certcodec.h"
#include "localkx/clientproxy/clientproxy.h"
#include "localkx/gwclient/gwclient.h"
#include "localkx/gwclient/rdp_stream.h"

using namespace kx;
namespace clientproxy = localkx::clientproxy;

namespace {
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"loopback RDP proxy over the broker tunnel or a gateway's RDP stream"};
  std::string broker, gateway, hops, pin, cert, key;
  app.add_option("--broker", broker);
  app.add_option("--gateway", gateway);
  app.add_option("--hops", hops);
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
  auto fail = [](const Error& e) {
    std::cerr << "kxt-rdpproxy: " << e.Message() << "\n";
    return 1;
  };
  std::unique_ptr<clientproxy::ClientProxy> proxy;
  if (!broker.empty()) {
    auto client = clientproxy::TransportClient::NewTransportClient(
        {.Destination = broker, .TrustedServerCA = {Slurp(pin)}, .ClientCertificate = Slurp(cert),
         .ClientPrivateKey = Slurp(key)});
    if (!client) return fail(client.error());
    auto session = (*client)->CreateSession(Context::Background(), false);
    if (!session) return fail(session.error());
    proxy = std::make_unique<clientproxy::ClientProxy>(*client);
  } else {
    auto pinned = certcodec::UnmarshalX509Certificate(Slurp(pin));
    if (!pinned) return fail(pinned.error());
    auto c = localkx::gwclient::New(log::typed::Logger(), gateway, {*pinned}, Slurp(cert), Slurp(key), "forward", {});
    if (!c) return fail(c.error());
    auto hs = (*c)->ConnectRDP(Context::Background(), hops, false);
    if (!hs) return fail(hs.error());
    proxy = std::make_unique<clientproxy::ClientProxy>(std::make_shared<localkx::gwclient::gatewayTunnel>(*c));
  }
  auto port = proxy->Listen();
  if (!port) return fail(port.error());
  std::cout << nlohmann::json{{"port", *port}}.dump() << std::endl;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread serve([&, c = ctx] { (void)proxy->Serve(c); });
  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  serve.join();
  return 0;
}
