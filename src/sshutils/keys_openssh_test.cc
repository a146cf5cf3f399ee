// Keys, agents and client settings against OpenSSH's sshd, ssh, ssh-add,
// ssh-agent and ssh -G.
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/stream.h"
#include "keyring/keyring.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/agent_testing.h"
#include "lib/ssh/sshd_fixture.h"
#include "sshutils/agentkeyring.h"
#include "sshutils/conf/config.h"
#include "sshutils/conf/parser.h"
#include "sshutils/identity.h"
#include "sshutils/settings.h"
#include "utils/sshkeygen/sshkeygen.h"

namespace kx::sshutils {
namespace {

using ssh::testing::ReadFile;
using ssh::testing::Sh;
using ssh::testing::Sshd;
using ssh::testing::TempDir;
using ssh::testing::WriteFile;

using ssh::testing::AgentSocket;

Result<void> Login(const Sshd& sshd, const conf::Host& block, const HostToClientConfigArgs& args = {},
                   const Context& ctx = Context::Background()) {
  KX_ASSIGN_OR_RETURN(ClientSettings s, HostToClientConfig(ctx, block, args));
  s.Config.host_key_callback = [](const ssh::PublicKey&) -> Result<void> { return {}; };
  KX_ASSIGN_OR_RETURN(StreamPtr st, DialTCP(ctx, "127.0.0.1", sshd.port()));
  KX_ASSIGN_OR_RETURN(auto conn, ssh::ClientHandshake(ctx, std::move(st), s.Config));
  return {};
}

conf::Host KeyBlock(std::vector<std::string> files) {
  conf::Host h;
  h.User = ssh::testing::CurrentUser();
  h.IdentityFile = std::move(files);
  h.PreferredAuthentications = std::vector<std::string>{"publickey"};
  return h;
}

TEST(KeysOpenSSH, EveryKeyKindLogsIn) {
  Sshd sshd;
  ASSERT_TRUE(sshd.ready());
  TempDir dir;
  for (std::string t : {"ed25519", "ecdsa", "rsa"}) {
    ASSERT_EQ(Sh("ssh-keygen -q -t " + t + " -N '' -f " + (dir / t)), 0);
    sshd.Authorize(ReadFile(dir / (t + ".pub")));
  }
  // Legacy encrypted PEM with its .pub; its passphrase comes from the keyring.
  auto pair = utils::sshkeygen::GenerateRSAKeyPairWithPassphrase(2048, "pw");
  WriteFile(dir / "legacy", pair->private_pem);
  WriteFile(dir / "legacy.pub", pair->public_line + "\n");
  sshd.Authorize(pair->public_line);
  // A user certificate from the CA sshd trusts; the key itself is not authorized.
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "certkey")), 0);
  ASSERT_EQ(Sh("ssh-keygen -q -s " + sshd.Path("user_ca") + " -I test -n " + ssh::testing::CurrentUser() + " " +
               (dir / "certkey.pub") + " 2>/dev/null"),
            0);

  auto creds = ::kx::keyring::InsecureNoopKeyring();
  for (std::string f : {"ed25519", "ecdsa", "rsa", "certkey"}) {
    auto r = Login(sshd, KeyBlock({dir / f}));
    EXPECT_TRUE(r) << f << ": " << (r ? "" : r.error().Message());
  }
  // The legacy key asks once; nothing is stored.
  int prompts = 0;
  HostToClientConfigArgs a;
  a.promptCallback = [&](const std::string&, const std::string&, const std::vector<Question>& q,
                         KBInteractiveCheckerFunc check) -> Result<void> {
    ++prompts;
    EXPECT_EQ(q.at(0).Prompt, "Enter passphrase for " + (dir / "legacy") + ":");
    KX_ASSIGN_OR_RETURN(bool ok, check({"pw"}));
    if (!ok) return Error("refused");
    return {};
  };
  auto r = Login(sshd, KeyBlock({dir / "legacy"}), a);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(prompts, 1);
  EXPECT_FALSE(Login(sshd, KeyBlock({dir / "certkey.pub-missing"})));
}

