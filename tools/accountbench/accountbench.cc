// accountbench fingerprints N [DELAY_MS]
//   Seeds N local users on a fresh simulated host and times one gathering of
//   their password fingerprints through the scanner, then the same reads made
//   directly on the host (user list, then each SAM record's "V" value and its
//   SHA-256). DELAY_MS adds that latency to every registry value read.
// accountbench hook SCRIPT [RUNS]
//   Times the hook runner starting SCRIPT and waiting for it, RUNS times
//   (default 200); compare with `hyperfine -N SCRIPT` (see run.sh).
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/testing.h"
#include "osedit/hooks/hooks.h"
#include "osedit/scan/scan.h"

namespace {

using namespace kx;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Die(const Error& err) {
  fmt::print(stderr, "accountbench: {}\n", err.Message());
  return 1;
}

// The reads the scanner's gathering stands for, made on the host directly.
Result<size_t> DirectGather() {
  KX_ASSIGN_OR_RETURN(auto users, winsim::Accounts().ListUsers());
  winsim::Registry reg;
  size_t n = 0;
  for (const auto& u : users) {
    std::string key = fmt::format("SAM\\sam\\domains\\account\\Users\\{:08x}", u.rid);
    KX_TRY(reg.OpenKey(winsim::HKEY_LOCAL_MACHINE, key));
    KX_ASSIGN_OR_RETURN(auto v, reg.GetValue(winsim::HKEY_LOCAL_MACHINE, key, "V"));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(v.data.data()), v.data.size(), digest);
    (void)digest;
    ++n;
  }
  return n;
}

int Fingerprints(int n, int delay_ms) {
  winsim::ScopedHost sim;
  std::vector<winsim::User> users;
  for (int i = 0; i < n; ++i) users.push_back({.name = fmt::format("user{:05}", i), .password = "pw"});
  auto seed_start = Clock::now();
  if (Result<void> st = winsim::Accounts().AddUsers(users); !st) return Die(st.error());
  double seed = Seconds(Clock::now() - seed_start);
  if (delay_ms > 0) {
    if (Result<void> st = winsim::Faults().Add({.op = "RegQueryValueEx", .delay_ms = delay_ms}); !st) return Die(st.error());
  }

  // Both sides start with the host's documents already parsed once.
  if (auto warm = DirectGather(); !warm) return Die(warm.error());
  auto os = osedit::scan::New();
  auto t0 = Clock::now();
  auto state = os->GatherServerAccountStateForAccountEventLoop(Context::Background());
  double scan = Seconds(Clock::now() - t0);
  if (!state) return Die(state.error());
  auto t1 = Clock::now();
  auto direct = DirectGather();
  double raw = Seconds(Clock::now() - t1);
  if (!direct) return Die(direct.error());
  size_t total = state->PasswordHashesByUsername.size();  // includes the host's own accounts
  fmt::print("users={} delay_ms={} seed_s={:.3f} scanner_s={:.3f} direct_s={:.3f} scanner_per_user_ms={:.3f} "
             "direct_per_user_ms={:.3f} overhead={:.1f}%\n",
             total, delay_ms, seed, scan, raw, 1000 * scan / total, 1000 * raw / *direct, 100 * (scan - raw) / raw);
  return 0;
}

int Hook(const std::string& script, int runs) {
  std::vector<double> times;
  std::vector<std::string> env = Environ();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    Result<void> st = osedit::hooks::RunCommand(Context::Background(), script, env, "user-created");
    times.push_back(Seconds(Clock::now() - t0));
    if (!st) return Die(st.error());
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  fmt::print("hook runs={} mean_ms={:.3f} median_ms={:.3f} min_ms={:.3f} max_ms={:.3f}\n", runs,
             1000 * sum / runs, 1000 * times[times.size() / 2], 1000 * times.front(), 1000 * times.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fingerprints" && argc >= 3) return Fingerprints(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
  if (mode == "hook" && argc >= 3) return Hook(argv[2], argc > 3 ? std::atoi(argv[3]) : 200);
  fmt::print(stderr, "usage: accountbench fingerprints N [DELAY_MS] | accountbench hook SCRIPT [RUNS]\n");
  return 2;
}
