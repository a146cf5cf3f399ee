// Test fixture: Debian's OpenSSH sshd on a loopback high port with a
// configuration of its own. As root, sshd runs in a private mount namespace
// whose /etc/shadow gives the current user a known test password, so password
// and keyboard-interactive logins work without touching the machine's accounts.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/stream.h"
#include "lib/ssh/test_util.h"

namespace kx::ssh::testing {

inline std::string CurrentUser() {
  // getpwuid is not thread-safe; look it up once.
  static const std::string user = [] {
    struct passwd* pw = getpwuid(getuid());
    return std::string(pw ? pw->pw_name : "root");
  }();
  return user;
}

inline uint16_t FreePort() {
  auto l = ListenTCP("127.0.0.1", 0);
  if (!l) return 0;
  uint16_t p = (*l)->Port();
  (void)(*l)->Close();
  return p;
}

class Sshd {
 public:
  static constexpr const char* kPassword = "kx-test-password";

  // `extra` is appended to the configuration.
  explicit Sshd(const std::string& extra = "") {
    // Without a private mount namespace (a container without the capability)
    // password logins are skipped.
    root_ = getuid() == 0 && Sh("unshare -m true 2>/dev/null") == 0;
    std::string d = dir_.path().string();
    for (auto t : {"ed25519", "rsa", "ecdsa"}) Sh("ssh-keygen -q -t " + std::string(t) + " -N '' -f " + d + "/host_" + t);
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_ca");
    Sh("ssh-keygen -q -s " + d + "/host_ca -h -I host -n 127.0.0.1 " + d + "/host_ed25519.pub 2>/dev/null");
    Sh("ssh-keygen -q -s " + d + "/host_ca -h -I host -n 127.0.0.1 " + d + "/host_rsa.pub 2>/dev/null");
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/user_ca");
    WriteFile(d + "/authorized_keys", "");
    std::string conf = "ListenAddress 127.0.0.1\n"
                       "HostKey " + d + "/host_ed25519\n"
                       "HostKey " + d + "/host_rsa\n"
                       "HostKey " + d + "/host_ecdsa\n"
                       "HostCertificate " + d + "/host_ed25519-cert.pub\n"
                       "HostCertificate " + d + "/host_rsa-cert.pub\n"
                       "HostKeyAlgorithms +ssh-rsa\n"
                       "PidFile none\n"
                       "AuthorizedKeysFile " + d + "/authorized_keys\n"
                       "TrustedUserCAKeys " + d + "/user_ca.pub\n"
                       "StrictModes no\n"
                       "PermitRootLogin yes\n"
                       "LogLevel VERBOSE\n"
                       "MaxStartups 100\n"
                       "PasswordAuthentication yes\n"
                       "KbdInteractiveAuthentication yes\n"
                       "Subsystem sftp /usr/lib/openssh/sftp-server\n" +
                       std::string(root_ ? "UsePAM yes\n" : "UsePAM no\n") + extra;
    WriteFile(d + "/sshd_config", conf);
    if (getuid() == 0) mkdir("/run/sshd", 0755);  // privilege separation directory
    std::string setup;  // as root: the namespace's set-up before sshd starts
    if (root_) {
      std::string hash;
      Sh("openssl passwd -6 " + std::string(kPassword), &hash);
      while (!hash.empty() && hash.back() == '\n') hash.pop_back();
      Sh("awk -F: -v h='" + hash + "' 'BEGIN{OFS=\":\"} $1==\"" + CurrentUser() + "\"{$2=h} {print}' /etc/shadow > " +
         d + "/shadow && chmod 640 " + d + "/shadow");
      // The login user's shell start-up files can be slow or hang (they run
      // for every command); inside the namespace they are empty.
      WriteFile(d + "/empty", "");
      std::string quiet;
      if (const char* home = getenv("HOME"); home && *home) {
        for (auto f : {"/.bashrc", "/.profile", "/.bash_profile", "/.bash_login"}) {
          quiet += "{ [ ! -f '" + std::string(home) + f + "' ] || mount --bind " + d + "/empty '" + std::string(home) +
                   f + "'; } && ";
        }
      }
      setup = "mount --bind " + d + "/shadow /etc/shadow && " + quiet;
    }
    // The port was free when chosen, but another socket may take it before sshd
    // binds it; sshd then ends at once and another port is tried.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = FreePort();
      std::string cmd = setup + "exec /usr/sbin/sshd -D -e -f " + d + "/sshd_config -p " + std::to_string(port_) +
                        " 2>" + d + "/sshd.log";
      unlink((d + "/sshd.log").c_str());  // no end of an earlier attempt
      ProcessOptions o;
      if (root_) {
        o.argv = {"unshare", "-m", "sh", "-c", cmd};
      } else {
        o.argv = {"sh", "-c", cmd};
      }
      o.out = Stdio::kNull;
      o.err = Stdio::kNull;
      proc_ = Start(o);
      // sshd's start-up (key loading, the namespace) can take seconds on a loaded machine.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (proc_ && std::chrono::steady_clock::now() < deadline) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
        if (auto s = DialTCP(ctx, "127.0.0.1", port_)) {
          ready_ = true;
          break;
        }
        if (Log().find("Cannot bind any address") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!ready_ && proc_) {
        proc_->Kill();
        proc_->Wait();
        proc_.reset();
      }
    }
  }
  ~Sshd() {
    if (proc_) {
      proc_->Kill();
      proc_->Wait();
    }
  }

  bool ready() const { return ready_; }
  // Password logins need root and a mount namespace (the trick above).
  bool passwords() const { return root_; }
  uint16_t port() const { return port_; }
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string Log() const { return ReadFile(dir_ / "sshd.log"); }
  void Authorize(const std::string& pub_line) {
    std::string cur = ReadFile(dir_ / "authorized_keys");
    WriteFile(dir_ / "authorized_keys", cur + pub_line + "\n");
  }
  std::string HostKeyLine(const std::string& type) const { return ReadFile(dir_ / ("host_" + type + ".pub")); }
  std::string HostCaLine() const { return ReadFile(dir_ / "host_ca.pub"); }

 private:
  static std::unique_ptr<Process> Start(ProcessOptions o) {
    auto p = Process::Start(Context::Background(), std::move(o));
    return p ? std::move(*p) : nullptr;
  }
  TempDir dir_;
  bool root_ = false;
  bool ready_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace kx::ssh::testing
