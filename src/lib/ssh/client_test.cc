// Our client against Debian's OpenSSH sshd.
#include <gtest/gtest.h>

#include <thread>

#include "base/stream.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/cert.h"
#include "lib/ssh/session.h"
#include "lib/ssh/sshd_fixture.h"

namespace kx::ssh {
namespace {

using testing::ReadFile;
using testing::Sh;

// A single sshd serves the whole suite. It is started once in SetUpTestSuite, and each test makes
// its own connections to it.
class SshdClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The option text lists the accepted public key algorithms, including one certificate type,
    // and sets a small rekey limit on the server side.
    sshd_ = new testing::Sshd(
        "PubkeyAcceptedAlgorithms ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
        "rsa-sha2-512,ecdsa-sha2-nistp256-cert-v01@openssh.com\n"
        // sshd re-keys too, so both sides start key exchanges mid-stream.
        "RekeyLimit 1M\n");
    // One user key that every connection may use.
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + sshd_->Path("user"));
    // Authorizing the shared user key lets KeyConfig log in from any test.
    sshd_->Authorize(ReadFile(sshd_->Path("user.pub")));
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  // Each test stops early with the daemon log if the server failed to come up.
  void SetUp() override { ASSERT_TRUE(sshd_->ready()) << sshd_->Log(); }

  static std::shared_ptr<Signer> LoadKey(const std::string& path) {
    // A parse failure is reported with EXPECT, because this helper returns a value and cannot use
    // ASSERT.
    auto k = ParsePrivateKey(ReadFile(path));
    EXPECT_TRUE(k) << k.error().Message();
    return std::make_shared<PrivateKey>(k->key);
  }

  ClientConfig Config(std::vector<AuthMethodPtr> auth) {
    ClientConfig c;
    c.user = testing::CurrentUser();
    c.auth = std::move(auth);
    // Accepts every host key but records it, so parameterized tests can inspect what the server
    // offered.
    c.host_key_callback = [this](const PublicKey& k) {
      seen_host_key_ = k;
      return Ok();
    };
    return c;
  }
  ClientConfig KeyConfig() { return Config({PublicKeysAuth({LoadKey(sshd_->Path("user"))})}); }

  Result<std::shared_ptr<Conn>> Connect(ClientConfig cfg) {
    // One 30-second context bounds both the TCP dial and the whole handshake.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    KX_ASSIGN_OR_RETURN(StreamPtr s, DialTCP(ctx, "127.0.0.1", sshd_->port()));
    return ClientHandshake(ctx, std::move(s), std::move(cfg));
  }

  static void ExpectCommandWorks(Conn& c) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    // Stdout, stderr and a nonzero exit status are checked separately, so a mix-up between the
    // streams or a lost status shows up.
    auto r = Exec(ctx, c, "echo out; echo err >&2; exit 7");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_status, 7u);
  }

  static testing::Sshd* sshd_;
  PublicKey seen_host_key_;
};
testing::Sshd* SshdClient::sshd_ = nullptr;

TEST_F(SshdClient, PublicKeyOfEachType) {
  // Each key type gets a freshly generated key, authorized before its own login.
  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    std::string path = sshd_->Path("k_" + type);
    Sh("ssh-keygen -q -t " + type + " -N '' -f " + path);
    sshd_->Authorize(ReadFile(path + ".pub"));
    auto c = Connect(Config({PublicKeysAuth({LoadKey(path)})}));
    ASSERT_TRUE(c) << c.error().Message() << sshd_->Log();
    ExpectCommandWorks(**c);
    (*c)->Close();
  }
  // The server only accepts rsa-sha2-512 for RSA keys, so the RSA login above used it.
  EXPECT_NE(sshd_->Log().find("Accepted publickey for " + testing::CurrentUser()), std::string::npos);
}

