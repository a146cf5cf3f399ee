// The simulated Windows host: state kept in files under one root directory so
// that every process (agent, broker child, wrapper, client, tools, tests) sees
// the same host. A Host is a cheap handle to a root; the per-area interfaces
// (accounts.h, registry.h, sessions.h, credentials.h, security.h, services.h,
// eventlog.h, facts.h, faults.h) take one. All operations are safe to call from
// any thread and any process: each change runs under an exclusive file lock on
// the root and replaces the state files atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::winsim {

// The environment variable that selects the root directory.
inline constexpr const char* kRootEnv = "KXSIM_ROOT";

class Host {
 public:
  // The root from KXSIM_ROOT, else $XDG_STATE_HOME/kxsim, else
  // $HOME/.local/state/kxsim, else /tmp/kxsim-<uid>. Read on every call, so a
  // test that sets the variable gets its own host without any reset.
  static Host Current();
  explicit Host(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // The simulated system drive (C:\) as a directory under the root.
  std::filesystem::path Drive() const { return root_ / "C"; }

  // Creates the root and a fresh default host in it unless one exists
  // (every operation does this on first use).
  Result<void> Ensure() const;

  // Removes every state file and starts over with a default host whose
  // built-in names are in `language` ("en" or "fr").
  Result<void> Reset() const;
  Result<void> Reset(std::string_view language) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kx::winsim
