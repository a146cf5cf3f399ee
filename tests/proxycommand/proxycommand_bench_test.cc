// scp of a large file straight to sshd and through the bridge (V2, V3, V3
// with a traffic log): throughput and the bridge's peak resident size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/instrumented.h"
#include "e2e_env.h"

namespace kx::ssh::testing {
namespace {

TEST(BridgeBench, ScpThroughTheBridge) {
  if (kInstrumentedBuild) GTEST_SKIP() << "throughput of an instrumented build means nothing";
  Env& env = Env::Get();
  ASSERT_TRUE(env.sshd.ready()) << env.sshd.Log();
  const int mib = std::getenv("KX_BRIDGE_BENCH_MIB") ? std::atoi(std::getenv("KX_BRIDGE_BENCH_MIB")) : 256;
  std::string d = env.dir.path().string();
  ASSERT_EQ(Sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + d + "/big"), 0);
  std::string want;
  Sh("sha256sum < " + d + "/big | cut -d' ' -f1", &want);
  // Straight to sshd with the harness's own key.
  std::string direct_cfg = d + "/direct.cfg";
  WriteFile(direct_cfg, "Host target\n  HostName 127.0.0.1\n  Port " + std::to_string(env.sshd.port()) +
                            "\n  User " + env.user + "\n  IdentityFile " + (env.dir / "bridge") +
                            "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                            "  BatchMode yes\n  LogLevel ERROR\n");
  struct Variant {
    std::string name, cfg;
  };
  std::vector<Variant> variants = {
      {"direct", direct_cfg},
      {"v2", env.Config("bench_v2", "")},
      {"v3", env.Config("bench_v3", "--v3")},
      {"v3_log", env.Config("bench_v3_log", "--v3 --log-traffic " + d + "/bench.log")},
  };
  for (auto& v : variants) {
    if (v.name != "direct") {
      // Peak resident size of the bridge process; ssh hangs up on its proxy
      // command as it exits, which would stop time before it reports.
      std::string cfg = ReadFile(v.cfg);
      size_t at = cfg.find("ProxyCommand ") + 13;
      size_t eol = cfg.find('\n', at);
      cfg = cfg.substr(0, at) + "sh -c \"trap '' HUP; exec /usr/bin/time -v -o " + d + "/" + v.name + ".time " +
            cfg.substr(at, eol - at) + "\"" + cfg.substr(eol);
      WriteFile(v.cfg, cfg);
    }
    std::string dest = d + "/out_" + v.name;
    RunResult r = env.Shell("scp -q -F " + v.cfg + " big target:" + dest);
    ASSERT_EQ(r.rc, 0) << v.name << ": " << r.err;
    std::string got;
    Sh("sha256sum < " + dest + " | cut -d' ' -f1", &got);
    EXPECT_EQ(got, want) << v.name;
    std::remove(dest.c_str());
    double rate = mib / r.secs;
    std::string rss = "-";
    if (v.name != "direct") {
      for (int i = 0; i < 200 && ReadFile(d + "/" + v.name + ".time").find("Exit status") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      Sh("sed -n 's/.*Maximum resident set size (kbytes): //p' " + d + "/" + v.name + ".time", &rss);
      while (!rss.empty() && rss.back() == '\n') rss.pop_back();
    }
    std::printf("scp of %d MiB %-7s %7.1f MiB/s  bridge peak RSS %s KiB\n", mib, v.name.c_str(), rate, rss.c_str());
    RecordProperty(v.name + "_mib_per_s", std::to_string(rate));
    RecordProperty(v.name + "_peak_rss_kib", rss);
  }
}

}  // namespace
}  // namespace kx::ssh::testing
