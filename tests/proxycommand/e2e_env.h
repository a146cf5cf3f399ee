// Shared by the bridge's end-to-end tests: one sshd, keys, a data directory,
// ssh_config files whose ProxyCommand runs the harness, and a shell runner.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/stream.h"
#include "base/unique_fd.h"
#include "lib/ssh/sshd_fixture.h"
#include "lib/ssh/test_util.h"

namespace kx::ssh::testing {

using Clock = std::chrono::steady_clock;

struct RunResult {
  int rc = -1;
  std::string out, err;
  double secs = 0;
};

// Waits until the harness that wrote its pid to `pid_file` has ended: ssh
// does not wait for its proxy command. False when it outlives `limit`.
inline bool WaitForHarnessEnd(const std::string& pid_file, std::chrono::seconds limit = std::chrono::seconds(60)) {
  pid_t pid = std::atoi(ReadFile(pid_file).c_str());
  if (pid <= 0) return false;
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errno == ESRCH;  // already gone
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
}

// Echoes every connection back to itself until the test ends.
class EchoServer {
 public:
  EchoServer() {
    l_ = std::move(*ListenTCP("127.0.0.1", 0));
    port_ = l_->Port();
    t_ = std::jthread([this] {
      while (auto s = l_->Accept(Context::Background())) {
        conns_.emplace_back([s = std::shared_ptr<Stream>(std::move(*s))] {
          uint8_t buf[4096];
          while (auto n = s->Read(buf)) {
            if (*n == 0 || !s->Write(std::span<const uint8_t>(buf, *n))) break;
          }
          (void)s->Close();
        });
      }
    });
  }
  ~EchoServer() {
    (void)l_->Close();
    t_.join();
    for (auto& c : conns_) c.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Listener> l_;
  uint16_t port_ = 0;
  std::jthread t_;
  std::vector<std::jthread> conns_;  // touched only by t_ until it is joined
};

// One sshd, keys and data directory for the whole binary.
class Env {
 public:
  static Env& Get() {
    static Env e;
    return e;
  }
  Sshd sshd{"AcceptEnv KXT_AUTH_SOCK\n"};
  TempDir dir;
  std::string user = CurrentUser();

  // An ssh_config whose ProxyCommand runs the harness with `extra` options.
  std::string Config(const std::string& name, const std::string& extra) {
    std::string cfg = dir / (name + ".cfg");
    WriteFile(cfg, "Host target\n"
                   "  HostName target\n"
                   "  User " + user + "\n"
                   "  ProxyCommand " KX_PROXYCOMMAND_HARNESS " --target target --port " +
                       std::to_string(sshd.port()) + " --user " + user + " --key " + (dir / "bridge") +
                       " --host-key " + (dir / "sshd_host_keys") + " --data-dir " + (dir / "data") + " " + extra +
                       "\n"
                   "  UserKnownHostsFile " + (dir / "data/proxycommand_known_hosts") + "\n"
                   "  GlobalKnownHostsFile /dev/null\n"
                   "  StrictHostKeyChecking yes\n"
                   "  BatchMode yes\n"
                   "  IdentityFile /dev/null\n"
                   "  LogLevel ERROR\n"
                   "  ControlPath none\n");
    return cfg;
  }

  // Runs a shell command with `input` on its standard input.
  RunResult Shell(const std::string& cmd, const std::string& input = "") {
    static int n = 0;
    std::string base = dir / ("run" + std::to_string(++n));
    WriteFile(base + ".in", input);
    auto t0 = Clock::now();
    RunResult r;
    r.rc = Sh("cd " + dir.path().string() + " && timeout 120 sh -c '" + cmd + "' <" + base + ".in >" + base +
              ".out 2>" + base + ".err");
    r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    r.out = ReadFile(base + ".out");
    r.err = ReadFile(base + ".err");
    return r;
  }

 private:
  Env() {
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "bridge"));
    Sh("ssh-keygen -q -t ed25519 -N '' -C local-key -f " + (dir / "local"));
    Sh("ssh-keygen -q -t ed25519 -N '' -C bridge-agent-key -f " + (dir / "bridge_agent"));
    sshd.Authorize(ReadFile(dir / "bridge.pub"));
    WriteFile(dir / "sshd_host_keys",
              sshd.HostKeyLine("ed25519") + sshd.HostKeyLine("rsa") + sshd.HostKeyLine("ecdsa"));
    std::filesystem::create_directories(dir / "data");
  }
};

}  // namespace kx::ssh::testing
