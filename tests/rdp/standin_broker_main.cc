// kxt-standin-broker: the stand-in broker tunnel as a program for the RDP
// launch scripts and the benchmark. It prints {"port"} once listening, one
// JSON line per ended tunnel on standard error, and stops on SIGINT/SIGTERM.
//
//   kxt-standin-broker --cert PEM --key PEM --target HOST:PORT --fingerprint HEX
//                      [--password TEXT | --empty] [--domain D] [--ready-file F]
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "rdp/standin_broker.h"

namespace {
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"stand-in broker tunnel"};
  std::string cert, key, target, fingerprint, password, domain, ready;
  bool empty = false;
  app.add_option("--cert", cert)->required();
  app.add_option("--key", key)->required();
  app.add_option("--target", target)->required();
  app.add_option("--fingerprint", fingerprint)->required();
  app.add_option("--password", password);
  app.add_flag("--empty", empty);
  app.add_option("--domain", domain);
  app.add_option("--ready-file", ready);
  CLI11_PARSE(app, argc, argv);
  auto fp = kx::HexDecode(fingerprint);
  if (!fp) {
    std::cerr << "kxt-standin-broker: bad fingerprint\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto b = kx::testing::StandinBroker::Start({.certificate = Slurp(cert),
                                              .private_key = Slurp(key),
                                              .target = target,
                                              .fingerprint = *fp,
                                              .password = password,
                                              .empty_password = empty,
                                              .domain = domain});
  if (!b) {
    std::cerr << "kxt-standin-broker: " << b.error().Message() << "\n";
    return 1;
  }
  nlohmann::json line = {{"port", (*b)->port()}};
  std::cout << line.dump() << std::endl;
  if (!ready.empty()) {
    std::ofstream tmp(ready + ".tmp");
    tmp << line.dump() << "\n";
    tmp.close();
    std::rename((ready + ".tmp").c_str(), ready.c_str());
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*b)->Shutdown();
  for (const auto& t : (*b)->Tunnels()) {
    nlohmann::json j = {{"first_session_id", t.first_session_id},
                        {"later_with_session_id", t.later_with_session_id},
                        {"bytes_up", t.bytes_up}};
    std::cerr << "tunnel " << j.dump() << std::endl;
  }
  return 0;
}