TEST(KeysOpenSSH, KeyringServedToOpenSSH) {
  Sshd sshd("PubkeyAcceptedAlgorithms rsa-sha2-512,rsa-sha2-256\n");
  ASSERT_TRUE(sshd.ready());
  TempDir dir;
  auto kr = NewSignersKeyring();
  std::string sock = dir / "agent.sock";
  AgentSocket server(*kr, sock);
  std::string env = "SSH_AUTH_SOCK=" + sock + " ";
  ASSERT_EQ(Sh("ssh-keygen -q -t rsa -b 2048 -N '' -C rsa-key -f " + (dir / "rsa")), 0);
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -C timed -f " + (dir / "timed")), 0);
  auto rsa = LoadIdentityFile(Context::Background(), dir / "rsa", nullptr, false);
  ASSERT_TRUE(rsa);
  ASSERT_TRUE(kr->AddSigner({*rsa, "rsa-key"}));
  std::string out;
  EXPECT_EQ(Sh(env + "ssh-add -l 2>&1", &out), 0);
  EXPECT_THAT(out, testing::HasSubstr("rsa-key (RSA)"));

  EXPECT_EQ(Sh(env + "ssh-add -t 1 " + (dir / "timed") + " 2>&1", &out), 0) << out;
  EXPECT_EQ(kr->List()->size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Sh(env + "ssh-add -l 2>&1", &out), 0);
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("timed")));
  EXPECT_NE(Sh(env + "ssh-add -c " + (dir / "timed") + " 2>&1", &out), 0);
  EXPECT_EQ(kr->List()->size(), 1u);

  sshd.Authorize(ReadFile(dir / "rsa.pub"));
  EXPECT_EQ(Sh("ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentityAgent=" +
                   sock + " -o IdentitiesOnly=no -F /dev/null -p " + std::to_string(sshd.port()) +
                   " 127.0.0.1 echo agent-ok 2>&1",
               &out),
            0)
      << out;
  EXPECT_THAT(out, testing::HasSubstr("agent-ok"));

  // With the system agent behind it, the union lists the keyring's keys first.
  std::string sys = dir / "sys.sock";
  ASSERT_EQ(Sh("ssh-agent -a " + sys + " > " + (dir / "agent.env")), 0);
  std::string pid_line;
  Sh("sed -n 's/^SSH_AGENT_PID=\\([0-9]*\\).*/\\1/p' " + (dir / "agent.env"), &pid_line);
  ASSERT_EQ(Sh("SSH_AUTH_SOCK=" + sys + " ssh-add " + (dir / "timed") + " 2>/dev/null"), 0);
  const char* old = getenv("SSH_AUTH_SOCK");
  std::string saved = old ? old : "";
  setenv("SSH_AUTH_SOCK", sys.c_str(), 1);
  {
    auto local = LocalHostAgent(Context::Background());
    ASSERT_TRUE(local);
    auto u = sshagent::NewUnionAgent({kr, local->agent});
    auto keys = u->List();
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].comment, "rsa-key");
    EXPECT_EQ((*keys)[1].comment, "timed");
    auto signers = u->Signers();
    ASSERT_TRUE(signers);
    EXPECT_TRUE((*signers)[1]->Sign("d", ""));
  }
  if (old) setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  else unsetenv("SSH_AUTH_SOCK");
  Sh("kill " + pid_line);
}

TEST(KeysOpenSSH, SettingsMatchSshG) {
  TempDir dir;
  WriteFile(dir / "config",
            "Host web\n  User deploy\n  IdentityFile " + (dir / "first") + "\n  IdentityFile " + (dir / "second") +
                "\n"
            "  Ciphers aes128-cbc,aes256-ctr,aes128-gcm@openssh.com\n  MACs hmac-sha2-512,hmac-sha2-256,hmac-sha1\n"
            "  KexAlgorithms curve25519-sha256@libssh.org,diffie-hellman-group14-sha1,ecdh-sha2-nistp256\n");
  std::string out;
  ASSERT_EQ(Sh("ssh -G -F " + (dir / "config") + " web", &out), 0);
  auto value = [&](const std::string& key) {
    std::vector<std::string> vals;
    size_t pos = 0;
    while ((pos = out.find(key + " ", pos)) != std::string::npos) {
      if (pos == 0 || out[pos - 1] == '\n') {
        size_t e = out.find('\n', pos);
        vals.push_back(out.substr(pos + key.size() + 1, e - pos - key.size() - 1));
      }
      pos += key.size();
    }
    return vals;
  };
  auto split = [](const std::string& s, const std::vector<std::string>& set) {
    std::vector<std::string> out;
    size_t st = 0;
    while (st <= s.size()) {
      size_t c = s.find(',', st);
      if (c == std::string::npos) c = s.size();
      std::string n = s.substr(st, c - st);
      if (std::find(set.begin(), set.end(), n) != set.end()) out.push_back(n);
      st = c + 1;
    }
    return out;
  };
  auto cfg = conf::ParseSSHConfig(dir / "config", false);
  ASSERT_TRUE(cfg);
  conf::Host h = *cfg->GetConfigForHost("web").hosts[0];
  auto s = HostToClientConfig(Context::Background(), h, {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Config.user, value("user").at(0));
  EXPECT_EQ(*h.IdentityFile, value("identityfile"));
  EXPECT_EQ(s->Config.algorithms.ciphers, split(value("ciphers").at(0), supportedCiphers()));
  // The library speaks every MAC of this list it names.
  EXPECT_EQ(s->Config.algorithms.macs, split(value("macs").at(0), supportedMACs()));
  // diffie-hellman-group14-sha1 is in the set but not spoken here.
  auto kex = split(value("kexalgorithms").at(0), supportedKEX());
  std::erase(kex, "diffie-hellman-group14-sha1");
  EXPECT_EQ(s->Config.algorithms.kex, kex);
}

TEST(KeysOpenSSH, CipherFilterAgainstSshd) {
  Sshd sshd("Ciphers aes256-ctr\n");
  ASSERT_TRUE(sshd.ready());
  TempDir dir;
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "k")), 0);
  sshd.Authorize(ReadFile(dir / "k.pub"));
  conf::Host h = KeyBlock({dir / "k"});
  h.Ciphers = std::vector<std::string>{"aes128-cbc", "aes256-ctr"};
  auto r = Login(sshd, h);
  EXPECT_TRUE(r) << r.error().Message();
  h.Ciphers = std::vector<std::string>{"AES256-CTR"};
  EXPECT_THAT(Login(sshd, h).error().Message(), testing::StartsWith("Ciphers: Must include one of: "));
}

}  // namespace
}  // namespace kx::sshutils
