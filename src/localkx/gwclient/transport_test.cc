// The internal SSH client over gateway transports, against a real sshd behind
// the stand-in gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "certcodec/certcodec.h"
#include "gateway.h"
#include "lib/ssh/session.h"
#include "lib/ssh/sshd_fixture.h"
#include "localkx/gwclient/gwclient.h"
#include "localkx/gwclient/testpki.h"
#include "localkx/sshclient/ondemand/trigger.h"
#include "sshutils/conf/parser.h"
#include "version/version.h"

namespace kx::localkx::gwclient {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using testpki::P;
using testpki::Pki;
using ssh::testing::ReadFile;
using ssh::testing::Sh;

class GatewayTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ready());
    key_ = dir_.path().string() + "/id";
    ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + key_), 0);
    sshd_.Authorize(ReadFile(key_ + ".pub"));
    // Unsetting SSH_AUTH_SOCK keeps any agent out, so only the generated key file is offered.
    unsetenv("SSH_AUTH_SOCK");
  }
  std::unique_ptr<standin::StandInGateway> Gateway(json extra) {
    json sc = {{"cert", P("gw.pem")}, {"key", P("gw.key")}, {"client_ca", P("ca.pem")}};
    // update overwrites keys of the same name, so extra settings can replace the defaults for
    // cert, key and client CA.
    sc.update(extra);
    auto g = standin::StartStandInGateway(sc.dump());
    EXPECT_TRUE(g) << g.error().Message();
    return std::move(*g);
  }
  std::string SshdAddress() const { return "127.0.0.1:" + std::to_string(sshd_.port()); }
  GatewayClientPtr Online(const standin::StandInGateway& g, Callbacks cb = {}) {
    // The client pins the gateway certificate, authenticates with the client pair, and uses mode
    // "ssh", so ConnectSSH sends the SSH init type.
    return *New(log::typed::L(), "127.0.0.1:" + std::to_string(g.Port()),
                {*certcodec::UnmarshalX509Certificate(ReadFile(P("gw.pem")))}, ReadFile(P("client.pem")),
                ReadFile(P("client.key")), "ssh", std::move(cb));
  }
  std::shared_ptr<sshutils::conf::Host> Block() {
    auto b = std::make_shared<sshutils::conf::Host>();
    b->User = ssh::testing::CurrentUser();
    b->IdentityFile = std::vector<std::string>{key_};
    b->UserKnownHostsFile = std::vector<std::string>{dir_.path().string() + "/known_hosts"};
    b->PopulateDefaults();
    return b;
  }
  // Builds a client over the transport, connects, runs "echo ok", closes the client on every path
  // and returns stdout.
  Result<std::string> EchoOk(std::shared_ptr<sshclient::Transport> t) {
    KX_ASSIGN_OR_RETURN(auto c, sshclient::NewGoClientWithTransport(Context::Background(), "local", Block(), t,
                                                                     false, nullptr, nullptr));
    auto conn = c->Connect(Context::Background());
    if (!conn) {
      (void)c->Close();
      return conn.error();
    }
    auto res = ssh::Exec(Context::Background(), (*conn)->Conn(), "echo ok");
    (void)c->Close();
    if (!res) return res.error();
    return res->out;
  }

  ssh::testing::Sshd sshd_;
  ssh::testing::TempDir dir_;
  std::string key_;
};

TEST_F(GatewayTransport, OnlineRunsACommandAndEnds) {
  // The gateway routes "hops" to the sshd and sends one banner.
  auto g = Gateway({{"ssh_targets", {{"hops", SshdAddress()}}}, {"banners", {"welcome\n"}}});
  std::vector<std::string> banners;
  Callbacks cb;
  cb.Banner = [&](const std::string& b) -> Result<void> {
    banners.push_back(b);
    return Ok();
  };
  auto t = NewGatewayTransport(Online(*g, cb), "hops", nullptr, nullptr);
  // Before Connect no error has been recorded yet.
  EXPECT_FALSE(t->Err());
  EXPECT_TRUE(t->HostVerified());
  auto out = EchoOk(t);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ok\n");
  EXPECT_EQ(banners, std::vector<std::string>{"welcome\n"});
  // Closing the client ends the connector, and watch raises Done; 30 seconds bounds the wait.
  ASSERT_TRUE(t->Done()->Wait(WithTimeout(Context::Background(), std::chrono::seconds(30)).first));
  // A clean end still records how the far side went away.
  EXPECT_TRUE(t->Err());
  // Close is called twice, and both calls must succeed.
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(t->Close());
}

