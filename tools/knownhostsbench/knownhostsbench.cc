// known_hosts load plus one lookup against ssh-keygen -F on the same file.
//   knownhosts_bench make FILE N       N hashed lines (host-0 .. host-N-1)
//   knownhosts_bench lookup FILE HOST  load + lookup once; prints the line found
//   knownhosts_bench compare FILE HOST median wall times of both, 5 runs each
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/ssh/keys.h"
#include "sshutils/hostkeys.h"

using namespace kx;
using SteadyClock = std::chrono::steady_clock;

namespace {

int Lookup(const std::string& file, const std::string& host, bool quiet) {
  sshutils::HostkeyChecker c;
  c.UserKnownHostsFile = {file};
  c.CheckHostIP = false;
  c.Port = 22;
  auto t0 = SteadyClock::now();
  if (!c.Init()) return 1;
  auto t1 = SteadyClock::now();
  // The key of the first entry: every line of a made file holds it.
  if (c.knownHosts.empty()) return 1;
  auto st = c.GetHostkeyStatus(host, std::nullopt, c.knownHosts[0].Pubkey());
  auto t2 = SteadyClock::now();
  if (!quiet) {
    std::printf("load %.1f ms, lookup %.1f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count());
    if (st.host_entry) std::printf("found at line %d\n", st.host_entry->Line());
    else std::printf("not found\n");
  }
  return st.host_entry ? 0 : 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: knownhosts_bench make FILE N | lookup FILE HOST | compare FILE HOST\n");
    return 2;
  }
  std::string op = argv[1], file = argv[2], arg = argv[3];
  if (op == "make") {
    auto key = ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
    std::ofstream out(file, std::ios::trunc);
    int n = std::atoi(arg.c_str());
    for (int i = 0; i < n; ++i) {
      sshutils::HostKeyEntry e{"", {*sshutils::HashHostEntry("host-" + std::to_string(i))}, key->Public(), ""};
      out << e.Marshal();
    }
    return 0;
  }
  if (op == "lookup") return Lookup(file, arg, false);
  if (op == "compare") {
    std::vector<double> ours, theirs, ours_proc;
    for (int i = 0; i < 5; ++i) {
      auto t0 = SteadyClock::now();
      Lookup(file, arg, true);
      ours.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      t0 = SteadyClock::now();
      std::string cmd = std::string(argv[0]) + " lookup " + file + " " + arg + " >/dev/null";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "lookup failed\n");
      ours_proc.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      t0 = SteadyClock::now();
      cmd = "ssh-keygen -F " + arg + " -f " + file + " >/dev/null";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ssh-keygen found nothing\n");
      theirs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    }
    std::printf("load+lookup in process: %.1f ms\nas a process: %.1f ms\nssh-keygen -F: %.1f ms\n", Median(ours),
                Median(ours_proc), Median(theirs));
    return 0;
  }
  return 2;
}
