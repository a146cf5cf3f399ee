/*
 * Tests the child's confinement in forked processes. Each test builds a policy, confines a child
 * with ConfineFiles and DropAccount, and runs numbered checks whose first failure becomes the exit
 * status. A temporary state directory with world-readable files shows that the Landlock rule set,
 * not file permissions, refuses access. Both tests skip on kernels without Landlock, and the
 * account checks run only as root.
 */
#include "localkx/broker/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/landlock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace kx::localkx::broker {
namespace {

namespace fs = std::filesystem;

// Runs the same version query as the confinement; a result of 1 or more means Landlock is
// available.
bool KernelHasLandlock() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// An agent's state directory as the broker parent leaves it: the store, the
// keys, and the child's own executable copied below it.
class StateDir {
 public:
  // The directory is named by pid so that concurrent test processes do not share it. Leftovers
  // from an earlier run with the same pid are removed first.
  StateDir() : dir_(fs::temp_directory_path() / ("kx_confine_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "broker");
    for (const char* name : {"internal.db", "token", "keys.json", "broker/Kestrix-Broker-0a1b2c.exe"}) {
      std::ofstream(dir_ / name) << "secret";
      fs::permissions(dir_ / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);  // only the rule set can refuse
    }
    // Directories are opened to everyone as well, so any EACCES can only come from the rule set.
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(dir_ / "broker", fs::perms::all);
  }
  ~StateDir() { fs::remove_all(dir_); }
  std::string operator/(const char* name) const { return (dir_ / name).string(); }
  std::string path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

// Runs `checks` in a forked process after it confined itself as the child
// does; 0 when all passed, else the number of the first that failed.
int Confined(const ConfinePolicy& policy, const std::function<int()>& checks) {
  // Confinement cannot be undone, so it happens in a forked child. That child has a single thread,
  // as ConfineFiles requires.
  pid_t pid = ::fork();
  if (pid == 0) {
    Result<Confinement> c = ConfineFiles(policy);
    // Exit codes 100 and 101 mark a setup failure, with a missing Landlock counting as one. They
    // stay apart from the check numbers 1 to 25, and 200 below means the child did not exit
    // normally.
    if (!c || c->landlockABI == 0) ::_exit(100);
    if (!DropAccount(policy)) ::_exit(101);
    ::_exit(checks());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

bool Opens(const std::string& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600)).valid();
}
// Requires EACCES specifically, so a path that fails for another reason, such as ENOENT, does not
// count as refused.
bool Refused(const std::string& path, int flags) { return !Opens(path, flags) && errno == EACCES; }

TEST(Confine, ChildCannotOpenTheStateDirectory) {
  if (!KernelHasLandlock()) GTEST_SKIP() << "this kernel has no Landlock: the child's file system stays open";
  StateDir state;
  std::string exe = state / "broker/Kestrix-Broker-0a1b2c.exe";
  // Runs once keeping the current account and once dropping to the child's account. Dropping
  // changes something only when running as root.
  for (bool as_child_account : {false, true}) {
    SCOPED_TRACE(as_child_account ? "as the child's account" : "as this account");
    ConfinePolicy policy = ChildPolicy();
    // The executable lies inside the state directory, so checks 13 and 20 show that only this one
    // file is opened up: it can be read but not written.
    policy.readOnly.push_back(exe);  // where the parent puts the child's executable
    if (!as_child_account) policy.account.reset();
    int failed = Confined(policy, [&] {
      int n = 0;
      for (const char* name : {"internal.db", "token", "keys.json"}) {
        ++n;
        if (!Refused(state / name, O_RDONLY)) return n;
      }
      if (!Refused(state.path(), O_RDONLY | O_DIRECTORY)) return 10;
      if (!Refused(state / "broker", O_RDONLY | O_DIRECTORY)) return 11;
      // Creating a file is refused even though the directory's mode allows it, because making
      // regular files is a handled right that is never granted.
      if (!Refused(state / "new.db", O_RDWR | O_CREAT)) return 12;
      if (!Refused(exe, O_WRONLY)) return 13;
      // /tmp is outside the policy, so it is refused like the state directory.
      if (!Refused("/tmp", O_RDONLY | O_DIRECTORY)) return 14;
      // What it runs on stays open.
      if (!Opens(exe, O_RDONLY)) return 20;
      if (!Opens("/dev/urandom", O_RDONLY)) return 21;
      if (!Opens("/dev/null", O_WRONLY)) return 22;
      if (!Opens("/proc/self/status", O_RDONLY)) return 23;
      // /etc/ssl/certs is checked only where it exists, because a missing policy path is skipped.
      if (fs::exists("/etc/ssl/certs") && !Opens("/etc/ssl/certs", O_RDONLY | O_DIRECTORY)) return 24;
      if (!Opens("/usr/lib", O_RDONLY | O_DIRECTORY)) return 25;
      return 0;
    });
    EXPECT_EQ(failed, 0);
  }
}

TEST(Confine, NoNewPrivilegesAndTheAccount) {
  if (!KernelHasLandlock()) GTEST_SKIP() << "this kernel has no Landlock: the child's file system stays open";
  ConfinePolicy policy = ChildPolicy();
  bool root = ::geteuid() == 0;
  // ChildPolicy sets an account exactly when running as root.
  ASSERT_EQ(policy.account.has_value(), root);
  int failed = Confined(policy, [&] {
    std::ifstream in("/proc/self/status");
    std::string line;
    bool nnp = false;
    while (std::getline(in, line)) {
      // The kernel reports the no-new-privileges flag as this exact status line.
      if (line == "NoNewPrivs:\t1") nnp = true;
    }
    if (!nnp) return 1;
    if (root) {
      uid_t r, e, s;
      ::getresuid(&r, &e, &s);
      // Real, effective and saved uids must all equal the policy's uid, setuid(0) must fail, and
      // no supplementary groups may remain.
      if (r != policy.account->uid || e != r || s != r) return 2;
      if (::setuid(0) == 0) return 3;
      if (::getgroups(0, nullptr) != 0) return 4;
    }
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kx::localkx::broker
