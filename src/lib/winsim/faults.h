// Injected faults: any operation of the simulated host can be made to fail
// with a chosen Windows code (once, N times or always) and can be slowed.
// Faults are part of the host's state, so a tool can inject them into a
// running agent. Operations are named after the Windows call they stand for
// ("NetUserAdd", "NetUserSetInfo", "WTSLogoffSession", "CredReadW",
// "RegOpenKeyEx", "DhcpRequestParams", "StartService", ...); a fault may name
// a target (user, session id, key path, adapter...) and then hits only that.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

struct Fault {
  std::string op;
  std::string target;   // empty: every call of `op`
  uint32_t code = 0;    // 0: only the delay
  int64_t count = -1;   // calls it hits; -1 always
  int64_t delay_ms = 0;
};

class Faults {
 public:
  explicit Faults(Host host = Host::Current()) : host_(std::move(host)) {}
  // Faults are tried in the order they were added; the first match applies.
  Result<void> Add(const Fault& fault);
  // Removes the faults of `op` (all faults when empty).
  Result<void> Clear(const std::string& op = "");
  Result<std::vector<Fault>> List() const;

 private:
  Host host_;
};

// Every call of an operation that changes accounts, groups, sessions,
// processes, profiles or stored credentials, whatever its result, in call
// order since the host was made or reset: "NetUserDel\tAlice" (operation, a
// tab and its target, control characters as \xNN).
Result<std::vector<std::string>> ChangeLog(const Host& host = Host::Current());

// How often each operation was called in this process since the last reset
// (every operation passes its fault check first); for benchmarks.
std::map<std::string, int64_t> OperationCounts();
void ResetOperationCounts();

}  // namespace kx::winsim