TEST_F(SshdClient, UserCertificate) {
  std::string path = sshd_->Path("certuser");
  Sh("ssh-keygen -q -t ecdsa -N '' -f " + path);
  // Signs the new key with the fixture's user CA, using key id "cert-login" and the current user
  // as principal. The log check below looks for that id.
  ASSERT_EQ(Sh("ssh-keygen -q -s " + sshd_->Path("user_ca") + " -I cert-login -n " + testing::CurrentUser() + " " +
               path + ".pub 2>/dev/null"),
            0);
  auto key = ParsePrivateKey(ReadFile(path));
  auto cert = ParseAuthorizedKey(ReadFile(path + "-cert.pub"));
  ASSERT_TRUE(key && cert);
  // First login: the private key carries the certificate itself.
  auto signer = key->key.WithCertificate(cert->key);
  ASSERT_TRUE(signer) << signer.error().Message();
  auto c = Connect(Config({PublicKeysAuth({std::make_shared<PrivateKey>(*signer)})}));
  ASSERT_TRUE(c) << c.error().Message() << sshd_->Log();
  ExpectCommandWorks(**c);
  EXPECT_NE(sshd_->Log().find("ID cert-login"), std::string::npos);

  // The same certificate over a signer that only signs (as an agent key would).
  auto wrapped = NewCertSigner(cert->key, std::make_shared<PrivateKey>(key->key));
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  auto c2 = Connect(Config({PublicKeysAuth({*wrapped})}));
  ASSERT_TRUE(c2) << c2.error().Message();
  // The shared user key is not the certified key, so wrapping the certificate over it must fail.
  EXPECT_FALSE(NewCertSigner(cert->key, LoadKey(sshd_->Path("user"))));
}

TEST_F(SshdClient, PasswordAndKeyboardInteractive) {
  // A fixed password and keyboard-interactive answers both log in, and a wrong password is retried
  // a bounded number of times.
  if (!sshd_->passwords()) GTEST_SKIP() << "password logins need root for the private shadow file";
  auto good = Connect(Config({PasswordAuth([]() -> Result<std::string> { return std::string(testing::Sshd::kPassword); })}));
  ASSERT_TRUE(good) << good.error().Message() << sshd_->Log();
  ExpectCommandWorks(**good);

  int rounds = 0;
  auto kbd = Connect(Config({KeyboardInteractiveAuth(
      [&](const std::string&, const std::string&, const std::vector<Question>& qs) -> Result<std::vector<std::string>> {
        ++rounds;
        std::vector<std::string> a;
        for (auto& q : qs) {
          EXPECT_FALSE(q.echo);
          // Every prompt in every round is answered with the same password.
          a.push_back(testing::Sshd::kPassword);
        }
        return a;
      })}));
  ASSERT_TRUE(kbd) << kbd.error().Message() << sshd_->Log();
  EXPECT_GE(rounds, 1);
  ExpectCommandWorks(**kbd);

  int tries = 0;
  auto bad = Connect(Config({RetryableAuth(PasswordAuth([&]() -> Result<std::string> {
                                             ++tries;
                                             return std::string("wrong");
                                           }),
                                           2)}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrAuthFailed)) << bad.error().Message();
  EXPECT_EQ(tries, 2);
}

TEST_F(SshdClient, DirectTcpip) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // Echo server: accepts one connection and copies input back until end of stream or an error. The
  // jthread joins when the test returns.
  std::jthread echo([&] {
    auto s = (*l)->Accept(Context::Background());
    if (!s) return;
    char buf[1024];
    while (true) {
      auto n = (*s)->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
      if (!n || *n == 0) break;
      if (!(*s)->Write(std::string_view(buf, *n))) break;
    }
    (void)(*s)->Close();
  });
  auto c = Connect(KeyConfig());
  ASSERT_TRUE(c) << c.error().Message();
  auto ch = (*c)->OpenChannel(Context::Background(), "direct-tcpip",
                              MarshalTcpip({"127.0.0.1", (*l)->Port(), "127.0.0.1", 4444}));
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_TRUE((*ch)->Write(std::string_view("ping through the tunnel")));
  // Half-closing sends end of stream, so the echo loop finishes and ReadAll can return.
  ASSERT_TRUE((*ch)->CloseWrite());
  auto all = ReadAll(**ch);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, "ping through the tunnel");
  (void)(*ch)->Close();

  // A port nobody listens on is refused with the server's reason.
  auto refused = (*c)->OpenChannel(Context::Background(), "direct-tcpip", MarshalTcpip({"127.0.0.1", 1, "127.0.0.1", 1}));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().Is(kErrOpenRefused));
  ASSERT_NE(refused.error().As<OpenChannelError>(), nullptr);
  EXPECT_EQ(refused.error().As<OpenChannelError>()->reason, kOpenConnectFailed);
}

