// The client's ssh command: the system's ssh program run on the inherited
// console with a one-entry ssh_config whose ProxyCommand starts this program
// again in its proxy-command mode, so ssh only ever talks to the local bridge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kxt/config/config.h"

namespace kx::localkx::sshto {

struct SSHCommandOptions {
  std::string RemoteCmd;  // empty: an interactive shell
  std::vector<std::string> RemotePortForwards;  // each behind "-R"
  std::vector<std::string> LocalPortForwards;   // each behind "-L"
};

// Validates the targets, writes <data>/ssh/<id>.config (expiring 120 s later)
// and runs ssh. ssh's non-zero exit status comes back as an exit-coded error
// holding that status.
Result<void> SSHCommandWrapper(const kxt::config::Config& config, const std::string& dest,
                               const std::vector<std::string>& bastions,
                               const std::vector<std::string>& extraParams, const SSHCommandOptions& sco,
                               bool offline);

// [user@]host where host is a server id or a host name or IP address, and the
// user name is safe to hand on (`allowInsecureUsername` keeps only the
// forbidden-character check).
Result<void> ValidateSSHTarget(std::string_view name, bool allowInsecureUsername);

// The ssh program: beside this program (msys2-ssh/usr/bin/ssh.exe), under
// LOCALAPPDATA, under PROGRAMFILES(X86), else "ssh" on PATH.
Result<std::string> findSSH();
// <home>/.ssh/config.
Result<std::string> findSSHConfig();
// This process's environment for ssh: HOME and SHELL appended, "/usr/bin"
// added to PATH.
std::vector<std::string> NormalizedEnv();
// Runs args[1..] of `bin` on the inherited standard streams and waits.
Result<void> exec_ssh(const std::string& bin, const std::vector<std::string>& args);
// Every word quoted for a POSIX shell, joined by single spaces.
std::string proxyCommandQuote(const std::vector<std::string>& words);
std::string shellQuote(std::string_view word);

// This program's path, read once from /proc/self/exe (tests may set another).
Result<std::string> ExecutablePath();
void SetExecutablePathForTest(std::string path);

}  // namespace kx::localkx::sshto
