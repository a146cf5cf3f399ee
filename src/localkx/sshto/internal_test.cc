// The internal client to the last hop against real sshd processes and the
// stand-in gateway: direct, behind a bastion, through a gateway alone and
// through a gateway behind a bastion.
#include "localkx/sshto/internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "gateway.h"
#include "lib/ssh/session.h"
#include "lib/ssh/sshd_fixture.h"
#include "localkx/sshto/sshto.h"
#include "sshutils/settings.h"

namespace kx::localkx::sshto {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ssh::testing::ReadFile;
using ssh::testing::Sh;
namespace sdk = client::sdk;

// Runs the last-hop helpers against two real sshd servers and the test gateway. SetUp creates a
// PKI and a user key certified by the bastion's user CA and authorised on the target. It also
// gives a fresh HOME with an ssh-agent holding that key, plus a redirected data dir; TearDown
// kills the agent and restores the environment. The helpers build connection information, and
// EchoOk dials it in non-proxy mode and runs echo ok. The banner test needs no servers and sits in
// its own namespace block.
class LastHop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target_.ready());
    ASSERT_TRUE(bastion_.ready());
    dir_ = tmp_.path().string();
    pki_ = dir_ + "/pki";
    // The KX_MKPKI command fills pki_ with the gw, ca and client certificates and keys read later.
    ASSERT_EQ(std::system((std::string(KX_MKPKI) + " " + pki_).c_str()), 0);
    // The user's key, certified by the bastion's user CA, and known to the target.
    ASSERT_EQ(Sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + dir_ + "/id"), 0);
    // -n sets the certificate principal to the current user, the name the credentials below log in
    // as.
    ASSERT_EQ(Sh("ssh-keygen -q -s " + bastion_.Path("user_ca") + " -I test -n " + ssh::testing::CurrentUser() +
                 " " + dir_ + "/id.pub"),
              0);
    target_.Authorize(ReadFile(dir_ + "/id.pub"));
    // A lone gateway hop has no generated entry: the user's agent holds the key.
    home_ = dir_ + "/home";
    ASSERT_EQ(Sh("mkdir -p " + home_ + "/.ssh"), 0);
    if (const char* h = getenv("HOME")) savedHome_ = h;
    setenv("HOME", home_.c_str(), 1);
    std::string sock = dir_ + "/agent.sock";
    // The agent's shell output is filtered down to its PID so TearDown can kill it.
    ASSERT_EQ(Sh("ssh-agent -a " + sock + " -s | sed -n 's/^SSH_AGENT_PID=\\([0-9]*\\);.*/\\1/p'", &agentPid_), 0);
    ASSERT_EQ(Sh("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + dir_ + "/id 2>/dev/null"), 0);
    setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
    savedDirs_ = appdir::Current;
    // Host keys written by NewWithOptions land under this temporary data dir.
    appdir::Current.Data = dir_ + "/data";
    std::filesystem::create_directories(appdir::Current.Data);
  }
  void TearDown() override {
    if (!agentPid_.empty()) Sh("kill " + agentPid_);
    unsetenv("SSH_AUTH_SOCK");
    appdir::Current = savedDirs_;
    if (!savedHome_.empty()) setenv("HOME", savedHome_.c_str(), 1);
  }

  std::unique_ptr<standin::StandInGateway> Gateway(json extra = json::object()) {
    json sc = {{"cert", pki_ + "/gw.pem"},
               {"key", pki_ + "/gw.key"},
               {"client_ca", pki_ + "/ca.pem"},
               {"ssh_targets", {{"enc-hops", "127.0.0.1:" + std::to_string(target_.port())}}},
               {"banners", {"gateway banner\n"}}};
    // Keys in extra replace the defaults above.
    sc.update(extra);
    auto g = standin::StartStandInGateway(sc.dump());
    EXPECT_TRUE(g) << g.error().Message();
    return std::move(*g);
  }

  sdk::ConnectionHop SSHHop(const ssh::testing::Sshd& d, const std::string& credKey) {
    sdk::SSHConnectionHop h;
    h.Address = "127.0.0.1";
    h.SSHPort = d.port();
    h.CredentialKey = credKey;
    return {"ssh", h};
  }
  sdk::ConnectionHop GatewayHop(const standin::StandInGateway& g) {
    sdk::GatewayConnectionHop h;
    h.GatewayAddress = "127.0.0.1:" + std::to_string(g.Port());
    h.CredentialKey = "gw-cred";
    // The only host certificate is the gateway's own certificate.
    h.HostCertificates = {ReadFile(pki_ + "/gw.pem")};
    h.EncryptedHops = "enc-hops";
    h.Mode = "ssh";
    return {"gateway", h};
  }
  void AddCreds(sdk::ConnectionInfo& info, const ssh::testing::Sshd& sshHopServer) {
    sdk::ConnectionCredential c;
    c.Type.value = "ssh";
    c.SSHUserName = ssh::testing::CurrentUser();
    c.NotValidAfter = SystemClock().Now() + std::chrono::hours(1);
    c.NotValidBefore = SystemClock().Now() - std::chrono::hours(1);
    std::string hk = ReadFile(sshHopServer.Path("host_ed25519.pub"));
    // The known_hosts line uses the [host]:port form and drops the key's trailing comment.
    c.SSHKnownHosts = {"[127.0.0.1]:" + std::to_string(sshHopServer.port()) + " " + hk.substr(0, hk.find_last_of(' '))};
    sdk::SSHCertificateCredentialDetails d;
    d.username = ssh::testing::CurrentUser();
    d.private_key = ReadFile(dir_ + "/id");
    d.public_key = ReadFile(dir_ + "/id.pub");
    d.certificate = ReadFile(dir_ + "/id-cert.pub");
    c.Details = d;
    // Every info gets both credentials, whatever its hops, so one helper serves all cases.
    ASSERT_TRUE(info.SetSSHConnectionCred("ssh-cred", c));
    sdk::BrokerCredential b;
    b.Type.value = "broker";
    b.Details.certificate = ReadFile(pki_ + "/client.pem");
    b.Details.private_key = ReadFile(pki_ + "/client.key");
    ASSERT_TRUE(info.SetBrokerConnectionCred("gw-cred", b));
  }

  Result<std::string> EchoOk(const sdk::ConnectionInfo& info) {
    // Not proxy mode: the user's agent is used.
    KX_ASSIGN_OR_RETURN(auto orch, NewWithOptions(kxt::config::Config{}, Options{false, false, {}, {}}));
    KX_ASSIGN_OR_RETURN(auto client, orch->GetInternalGoClientWithResolved(Context::Background(), info));
    // The client is closed on every exit path after it is built.
    auto conn = client->Connect(Context::Background());
    if (!conn) {
      (void)client->Close();
      return conn.error();
    }
    auto res = ssh::Exec(Context::Background(), (*conn)->Conn(), "echo ok");
    (void)client->Close();
    if (!res) return res.error();
    // Only stdout is returned, so a successful run gives "ok\n".
    return res->out;
  }

  ssh::testing::Sshd target_;
  ssh::testing::Sshd bastion_;
  ssh::testing::TempDir tmp_;
  std::string dir_, pki_, home_, savedHome_, agentPid_;
  appdir::Appdir savedDirs_;
};