struct AlgoCase {
  std::string kind;  // kex, cipher, mac, hostkey
  std::string name;
};

// Every supported algorithm becomes its own test case, pinning only that one choice.
class SshdAlgorithms : public SshdClient, public ::testing::WithParamInterface<AlgoCase> {};

TEST_P(SshdAlgorithms, Negotiates) {
  const AlgoCase& a = GetParam();
  ClientConfig cfg = KeyConfig();
  if (a.kind == "kex") cfg.algorithms.kex = {a.name};
  if (a.kind == "cipher") cfg.algorithms.ciphers = {a.name};
  if (a.kind == "mac") {
    // The cipher is pinned to aes128-ctr, a cipher that needs a separate MAC, so the MAC choice is
    // actually negotiated.
    cfg.algorithms.ciphers = {"aes128-ctr"};
    cfg.algorithms.macs = {a.name};
  }
  if (a.kind == "hostkey") cfg.algorithms.host_keys = {a.name};
  auto c = Connect(cfg);
  ASSERT_TRUE(c) << c.error().Message() << sshd_->Log();
  Negotiated n = (*c)->transport().Algorithms();
  if (a.kind == "kex") {
    EXPECT_EQ(n.kex, a.name);
  } else if (a.kind == "cipher") {
    EXPECT_EQ(n.cipher_out, a.name);
    EXPECT_EQ(n.cipher_in, a.name);
  } else if (a.kind == "mac") {
    EXPECT_EQ(n.mac_out, a.name);
    EXPECT_EQ(n.mac_in, a.name);
  }
  if (a.kind == "hostkey") {
    EXPECT_EQ(n.host_key, a.name);
    // The key the callback saw must have the type this host key algorithm implies.
    EXPECT_EQ(seen_host_key_.Type(), KeyTypeForAlgorithm(a.name));
    if (const Certificate* cert = seen_host_key_.Cert()) {
      // A host certificate must pass the full check for the loopback address and be signed by the
      // fixture's host CA.
      EXPECT_TRUE(cert->Check(CertType::kHost, "127.0.0.1", std::chrono::system_clock::now()));
      EXPECT_EQ(cert->signature_key, ParseAuthorizedKey(sshd_->HostCaLine())->key);
    }
  }
  ExpectCommandWorks(**c);
}

