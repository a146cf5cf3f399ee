// Helpers of the stand-in's tests: free loopback ports, waiting for a
// listener, and temporary directories.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace kx::standin::testing {

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Polls until something accepts on 127.0.0.1:port, for at most 10 s.
inline bool WaitListening(int port) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::string TempDir() {
  char tmpl[] = "/tmp/kx-standin-test-XXXXXX";
  return mkdtemp(tmpl);
}

inline bool HaveProgram(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"}) {
    if (std::filesystem::exists(std::string(d) + name)) return true;
  }
  return false;
}

// Runs the kxt-standin program `bin` with `args` and waits (5 s at most)
// for its ready line in `ready_file`; `ready` stays null when none came.
struct ProgramStandIn {
  std::unique_ptr<Process> proc;
  nlohmann::json ready;
};
inline ProgramStandIn StartProgram(const std::string& bin, std::vector<std::string> args,
                                   const std::string& ready_file) {
  ProgramStandIn out;
  ProcessOptions po;
  po.argv = {bin, "--ready-file", ready_file};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.out = Stdio::kNull;
  auto proc = Process::Start(Context::Background(), po);
  if (!proc) return out;
  out.proc = std::move(*proc);
  for (int i = 0; i < 3000 && out.ready.is_null(); ++i) {  // 30 s for the program to start
    std::ifstream in(ready_file);
    std::string line;
    if (std::getline(in, line)) out.ready = nlohmann::json::parse(line, nullptr, false);
    if (out.ready.is_null() || out.ready.is_discarded()) {
      out.ready = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return out;
}

}  // namespace kx::standin::testing