TEST_F(GatewayTransport, VaultedAccessMethodAsksCapabilities) {
  // "capabilities": "unimplemented" makes the gateway lack vaulted-password support. An RDP
  // password credential counts as vaulted, so the check runs and fails with the sentinel under the
  // transport's prefix.
  auto g = Gateway({{"ssh_targets", {{"hops", SshdAddress()}}}, {"capabilities", "unimplemented"}});
  client::sdk::UserAccessMethod rdpPassword;
  rdpPassword.AccessCredential.value = "encrypted-rdp-password";
  auto t = NewGatewayTransport(Online(*g), "hops", nullptr, &rdpPassword);
  auto r = t->Connect(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoGatewayVaultedSSHPasswordSupport));
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("Gateway Transport: Error connecting to gateway: "));
  EXPECT_TRUE(t->Close());

  // An ssh-certificate credential is not vaulted, so this connection skips the capability query.
  // The count of 1 shows that only the first transport asked.
  client::sdk::UserAccessMethod cert;
  cert.AccessCredential.value = "ssh-certificate";
  auto t2 = NewGatewayTransport(Online(*g), "hops", nullptr, &cert);
  auto out = EchoOk(t2);
  ASSERT_TRUE(out) << out.error().Message();
  g->Stop();
  int caps = 0;
  for (const auto& l : g->Log()) caps += json::parse(l).value("method", "") == "/gateway.GatewayMetadataService/Capabilities";
  EXPECT_EQ(caps, 1);
}

TEST_F(GatewayTransport, OfflineAnswersTheHostKeyQuestion) {
  // Group g1 leads to the sshd under the name db1 with its real host key, so the gateway asks the
  // client about that key.
  auto g = Gateway({{"offline_groups",
                     {{"g1", {{"target", SshdAddress()}, {"hostname", "db1"},
                              {"host_key", sshd_.Path("host_ed25519.pub")}}}}}});
  int asked = 0;
  Callbacks cb;
  cb.DMHostKey = [&](const std::string& host, const std::string&, const ssh::PublicKey& key) -> Result<void> {
    ++asked;
    EXPECT_EQ(host, "db1");
    // rfind at position 0 checks that the .pub file starts with the key's authorized-key form,
    // whatever follows it on the line.
    EXPECT_EQ(ReadFile(sshd_.Path("host_ed25519.pub")).rfind(key.AuthorizedKey(), 0), 0u);
    return Ok();
  };
  utils::ugrpc::TLSConfig tls;
  tls.ClientCertificate = *utils::ugrpc::X509KeyPair(ReadFile(P("client.pem")), ReadFile(P("client.key")));
  auto client = NewWithTLSConfig(log::typed::L(), "127.0.0.1:" + std::to_string(g->Port()), tls, cb);
  client::sdk::ConnectionInfo hops;
  auto t = NewOfflineGatewayTransport(client, "g1", hops, nullptr);
  EXPECT_TRUE(t->HostVerified());
  auto out = EchoOk(t);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ok\n");
  // One connection asks the host-key question exactly once.
  EXPECT_EQ(asked, 1);
}

