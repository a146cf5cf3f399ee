/*
 * Confines the broker child on Linux in three steps that the caller runs in order. ChildPolicy
 * gathers the readable paths and, for root, the account to become, looked up while /etc is still
 * reachable. ConfineFiles sets no-new-privileges, then builds and enforces a Landlock rule set
 * over those paths. DropAccount later switches the whole process to that account. The ABI the
 * kernel reports decides which rights the rule set handles, and each path's rights are masked to
 * that set. A missing Landlock or a missing path is recorded in the Confinement instead of
 * failing.
 */
#include "localkx/broker/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace kx::localkx::broker {
namespace {

// Rights newer than the packaged kernel headers.
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

// Files get read and execute; directories also get listing, which AddPath strips again for a
// non-directory.
constexpr uint64_t kFileRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
constexpr uint64_t kDirRead = kFileRead | LANDLOCK_ACCESS_FS_READ_DIR;

// Every file-system right the kernel's rule-set version knows: what is not
// granted below is then refused.
uint64_t HandledRights(int abi) {
  // All bits up to and including MAKE_SYM. With MAKE_SYM at bit 12 this is 0x1FFF, the thirteen
  // rights of ABI 1. ABI 4 adds no file-system right, so it handles the same set as ABI 3.
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

int LandlockABI(std::string& why) {
  // With the version flag and no attributes, the call returns the highest ABI the kernel supports
  // instead of creating a rule set.
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (v >= 1) return static_cast<int>(v);
  int err = errno;
  why = err == ENOSYS       ? "the kernel has no Landlock"
        : err == EOPNOTSUPP ? "Landlock is turned off at boot"
                            : ErrnoError("landlock_create_ruleset", err).Message();
  // Returning 0 tells the caller to skip Landlock; the reason is left in `why`.
  return 0;
}

// Adds one path under `rights` (directory rights only on a directory).
// False when the path does not exist.
Result<bool> AddPath(int ruleset, const std::string& path, uint64_t rights, uint64_t handled) {
  // O_PATH only references the path for the rule and needs no read permission on it.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    // A missing path, or one that runs through a non-directory, is skipped instead of failing the
    // whole confinement.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return PathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  // The kernel rejects directory-only rights in a rule on a file, so listing is dropped for files.
  if (!S_ISDIR(st.st_mode)) rights &= ~uint64_t{LANDLOCK_ACCESS_FS_READ_DIR};
  landlock_path_beneath_attr attr{};
  // Rights the rule set does not handle are masked off, because the kernel rejects a rule that
  // grants them. On ABI 2, for example, the truncate and device-ioctl bits of a read-write path
  // are dropped.
  attr.allowed_access = rights & handled;
  attr.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0) {
    return PathError("landlock_add_rule", path, errno);
  }
  return true;
}

}  // namespace

ConfinePolicy ChildPolicy() {
  ConfinePolicy p;
  std::error_code ec;
  // The running executable must stay readable and executable. If the link cannot be read, it is
  // simply not added.
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) p.readOnly.push_back(exe.string());
  for (const char* path : {"/usr", "/lib", "/lib64", "/lib32", "/etc/ld.so.cache", "/etc/ssl", "/etc/hosts",
                           "/etc/host.conf", "/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/gai.conf",
                           "/etc/localtime", "/dev/urandom", "/dev/random", "/proc/self", "/sys/devices/system/cpu"}) {
    p.readOnly.emplace_back(path);
  }
  p.readWrite.emplace_back("/dev/null");
  // Only a root child gets an account to drop to. Otherwise account stays empty and DropAccount
  // does nothing.
  if (::geteuid() == 0) {
    // A fixed-size buffer: the system's account lookup, once, before the
    // file system closes.
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) == 0 && found) {
      p.account = Account{"nobody", pw.pw_uid, pw.pw_gid};
    } else {
      // When the lookup fails or finds no entry, these fixed ids are used, so a root child still
      // gets an account.
      p.account = Account{"nobody", 65534, 65534};
    }
  }
  return p;
}

Result<Confinement> ConfineFiles(const ConfinePolicy& policy) {
  Confinement c;
  // No-new-privileges comes first, because the kernel lets an unprivileged thread enforce a
  // Landlock rule set only once that flag is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return ErrnoError("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  c.noNewPrivs = true;
  int abi = LandlockABI(c.landlockMissing);
  // Without Landlock the result still reports noNewPrivs as true and carries the reason in
  // landlockMissing.
  if (abi == 0) return c;
  uint64_t handled = HandledRights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return ErrnoError("landlock_create_ruleset", errno);
  // A missing path is recorded in skipped. Any other failure returns before the rule set is
  // enforced, so Landlock is not applied.
  auto add = [&](const std::string& path, uint64_t rights) -> Result<void> {
    KX_ASSIGN_OR_RETURN(bool added, AddPath(ruleset.get(), path, rights, handled));
    if (!added) c.skipped.push_back(path);
    return Ok();
  };
  for (const std::string& path : policy.readOnly) KX_TRY(add(path, kDirRead));
  for (const std::string& path : policy.readWrite) {
    // Read-write paths get file read, write, truncate and device ioctl, but no directory listing.
    KX_TRY(add(path, kFileRead | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate | kIoctlDev));
  }
  // landlockABI is set only after enforcement succeeds, so a nonzero value means the rule set is
  // in force.
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return ErrnoError("landlock_restrict_self", errno);
  c.landlockABI = abi;
  return c;
}

Result<std::optional<uid_t>> DropAccount(const ConfinePolicy& policy) {
  // Nothing happens without an account or when not running as root; the empty optional reports
  // that nothing changed.
  if (!policy.account || ::geteuid() != 0) return std::optional<uid_t>();
  const Account& a = *policy.account;
  // glibc applies each of these to every thread of the process.
  if (::setgroups(0, nullptr) != 0) return ErrnoError("setgroups", errno);
  if (::setresgid(a.gid, a.gid, a.gid) != 0) return ErrnoError("setresgid", errno);
  if (::setresuid(a.uid, a.uid, a.uid) != 0) return ErrnoError("setresuid", errno);
  // A successful setuid(0) after the switch means root could be taken back, which is returned as
  // an error.
  if (::setuid(0) == 0) return Error("account " + a.name + ": root could be regained");
  return std::optional<uid_t>(a.uid);
}

}  // namespace kx::localkx::broker
