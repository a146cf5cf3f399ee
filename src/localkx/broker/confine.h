// The broker child's confinement on Linux: no new privileges, a Landlock rule
// set that leaves it read access to what it runs on and nothing else of the
// file system (the agent's state directory included), and an unprivileged
// account when it starts as root. A facility the kernel lacks is reported and
// skipped; one the kernel has that fails is an error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx::localkx::broker {

// The account a root child becomes.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ConfinePolicy {
  // Files that may be read (and executed), directories that may be listed and
  // read below; a path that does not exist is left out.
  std::vector<std::string> readOnly;
  // Files that may also be written (devices such as /dev/null).
  std::vector<std::string> readWrite;
  // Becomes this account when running as root (looked up before the file
  // system closes); none: stays.
  std::optional<Account> account;
};

struct Confinement {
  bool noNewPrivs = false;
  int landlockABI = 0;  // 0: the kernel has no Landlock and the file system stays open
  std::string landlockMissing;  // why, when landlockABI is 0
  std::vector<std::string> skipped;  // policy paths that did not exist
};

// What `kxtd _broker` needs: its own executable, the system's libraries, the
// TLS and name-resolution files, the random devices, /dev/null, its own /proc
// entry and the CPU list. The account is "nobody" when running as root.
ConfinePolicy ChildPolicy();

// No new privileges and the file-system rule set, for the calling thread and
// every thread and process it starts later: call it before any other thread
// exists (the rule set does not reach threads already running).
Result<Confinement> ConfineFiles(const ConfinePolicy& policy);

// Becomes `policy.account` for the whole process when running as root, after
// the listening socket is bound; the account's uid, or none when nothing
// changed.
Result<std::optional<uid_t>> DropAccount(const ConfinePolicy& policy);

}  // namespace kx::localkx::broker