TEST_F(GatewayTransport, OfflineDefaultHostKeyCheckUsesKnownHosts) {
  // The default answer reads the known_hosts files of the user's settings for
  // the host name (HOME/.ssh/config) and asks only at a terminal; without one
  // an unknown key is refused.
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty >= 0) {
    close(tty);
    GTEST_SKIP() << "needs a process without a terminal";
  }
  std::string home = dir_.path().string() + "/home";
  ASSERT_EQ(Sh("mkdir -p " + home + "/.ssh"), 0);
  const char* oldHome = getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  // HOME points to an empty directory, so the real user's settings and known_hosts cannot affect
  // the result.
  setenv("HOME", home.c_str(), 1);
  auto g = Gateway({{"offline_groups",
                     {{"g1", {{"target", SshdAddress()}, {"hostname", "db1"},
                              {"host_key", sshd_.Path("host_ed25519.pub")}}}}}});
  utils::ugrpc::TLSConfig tls;
  tls.ClientCertificate = *utils::ugrpc::X509KeyPair(ReadFile(P("client.pem")), ReadFile(P("client.key")));
  auto run = [&] {
    auto client = NewWithTLSConfig(log::typed::L(), "127.0.0.1:" + std::to_string(g->Port()), tls, {});
    return EchoOk(NewOfflineGatewayTransport(client, "g1", {}, nullptr));
  };
  // No known_hosts entry yet, so the first run is refused.
  EXPECT_FALSE(run());  // unknown key, no terminal
  // The user's settings for the name give the file.
  ssh::testing::WriteFile(home + "/.ssh/config", "Host db1\n  UserKnownHostsFile " + home + "/kh\n");
  // The entry is keyed by db1, the name the gateway reports, not the sshd address.
  ssh::testing::WriteFile(home + "/kh", "db1 " + ReadFile(sshd_.Path("host_ed25519.pub")));
  auto out = run();
  EXPECT_TRUE(out) << out.error().Message();
  g->Stop();
  std::vector<bool> answers;
  for (const auto& l : g->Log()) {
    auto j = json::parse(l);
    if (j.contains("hostKey") && !j["hostKey"].is_null()) answers.push_back(j["hostKey"]["accepted"]);
  }
  // The gateway log holds both answers in order: the refused first run, then the accepted second.
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  if (oldHome) setenv("HOME", saved.c_str(), 1);
}

TEST_F(GatewayTransport, OnDemandUserCreationThroughABastion) {
  ssh::testing::Sshd bastion;
  ASSERT_TRUE(bastion.ready());
  bastion.Authorize(ReadFile(key_ + ".pub"));
  auto g = Gateway({{"broker", true}});
  std::string d = dir_.path().string();
  std::string common = "  HostName 127.0.0.1\n  User " + ssh::testing::CurrentUser() + "\n  IdentityFile " + key_ +
                       "\n  UserKnownHostsFile " + d + "/kh\n";
  ssh::testing::WriteFile(d + "/kh", "[127.0.0.1]:" + std::to_string(bastion.port()) + " " +
                                         ReadFile(bastion.Path("host_ed25519.pub")) + "[127.0.0.1]:" +
                                         std::to_string(sshd_.port()) + " " + ReadFile(sshd_.Path("host_ed25519.pub")));
  ssh::testing::WriteFile(d + "/config", "Host bastion\n  Port " + std::to_string(bastion.port()) + "\n" + common +
                                             "Host target\n  Port " + std::to_string(sshd_.port()) + "\n" + common +
                                             "  ProxyCommand {\"host\":\"bastion\",\"port_forward_method\":\"native\"}\n");
  sshclient::ondemand::InstallTriggerUserCreation();
  auto dial = [&](const std::string& pin) -> Result<std::string> {
    KX_ASSIGN_OR_RETURN(auto cfg, sshutils::conf::ParseSSHConfig(d + "/config", false));
    auto opts = std::make_shared<sshclient::ondemand::Options>();
    opts->HostCerts = {ReadFile(P(pin))};
    opts->BrokerAddress = "127.0.0.1";
    opts->BrokerPort = g->Port();
    opts->Credentials.Details.certificate = ReadFile(P("client.pem"));
    opts->Credentials.Details.private_key = ReadFile(P("client.key"));
    for (auto& h : cfg.hosts) {
      // Only the block whose first Host pattern is "target" gets the options, so the bastion hop
      // does not trigger user creation.
      if (h->Host_ && !h->Host_->empty() && (*h->Host_)[0] == "target") h->SetCustomOpts(sshclient::kOnDemandOptionsNS, opts);
    }
    KX_ASSIGN_OR_RETURN(auto cb, sshclient::DefaultCallbacks());
    // New host keys are accepted without prompting, so the dial never blocks on a question.
    cb.AllowAddHostKeyCallback = [](auto&&...) -> Result<bool> { return true; };
    KX_ASSIGN_OR_RETURN(auto c, sshclient::DialWithCallbacks(Context::Background(), cb, "target", cfg, false));
    auto conn = c->Connect(Context::Background());
    if (!conn) {
      (void)c->Close();
      return conn.error();
    }
    auto res = ssh::Exec(Context::Background(), (*conn)->Conn(), "echo ok");
    (void)c->Close();
    if (!res) return res.error();
    return res->out;
  };
  // Counts CreateSession calls in the gateway log and stores the user agent of the last one.
  auto sessions = [&](std::string* ua) {
    int n = 0;
    for (const auto& l : g->Log()) {
      auto j = json::parse(l);
      if (j.value("method", "") == "/tunnel.RDPTunnel/CreateSession") {
        ++n;
        *ua = j["user_agent"];
      }
    }
    return n;
  };
  // Counts "Connection from" lines in the target sshd log, one per incoming connection.
  auto dials = [&] {
    std::string log = sshd_.Log();
    int n = 0;
    for (size_t at = log.find("Connection from"); at != std::string::npos; at = log.find("Connection from", at + 1)) ++n;
    return n;
  };
  std::string ua;
  int before = dials();
  // A pin mismatch must fail before CreateSession and before the target is dialled; the next three
  // checks confirm both.
  auto refused = dial("other.pem");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Failed to RPC CreateSession"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("Host certificate mismatch: No match found"));
  EXPECT_EQ(sessions(&ua), 0);
  EXPECT_EQ(dials(), before);  // the target was never dialled

  auto out = dial("gw.pem");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ok\n");
  EXPECT_EQ(sessions(&ua), 1);
  // The on-demand client's user agent starts with its name and this build's version.
  EXPECT_THAT(ua, ::testing::StartsWith("kxt-on-demand-rpc/" + version::Version()));
}