// The same gateway serves a lone-hop run and a run behind the bastion. Counting Stream calls
// afterwards shows that both went through it.
TEST_F(LastHop, GatewayAloneAndBehindABastion) {
  auto g = Gateway();
  {
    sdk::ConnectionInfo info;
    info.Hops = {GatewayHop(*g)};
    // The lone gateway run doesn't use the ssh credential, so passing the bastion here is
    // harmless.
    AddCreds(info, bastion_);
    auto out = EchoOk(info);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "ok\n");
  }
  {
    sdk::ConnectionInfo info;
    info.Hops = {SSHHop(bastion_, "ssh-cred"), GatewayHop(*g)};
    AddCreds(info, bastion_);
    auto out = EchoOk(info);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "ok\n");
  }
  // The gateway is stopped before its log is read.
  g->Stop();
  int streams = 0;
  for (const auto& l : g->Log()) streams += json::parse(l).value("method", "") == "/gateway.SSH/Stream";
  // Exactly one stream per run.
  EXPECT_EQ(streams, 2);
}

// Checks the destination kinds without dialling: a lone ssh hop, a lone gateway hop and an rdp
// hop.
TEST_F(LastHop, Destinations) {
  auto g = Gateway();
  // Proxy mode, so no user SSH config has to be found.
  auto orch = *NewWithOptions(kxt::config::Config{}, Options{true, false, {}, {}});
  orch->useInternalClientForPortForwarding = true;

  sdk::ConnectionInfo direct;
  direct.Hops = {SSHHop(bastion_, "ssh-cred")};
  AddCreds(direct, bastion_);
  auto alias = orch->PrepareConfig(Context::Background(), direct);
  ASSERT_TRUE(alias) << alias.error().Message();
  auto d = orch->GetDestination(Context::Background(), *alias, direct);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Type, kDestinationSSHName);
  EXPECT_EQ(d->SshName, "KESTRIX-SYNTHESIZED-HOP-0");
  EXPECT_FALSE(d->AuthProvider);

  sdk::ConnectionInfo lone;
  lone.Hops = {GatewayHop(*g)};
  AddCreds(lone, bastion_);
  // An empty alias works for a lone gateway, whose branch never reads it.
  auto gd = orch->GetDestination(Context::Background(), "", lone);
  ASSERT_TRUE(gd) << gd.error().Message();
  EXPECT_EQ(gd->Type, kDestinationTransport);
  EXPECT_EQ(gd->SshName, "127.0.0.1:" + std::to_string(g->Port()));
  (void)gd->Transport->Close();

  sdk::ConnectionInfo rdp;
  sdk::RDPConnectionHop rh;
  rh.Address = "10.0.0.1";
  rdp.Hops = {{"rdp", rh}};
  // The rdp hop fails on its type alone, before any credential is read.
  auto rd = orch->GetDestination(Context::Background(), "", rdp);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().Is(ErrUnexpectedDestinationType));
}

