// kxt-standin: the stand-in platform as a program, for end-to-end tests and
// the demo. Prints one JSON line with its URL and admin token when ready.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "standin.h"

int main(int argc, char** argv) {
  CLI::App app{"Stand-in platform for the agent's endpoints"};
  std::string scenario_path, tls_dir = "standin-tls", host = "127.0.0.1", request_log, ready_file;
  int port = 0;
  app.add_option("--scenario", scenario_path, "scenario file (JSON)")->required();
  app.add_option("--tls-dir", tls_dir, "directory of the test CA and server certificate (made when missing)");
  app.add_option("--listen", host, "loopback address to listen on");
  app.add_option("--port", port, "port (0 = any free port)");
  app.add_option("--request-log", request_log, "append every request to this file as JSON lines");
  app.add_option("--ready-file", ready_file, "write the ready line to this file too");
  CLI11_PARSE(app, argc, argv);

  // Only these three strings are accepted. Any other address, loopback or not, exits with status
  // 2.
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    std::cerr << "kxt-standin: listens on loopback only\n";
    return 2;
  }
  std::ifstream in(scenario_path);
  if (!in) {
    std::cerr << "kxt-standin: cannot read " << scenario_path << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto pki = kx::standin::EnsureTestPKI(tls_dir);
  if (!pki) {
    std::cerr << "kxt-standin: " << pki.error().Message() << "\n";
    return 1;
  }
  auto s = kx::standin::StandIn::New(ss.str(), *pki);
  if (!s) {
    std::cerr << "kxt-standin: " << s.error().Message() << "\n";
    return 1;
  }
  // The request log is set before Start, so it covers every request.
  if (!request_log.empty()) (*s)->SetRequestLogFile(request_log);

  // SIGINT and SIGTERM are blocked before Start, so any threads it creates inherit the mask. The
  // signal then reaches only the sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto p = (*s)->Start(host, port);
  if (!p) {
    std::cerr << "kxt-standin: " << p.error().Message() << "\n";
    return 1;
  }
  // port is the one actually bound, which matters when --port is 0 and the system picks it.
  nlohmann::json ready{{"url", (*s)->BaseURL()},
                       {"port", *p},
                       {"admin_token", (*s)->AdminToken()},
                       {"ca", tls_dir + "/ca.pem"}};
  std::cout << ready.dump() << std::endl;
  // The ready file gets the same line as stdout, for callers that cannot read the pipe.
  if (!ready_file.empty()) std::ofstream(ready_file) << ready.dump() << "\n";
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server and exits 0.
  sigwait(&set, &sig);
  (*s)->Stop();
  return 0;
}