// User plus system CPU in seconds: 1 s user and 250000 µs system give 1.25.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Not part of the suite: tools/gwbench/run.sh runs it.
TEST_F(GatewayTransport, DISABLED_Throughput) {
  const char* mibEnv = getenv("KX_GWBENCH_MIB");
  // Defaults to 200 MiB.
  int mib = mibEnv ? atoi(mibEnv) : 200;
  std::string cmd = "head -c " + std::to_string(mib) + "M /dev/zero";
  auto g = Gateway({{"ssh_targets", {{"hops", SshdAddress()}}}});
  auto t = NewGatewayTransport(Online(*g), "hops", nullptr, nullptr);
  auto c = *sshclient::NewGoClientWithTransport(Context::Background(), "local", Block(), t, false, nullptr, nullptr);
  auto conn = c->Connect(Context::Background());
  ASSERT_TRUE(conn) << conn.error().Message();
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  auto res = ssh::Exec(Context::Background(), (*conn)->Conn(), cmd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  ASSERT_TRUE(res);
  // Shifting by 20 multiplies by one MiB: 200 becomes 209715200 bytes.
  ASSERT_EQ(res->out.size(), size_t(mib) << 20);
  (void)c->Close();
  g->Stop();
  printf("gateway transport: %d MiB in %.2f s = %.1f MB/s, client+gateway CPU %.2f s\n", mib, secs,
         mib * 1.048576 / secs, cpu);

  // ssh runs under the shell started by Sh, so its CPU appears under RUSAGE_CHILDREN once the
  // shell has been waited for.
  double ccpu0 = CpuSeconds(RUSAGE_CHILDREN);
  t0 = std::chrono::steady_clock::now();
  std::string out;
  // Baseline: OpenSSH straight to the same sshd, with host-key checks off and known_hosts
  // discarded. wc -c counts the bytes received.
  ASSERT_EQ(Sh("ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i " + key_ +
                   " -p " + std::to_string(sshd_.port()) + " " + ssh::testing::CurrentUser() + "@127.0.0.1 '" + cmd +
                   "' 2>/dev/null | wc -c",
               &out),
            0);
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double ccpu = CpuSeconds(RUSAGE_CHILDREN) - ccpu0;
  EXPECT_EQ(std::stoll(out), (long long)mib << 20);
  printf("OpenSSH ssh straight: %d MiB in %.2f s = %.1f MB/s, ssh CPU %.2f s\n", mib, secs, mib * 1.048576 / secs,
         ccpu);
}

}  // namespace
}  // namespace kx::localkx::gwclient