std::vector<AlgoCase> AllAlgorithms() {
  std::vector<AlgoCase> v;
  for (auto& k : SupportedKex()) v.push_back({"kex", k});
  for (auto& k : SupportedCiphers()) v.push_back({"cipher", k});
  for (auto& k : SupportedMacs()) v.push_back({"mac", k});
  // Host key algorithms containing these names are left out of the cases.
  for (auto& k : SupportedHostKeyAlgos())
    if (k.find("nistp384") == std::string::npos && k.find("nistp521") == std::string::npos &&
        k.find("ecdsa-sha2-nistp256-cert") == std::string::npos && k != "ssh-rsa-cert-v01@openssh.com")
      v.push_back({"hostkey", k});
  return v;
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// For example, kind "mac" with name "hmac-sha2-256" becomes "mac_hmac_sha2_256".
std::string AlgoName(const ::testing::TestParamInfo<AlgoCase>& i) {
  std::string n = i.param.kind + "_" + i.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(All, SshdAlgorithms, ::testing::ValuesIn(AllAlgorithms()), AlgoName);

TEST_F(SshdClient, HostkeysAndAgentForwarding) {
  auto c = Connect(KeyConfig());
  ASSERT_TRUE(c) << c.error().Message();
  // sshd announces its host keys once authentication is done.
  auto [wait, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // The first global request after login is expected to be the host key announcement, which should
  // hold three keys.
  auto announce = (*c)->GlobalRequests().Pop(wait);
  ASSERT_TRUE(announce);
  EXPECT_EQ((*announce)->type, kHostkeys);
  auto hostkeys = ParseHostkeys((*announce)->payload);
  ASSERT_TRUE(hostkeys);
  EXPECT_EQ(hostkeys->size(), 3u);
  EXPECT_NE(std::find(hostkeys->begin(), hostkeys->end(), ParseAuthorizedKey(sshd_->HostKeyLine("ed25519"))->key),
            hostkeys->end());
  (*c)->GlobalRequests().Close();
  // A keepalive is answered (sshd refuses requests it does not know).
  auto alive = (*c)->SendRequest(wait, kKeepalive, true);
  ASSERT_TRUE(alive) << alive.error().Message();
  // `first` is the request's success flag. A reply of false still shows the connection is alive.
  EXPECT_FALSE(alive->first);

  // The remote ssh-add reaches our keyring through agent channels that sshd opens back.
  Keyring ring;
  auto key = PrivateKey::Generate(KeyKind::kEd25519);
  ASSERT_TRUE(key && ring.Add({*key, "forwarded key"}));
  // The thread holds its own Conn pointer and runs until the incoming-channel queue ends. It
  // accepts only agent channels and serves each on a thread that joins when the loop exits.
  std::jthread agents([conn = *c, &ring] {
    std::vector<std::jthread> served;
    while (auto nc = conn->IncomingChannels().Pop()) {
      if ((*nc)->ChannelType() != kAuthAgent) continue;
      auto ch = (*nc)->Accept();
      if (ch)
        served.emplace_back([ch = *ch, &ring] {
          (void)ServeAgent(Context::Background(), ring, *ch);
          (void)ch->Close();
        });
    }
  });
  auto ch = (*c)->OpenChannel(Context::Background(), "session");
  ASSERT_TRUE(ch);
  // The agent request must come before exec so the remote ssh-add can find the forwarded agent.
  ASSERT_TRUE(*(*ch)->SendRequest(kAuthAgentReq, true));
  ASSERT_TRUE(*(*ch)->SendRequest("exec", true, MarshalString("ssh-add -l")));
  ASSERT_TRUE((*ch)->CloseWrite());
  auto out = ReadAll(**ch);
  ASSERT_TRUE(out);
  // ssh-add -l prints the fingerprint, the comment and the key type, so the output proves the
  // forwarded key was listed.
  EXPECT_NE(out->find(key->Public().FingerprintSHA256() + " forwarded key (ED25519)"), std::string::npos) << *out;
  (void)(*ch)->Close();
  (*c)->Close();
}

TEST_F(SshdClient, RekeysByVolume) {
  ClientConfig cfg = KeyConfig();
  // A 256 KiB limit on about 4 MiB sent each way calls for roughly 16 rekeys per direction, well
  // above the more-than-4 the test requires.
  cfg.rekey_bytes = 256 * 1024;
  auto c = Connect(cfg);
  ASSERT_TRUE(c) << c.error().Message();
  std::string input;
  // Numbered lines make any reordering or loss visible in the echoed output.
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += std::to_string(i) + " bytes of test data\n";
  auto r = Exec(Context::Background(), **c, "cat", input);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_GT((*c)->transport().KexCount(), 4);
}

TEST_F(SshdClient, RefusedHostKeyAndCancelledHandshake) {
  ClientConfig cfg = KeyConfig();
  cfg.host_key_callback = [](const PublicKey&) -> Result<void> { return Error("not the key we know"); };
  auto c = Connect(cfg);
  ASSERT_FALSE(c);
  // The host key error keeps the callback's own message text.
  EXPECT_TRUE(c.error().Is(kErrHostKey)) << c.error().Message();
  EXPECT_NE(c.error().Message().find("not the key we know"), std::string::npos);

  // A peer that never speaks: the context ends the handshake.
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The listener never accepts or speaks, so only this 300 ms deadline can end the handshake.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto s = DialTCP(ctx, "127.0.0.1", (*l)->Port());
  ASSERT_TRUE(s);
  auto start = std::chrono::steady_clock::now();
  auto h = ClientHandshake(ctx, std::move(*s), KeyConfig());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(kErrDeadlineExceeded)) << h.error().Message();
  // The elapsed-time bound shows the handshake stopped because of the context deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kx::ssh