TEST_F(LastHop, PasswordCredentials) {
  sdk::ConnectionInfo info;
  info.Hops = {SSHHop(bastion_, "pw")};
  sdk::ConnectionCredential c;
  c.Type.value = "ssh-password";
  sdk::PasswordCredentialDetails d;
  d.username = "alice";
  d.encrypted_password = "jwe";
  c.Details = d;
  ASSERT_TRUE(info.SetSSHConnectionCred("pw", c));
  // With a single ssh-password hop the provider carries the credential's username.
  auto p = maybeSetupAuthProvider(info);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->Username(), "alice");
  // The inserted hop has an empty credential key, but only the last hop's credential is looked up;
  // the failure comes from the hop count.
  info.Hops.insert(info.Hops.begin(), SSHHop(bastion_, ""));
  auto behind = maybeSetupAuthProvider(info);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().Message(), "SSH to servers requiring bastions is not supported in this client version.");
}

}  // namespace
}  // namespace kx::localkx::sshto

namespace kx::localkx::sshto {
namespace {

TEST(BannerCallback, SilentForQuietFatalAndError) {
  // Each level is tried with one host entry; lowercase "quiet" is expected to print, because the
  // match is case sensitive.
  for (const char* level : {"QUIET", "FATAL", "ERROR", "INFO", "quiet"}) {
    SCOPED_TRACE(level);
    KXTSSHClient c;
    auto h = std::make_shared<sshutils::conf::Host>();
    h->LogLevel = std::string(level);
    c.cfg.hosts.push_back(h);
    ::testing::internal::CaptureStderr();
    CreateBannerCallback(c)("hello banner\n");
    std::string shown = ::testing::internal::GetCapturedStderr();
    bool silent = std::string(level) == "QUIET" || std::string(level) == "FATAL" || std::string(level) == "ERROR";
    EXPECT_EQ(shown, silent ? "" : "hello banner\n");
  }
  // A client with no host entries prints banners. ESC is shown as the text \x1b and the \r is
  // dropped.
  KXTSSHClient c;
  ::testing::internal::CaptureStderr();
  CreateBannerCallback(c)("clear\x1b[2J\r\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "clear\\x1b[2J\n");
}

}  // namespace
}  // namespace kx::localkx::sshto
