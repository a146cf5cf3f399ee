// kxt-standin-gateway: the stand-in gateway as a program for end-to-end
// checks. Prints one JSON line ({"port", "dev_port", "address"}) when ready and
// serves until SIGINT or SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gateway.h"

int main(int argc, char** argv) {
  CLI::App app{"stand-in gateway"};
  std::string scenarioPath, requestLog, readyFile;
  app.add_option("--scenario", scenarioPath, "scenario JSON file")->required();
  app.add_option("--request-log", requestLog, "append every call as a JSON line here");
  app.add_option("--ready-file", readyFile, "write the ready line to this file too");
  CLI11_PARSE(app, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::ifstream f(scenarioPath);
  if (!f) {
    std::cerr << "kxt-standin-gateway: cannot read " << scenarioPath << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  auto g = kx::standin::StartStandInGateway(ss.str(), requestLog);
  if (!g) {
    std::cerr << "kxt-standin-gateway: " << g.error().Message() << "\n";
    return 1;
  }
  nlohmann::json ready{{"port", (*g)->Port()},
                       {"dev_port", (*g)->DevPort()},
                       {"address", "127.0.0.1:" + std::to_string((*g)->Port())}};
  std::cout << ready.dump() << std::endl;
  if (!readyFile.empty()) std::ofstream(readyFile) << ready.dump() << "\n";
  int sig = 0;
  sigwait(&set, &sig);
  (*g)->Stop();
  return 0;
}
