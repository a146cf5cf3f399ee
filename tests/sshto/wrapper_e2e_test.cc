// The ssh command wrapper running the system's ssh, whose ProxyCommand starts
// the driver again in its proxy-command mode (an SSH server on standard input
// and output with the proxy's host key).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "lib/ssh/test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string Sh(const std::string& cmd) {
  auto r = kx::RunProcess(kx::Context::Background(),
                          kx::ProcessOptions{.argv = {"sh", "-c", cmd}, .err = kx::Stdio::kStdout});
  EXPECT_TRUE(r && r->status.Success()) << cmd << ": " << (r ? r->out : r.error().Message());
  return r ? r->out : "";
}

class WrapperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Data());
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + Dir() + "/client");
    fs::copy_file(Dir() + "/client.pub", Data() + "/allowed.pub");
    // The client key lives only in an agent: ssh reads no key files of ours.
    kx::ProcessOptions o{.argv = {"ssh-agent", "-D", "-a", Dir() + "/agent.sock"}, .out = kx::Stdio::kNull};
    agent_ = std::move(*kx::Process::Start(kx::Context::Background(), o));
    for (int i = 0; i < 2000 && !fs::exists(Dir() + "/agent.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Sh("SSH_AUTH_SOCK=" + Dir() + "/agent.sock ssh-add -q " + Dir() + "/client");
    // This program's path, with a space in it.
    fs::create_directories(Dir() + "/dir with space");
    fs::create_symlink(KX_SSHTO_DRIVER, Dir() + "/dir with space/kxt");
  }
  void TearDown() override {
    agent_->Kill();
    agent_->Wait();
  }
  std::string Dir() const { return dir_.path().string(); }
  std::string Data() const { return Dir() + "/data"; }

  kx::Result<kx::RunResult> Wrap(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = kx::Environ();
    env = kx::WithEnvVar(env, "KXT_TEST_DATA", Data());
    env = kx::WithEnvVar(env, "KXT_TEST_SELF_EXE", Dir() + "/dir with space/kxt");
    env = kx::WithEnvVar(env, "SSH_AUTH_SOCK", Dir() + "/agent.sock");
    for (const auto& e : extraEnv) {
      auto eq = e.find('=');
      env = kx::WithEnvVar(env, e.substr(0, eq), e.substr(eq + 1));
    }
    args.insert(args.begin(), {KX_SSHTO_DRIVER, "wrap"});
    auto [ctx, cancel] = kx::WithTimeout(kx::Context::Background(), std::chrono::seconds(120));
    // Without a controlling terminal ssh can never stop to ask a question.
    return kx::RunProcess(ctx, kx::ProcessOptions{.argv = args, .env = env, .dir = Dir(), .new_session = true});
  }
  std::vector<std::string> Recorded() const {
    return nlohmann::json::parse(ssh_testing_ReadFile(Data() + "/proxycommand_args")).get<std::vector<std::string>>();
  }
  static std::string ssh_testing_ReadFile(const std::string& p) { return kx::ssh::testing::ReadFile(p); }

  kx::ssh::testing::TempDir dir_;
  std::unique_ptr<kx::Process> agent_;
};

TEST_F(WrapperE2E, SshRunsThroughTheProxyCommand) {
  auto r = Wrap({"--via", "b1", "--via", "b2", "--param", "--team", "--param", "red team", "--param", "a%h",
                 "alice@web01", "echo ok"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_EQ(r->out, "ok\n") << r->err;
  // The bridge's key was accepted without a question.
  EXPECT_THAT(r->err, Not(HasSubstr("authenticity")));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"proxycommand", "--via", "b1", "--via", "b2", "--team", "red team",
                                                  "a%h", "--", "alice@web01"}));
  std::string cfg;
  for (const auto& e : fs::directory_iterator(Data() + "/ssh")) cfg = e.path().string();
  struct stat st{};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string g = Sh("ssh -G -F " + cfg + " web01");
  EXPECT_THAT(g, HasSubstr("userknownhostsfile " + Data() + "/proxycommand_known_hosts"));

  auto dm = Wrap({"--dm", "web01", "true"});
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->status.code, 0) << dm->err;
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"dm", "proxycommand", "--", "web01"}));
}

TEST_F(WrapperE2E, DestinationIsNeverReadAsAnOption) {
  auto r = Wrap({"-oProxyCommand=touch marker@web01", "uptime"}, {"KXT_ALLOW_INSECURE_USERNAMES="});
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(Dir() + "/marker@web01"));
  // ssh took the word as the destination (this ssh may refuse its user name).
  EXPECT_THAT(r->err, Not(HasSubstr("illegal option")));
  const std::string notice = "reducing enforcement of username contents as KXT_ALLOW_INSECURE_USERNAMES is set\n";
  auto first = r->err.find(notice);
  ASSERT_NE(first, std::string::npos) << r->err;
  EXPECT_EQ(r->err.find(notice, first + 1), std::string::npos);

  auto strict = Wrap({"-oProxyCommand=touch marker@web01", "uptime"});
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->status.code, 1);
  EXPECT_THAT(strict->err, HasSubstr("username contains insecure characters"));
}

// Figures for the closing note: the wrapper's own time until ssh starts (a
// stand-in ssh that exits at once), first run (the proxy's host key is made)
// against later runs. Run with --gtest_also_run_disabled_tests.
TEST_F(WrapperE2E, DISABLED_Benchmark) {
  constexpr int kRuns = 20;
  fs::create_directories(Dir() + "/dir with space/msys2-ssh/usr/bin");
  kx::ssh::testing::WriteFile(Dir() + "/dir with space/msys2-ssh/usr/bin/ssh.exe", "#!/bin/sh\nexit 0\n", 0755);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto once = [&] {
    auto start = std::chrono::steady_clock::now();
    auto r = Wrap({"alice@web01", "true"});
    EXPECT_TRUE(r && r->status.code == 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> first, later;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove_all(Data() + "/ssh");
    fs::remove(Data() + "/proxycommand_host_key");
    fs::remove(Data() + "/proxycommand_known_hosts");
    first.push_back(once());
    later.push_back(once());
  }
  std::printf("wrapper until ssh starts, median of %d: first run %.1f ms, later runs %.1f ms\n", kRuns, median(first),
              median(later));
}

}  // namespace
