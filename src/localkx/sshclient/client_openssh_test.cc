// The internal SSH client against Debian's sshd on loopback ports: keys,
// agents, passwords, known_hosts, chains of hops and agent forwarding.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "lib/ssh/session.h"
#include "lib/ssh/sshd_fixture.h"
#include "localkx/sshclient/client.h"
#include "localkx/sshclient/console.h"
#include "localkx/sshclient/forwarder.h"
#include "sshutils/conf/parser.h"
#include "utils/copier.h"

namespace kx::localkx::sshclient {
namespace {

using ssh::testing::CurrentUser;
using ssh::testing::ReadFile;
using ssh::testing::Sh;
using ssh::testing::Sshd;
using ssh::testing::TempDir;
using ssh::testing::WriteFile;

// Log lines written while it lives.
class LogCapture {
 public:
  // Routes every line the standard logger writes into text_ under mu_, because lines can come from
  // threads other than the test's. The old level is saved first and the level raised to debug, so
  // lines down to debug level are kept too.
  LogCapture() {
    log::StandardLogger().SetOutput([this](std::string_view l) {
      std::lock_guard g(mu_);
      text_ += l;
    });
    old_ = log::StandardLogger().GetLevel();
    log::StandardLogger().SetLevel(log::Level::kDebug);
  }
  // Output goes back to stderr rather than to whatever output was set before the capture; the
  // level goes back to the saved one.
  ~LogCapture() {
    log::StandardLogger().SetOutput(log::StderrOutput());
    log::StandardLogger().SetLevel(old_);
  }
  // Returns a copy taken under the lock, so the test can read while other threads keep logging.
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  log::Level old_;
};

// Callbacks that accept new host keys and answer passwords from a list.
Callbacks Accepting(std::vector<std::string> passwords = {}) {
  // Starting from NullCallbacks means every prompt not replaced below is refused with
  // ErrNoMorePrompts.
  Callbacks c = NullCallbacks();
  c.AllowAddHostKeyCallback = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                 sshutils::HostkeyPromptStatus s, const std::optional<sshutils::KnownHost>&,
                                 const std::optional<sshutils::KnownHost>&) -> Result<bool> {
    // Only a new host or a known key whose IP is being added is accepted; any other status, such
    // as a changed key, fails the test and refuses the key.
    if (s == sshutils::HOSTKEY_NEW || s == sshutils::HOSTKEY_VALID_ADD_IP) return true;
    ADD_FAILURE() << "host key status " << s;
    return false;
  };
  // The list sits behind a shared_ptr so every copy of the callback drains the same queue. With
  // {"wrong", kPassword}, the first call checks "wrong" (false), then kPassword (true), and
  // returns Ok with the list empty.
  auto left = std::make_shared<std::vector<std::string>>(std::move(passwords));
  c.PasswordCallback = [left](const std::string&, const std::string&,
                              sshutils::PasswordCheckerFunc chk) -> Result<void> {
    // Each password is removed before it is checked, so none is tried twice; a checker error
    // returns at once, and an empty list ends with ErrNoMorePrompts.
    while (!left->empty()) {
      std::string p = left->front();
      left->erase(left->begin());
      KX_ASSIGN_OR_RETURN(bool ok, chk(p));
      if (ok) return Ok();
    }
    return sshutils::ErrNoMorePrompts;
  };
  return c;
}

class SshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A passphrase-free ed25519 key "id"/"id.pub" is made for each test. SSH_AUTH_SOCK is unset so
    // an agent of the machine running the tests is never offered.
    ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -C test -f " + dir_ / "id"), 0);
    unsetenv("SSH_AUTH_SOCK");
  }
  // A block for an sshd: its own known_hosts file, our key unless told otherwise.
  std::string Block(const std::string& name, const Sshd& d, const std::string& extra = "", bool key = true) {
    // Each block gets its own known_hosts file kh_<name>. IdentityFile is added only when `key` is
    // true, and `extra` is appended verbatim, so it must be indented and end in a newline.
    return "Host " + name + "\n  HostName 127.0.0.1\n  Port " + std::to_string(d.port()) + "\n  User " +
           CurrentUser() + "\n  UserKnownHostsFile " + dir_ / ("kh_" + name) + "\n" +
           (key ? "  IdentityFile " + dir_ / "id" + "\n" : "") + extra;
  }
  sshutils::conf::Config Config(const std::string& text) {
    WriteFile(dir_ / "config", text);
    // On a parse error the test is marked failed and an empty Config is returned, so later steps
    // fail instead of crashing.
    auto c = sshutils::conf::ParseSSHConfig(dir_ / "config", false);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : sshutils::conf::Config{};
  }
  std::string Pub() { return ReadFile(dir_ / "id.pub"); }
  // Only stdout is returned. The SSH connection is left open; the caller closes the client.
  Result<std::string> Run(std::shared_ptr<GoClient> c, const std::string& cmd) {
    KX_ASSIGN_OR_RETURN(auto conn, c->Connect(Context::Background()));
    KX_ASSIGN_OR_RETURN(auto res, ssh::Exec(Context::Background(), conn->Conn(), cmd));
    return res.out;
  }
  TempDir dir_;
};

TEST_F(SshClientTest, IdentityFileKey) {
  Sshd d;
  ASSERT_TRUE(d.ready());
  d.Authorize(Pub());
  auto cfg = Config(Block("t", d));
  auto c = DialWithCallbacks(Context::Background(), Accepting(), "t", cfg, false);
  ASSERT_TRUE(c) << c.error().Message();
  // GetTarget gives the block's HostName, not the alias "t".
  EXPECT_EQ((*c)->GetTarget(), "127.0.0.1");
  EXPECT_EQ((*c)->GetUser(), CurrentUser());
  auto out = Run(*c, "echo ok");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ok\n");
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());  // a second Close does nothing
  // Close raises the Done signal.
  EXPECT_TRUE((*c)->Done()->Raised());
}

TEST_F(SshClientTest, SystemAgentAndProxyMode) {
  Sshd d;
  ASSERT_TRUE(d.ready());
  d.Authorize(Pub());
  std::string sock = dir_ / "agent.sock", pid;
  // The agent listens on a socket in the temp dir; sed pulls its PID out of the printed shell
  // lines so killAgent can stop it on scope exit, including when an ASSERT returns early.
  ASSERT_EQ(Sh("ssh-agent -a " + sock + " -s | sed -n 's/^SSH_AGENT_PID=\\([0-9]*\\);.*/\\1/p'", &pid), 0);
  struct killAgent {
    std::string pid;
    ~killAgent() { Sh("kill " + pid); }
  } k{pid};
  ASSERT_EQ(Sh("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + dir_ / "id" + " 2>/dev/null"), 0);
  // With the key file moved away, the IdentityFile path is gone and login can succeed only through
  // the agent.
  Sh("mv " + dir_ / "id" + " " + dir_ / "id.away");  // only the agent holds the key now
  // Set before dialling so the client finds this agent.
  setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  auto cfg = Config(Block("t", d));
  auto c = DialWithCallbacks(Context::Background(), Accepting(), "t", cfg, false);
  ASSERT_TRUE(c);
  auto out = Run(*c, "echo ok");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ok\n");
  (void)(*c)->Close();
  // In proxy mode the system agent is not opened, so no key is offered.
  auto p = DialWithCallbacks(Context::Background(), Accepting(), "t", cfg, true);
  ASSERT_TRUE(p);
  // In proxy mode the look-up still succeeds but holds no agent, so Run below fails: no key is
  // left to offer.
  auto signers = (*p)->GetSSHAgentSigners(Context::Background());
  ASSERT_TRUE(signers);
  EXPECT_EQ(signers->agent, nullptr);
  EXPECT_FALSE(Run(*p, "echo ok"));
  (void)(*p)->Close();
  unsetenv("SSH_AUTH_SOCK");
}

TEST_F(SshClientTest, PasswordWrongThenRight) {
  Sshd d;
  ASSERT_TRUE(d.ready());
  // Skipped when this sshd cannot check passwords.
  if (!d.passwords()) GTEST_SKIP() << "password logins need root and a mount namespace";
  // Password only and no IdentityFile, so login depends on the password callback alone.
  auto cfg = Config(Block("t", d, "  PreferredAuthentications password\n", false));
  auto c = DialWithCallbacks(Context::Background(), Accepting({"wrong", Sshd::kPassword}), "t", cfg, false);
  ASSERT_TRUE(c);
  auto out = Run(*c, "echo ok");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ok\n");
  (void)(*c)->Close();
  std::string log = d.Log();
  // Both lines in sshd's log show the queue was tried in order: the wrong one first, then the
  // right one.
  EXPECT_NE(log.find("Failed password"), std::string::npos) << log;
  EXPECT_NE(log.find("Accepted password"), std::string::npos) << log;
}

TEST_F(SshClientTest, KnownHostsRecordedForOpenSSH) {
  // The same checks run for a plain and for a hashed known_hosts file.
  for (bool hashed : {false, true}) {
    Sshd d;
    ASSERT_TRUE(d.ready());
    d.Authorize(Pub());
    // Each sshd on 127.0.0.1 needs a known_hosts file of its own: the
    // port-less host name is recorded too.
    std::string name = hashed ? "hashed" : "plain";
    auto cfg = Config(Block(name, d, hashed ? "  HashKnownHosts yes\n" : ""));
    auto c = DialWithCallbacks(Context::Background(), Accepting(), name, cfg, false);
    ASSERT_TRUE(c);
    ASSERT_TRUE(Run(*c, "echo ok"));
    (void)(*c)->Close();
    std::string kh = dir_ / ("kh_" + name);
    std::string text = ReadFile(kh);
    if (hashed) {
      std::istringstream lines(text);
      // rfind at position 0 is a prefix test: every hashed line must start with "|1|".
      for (std::string l; std::getline(lines, l);) EXPECT_EQ(l.rfind("|1|", 0), 0u) << l;
    }
    std::string port = std::to_string(d.port());
    // ssh-keygen -F exits 0 only if it finds the "[host]:port" entry.
    EXPECT_EQ(Sh("ssh-keygen -F '[127.0.0.1]:" + port + "' -f " + kh + " >/dev/null"), 0) << text;
    std::string out;
    // OpenSSH's own client with StrictHostKeyChecking=yes accepts the file, so the recorded lines
    // are in a form it reads.
    EXPECT_EQ(Sh("ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + kh + " -i " +
                     dir_ / "id" + " -p " + port + " " + CurrentUser() + "@127.0.0.1 echo ok 2>&1",
                 &out),
              0)
        << out;
    // Known now: nothing is asked or written.
    auto again = DialWithCallbacks(Context::Background(), NullCallbacks(), name, cfg, false);
    ASSERT_TRUE(again);
    auto r = Run(*again, "true");
    ASSERT_TRUE(r) << hashed << " " << r.error().Message() << "\n" << text;
    (void)(*again)->Close();
    EXPECT_EQ(ReadFile(kh), text);
  }
}

TEST_F(SshClientTest, ChangedHostKeyIsRefused) {
  Sshd d;
  ASSERT_TRUE(d.ready());
  d.Authorize(Pub());
  // Another key of the same type recorded for this host.
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ / "other"), 0);
  std::string other = ReadFile(dir_ / "other.pub");
  std::string kh = dir_ / "kh_t";
  WriteFile(kh, "# first\n[127.0.0.1]:" + std::to_string(d.port()) + " " + other.substr(0, other.rfind(' ')) + "\n",
            0644);
  std::string before = ReadFile(kh);
  // Forcing ssh-ed25519 makes the server show a key of the recorded type, so the status is a
  // changed key rather than a new key type.
  auto cfg = Config(Block("t", d, "  HostKeyAlgorithms ssh-ed25519\n"));
  // An interactive console whose reads and YesNo fail and whose warnings are collected, so any
  // question would surface as an error.
  class recording final : public consoleInteraction {
   public:
    bool IsInteractive() override { return true; }
    Result<std::string> ReadEcho() override { return Error("no input"); }
    Result<std::string> ReadNoEcho() override { return Error("no input"); }
    void Warn(const std::string& t) override { shown += t; }
    Result<bool> YesNo() override { return Error("asked"); }
    std::string shown;
  };
  auto con = std::make_shared<recording>();
  auto entry = std::make_shared<ConsoleAuthenticationEntry>(con);
  Callbacks cb = NullCallbacks();
  // Only the host-key decision goes through the console entry; everything else stays refused.
  cb.AllowAddHostKeyCallback = [entry](auto&&... a) { return entry->AllowAddHostkeyCallback(a...); };
  auto c = DialWithCallbacks(Context::Background(), cb, "t", cfg, false);
  ASSERT_TRUE(c);
  auto r = (*c)->Connect(Context::Background());
  ASSERT_FALSE(r);
  // The refusal is ErrHostkeyRejected, a warning names the offending line, and known_hosts is left
  // untouched.
  EXPECT_TRUE(r.error().Is(ErrHostkeyRejected));
  EXPECT_NE(r.error().Message().find("Hostkey rejected"), std::string::npos) << r.error().Message();
  EXPECT_NE(con->shown.find("@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @"), std::string::npos);
  EXPECT_NE(con->shown.find("Offending ssh-ed25519 key in " + kh + ":2\n"), std::string::npos) << con->shown;
  EXPECT_EQ(ReadFile(kh), before);
}

TEST_F(SshClientTest, ChainsOfHops) {
  Sshd a, b, c;
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  for (Sshd* d : {&a, &b, &c}) d->Authorize(Pub());
  // b is reached through a by native port forward, c through b by netcat; viasocat reaches a's
  // port through a local socat command (%p is the port); bad names its method in upper case.
  std::string text = Block("a", a) +
                     Block("b", b, "  ProxyCommand {\"host\":\"a\",\"port_forward_method\":\"native\"}\n") +
                     Block("c", c, "  ProxyCommand {\"host\":\"b\",\"port_forward_method\":\"netcat\"}\n") +
                     Block("viasocat", a, "  ProxyCommand socat - TCP:127.0.0.1:%p\n") +
                     Block("bad", b, "  ProxyCommand {\"host\":\"a\",\"port_forward_method\":\"NATIVE\"}\n");
  // Earlier hops are dialled with the console callbacks (none here), so each
  // hop's own known_hosts already knows it.
  for (auto [name, d] : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c}}) {
    std::string line = d->HostKeyLine("ed25519");
    WriteFile(dir_ / (std::string("kh_") + name),
              "[127.0.0.1]:" + std::to_string(d->port()) + " " + line.substr(0, line.rfind(' ')) + "\n");
  }
  // viasocat connects to a's sshd on the same port, so a's known_hosts entry serves it.
  WriteFile(dir_ / "kh_viasocat", ReadFile(dir_ / "kh_a"));
  auto cfg = Config(text);
  // "c" opens the chain a, b, c; "b" opens a and b alone.
  for (const char* hop : {"c", "b"}) {
    auto c2 = DialWithCallbacks(Context::Background(), NullCallbacks(), hop, cfg, false);
    ASSERT_TRUE(c2) << hop << ": " << c2.error().Message();
    auto out = Run(*c2, "echo ok");
    ASSERT_TRUE(out) << hop << ": " << out.error().Message();
    EXPECT_EQ(*out, "ok\n");
    (void)(*c2)->Close();
  }
  // Closing the last client ends every hop's connection.
  for (Sshd* d : {&a, &b, &c}) {
    bool closed = false;
    // Polls up to 600 × 50 ms = 30 s per sshd. A daemon counts as closed once it has logged at
    // least one accepted login and at least as many end lines as logins.
    for (int i = 0; i < 600 && !closed; ++i) {
      std::string l = d->Log();
      size_t opened = 0, ended = 0;
      for (size_t p = 0; (p = l.find("Accepted publickey", p)) != std::string::npos; ++p) ++opened;
      for (size_t p = 0; (p = l.find("Disconnected from user", p)) != std::string::npos; ++p) ++ended;
      for (size_t p = 0; (p = l.find("Connection closed by", p)) != std::string::npos; ++p) ++ended;
      closed = opened > 0 && ended >= opened;
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed) << d->Log();
  }
  auto viaSocat = DialWithCallbacks(Context::Background(), Accepting(), "viasocat", cfg, false);
  ASSERT_TRUE(viaSocat);
  auto out = Run(*viaSocat, "echo ok");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "ok\n");
  (void)(*viaSocat)->Close();

  // The bad method fails already in Dial, with this exact message.
  auto bad = DialWithCallbacks(Context::Background(), Accepting(), "bad", cfg, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid port forward method: NATIVE");
}

TEST_F(SshClientTest, NetcatExitEndsTheStream) {
  Sshd a;
  ASSERT_TRUE(a.ready());
  a.Authorize(Pub());
  auto cfg = Config(Block("a", a));
  auto hop = DialWithCallbacks(Context::Background(), Accepting(), "a", cfg, false);
  ASSERT_TRUE(hop);
  auto client = (*hop)->Connect(Context::Background());
  ASSERT_TRUE(client);
  LogCapture logs;
  // Nothing listens on the port, so nc exits with status 1.
  auto fwd = ForwardPort(*client, "127.0.0.1", ssh::testing::FreePort(), "netcat");
  ASSERT_TRUE(fwd);
  ASSERT_TRUE((*fwd)->Connect(Context::Background()));
  // Setting a deadline is expected to fail on this stream.
  EXPECT_FALSE((*fwd)->SetDeadline(SteadyTime{}));
  bool closedPipe = false;
  uint8_t buf[16];
  // Polls up to 1500 × 20 ms = 30 s until Read reports kErrClosedPipe.
  for (int i = 0; i < 1500 && !closedPipe; ++i) {
    auto r = (*fwd)->Read(buf);
    closedPipe = !r && r.error().Is(utils::kErrClosedPipe);
    if (!closedPipe) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closedPipe);
  // Once the read side is closed, a Write fails with the same error.
  auto w = (*fwd)->Write(std::string_view("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(utils::kErrClosedPipe));
  EXPECT_NE(logs.Text().find("netcat error"), std::string::npos) << logs.Text();
}

TEST_F(SshClientTest, ForwardAgentServesTheKeyring) {
  Sshd d;
  ASSERT_TRUE(d.ready());
  d.Authorize(Pub());
  // "ring" is not authorized on the sshd; it reaches the server only through the forwarded
  // in-process agent.
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -C ringkey -f " + dir_ / "ring"), 0);
  auto cfg = Config(Block("t", d, "  ForwardAgent yes\n"));
  auto block = GetConfigForHost(Context::Background(), "t", cfg);
  ASSERT_TRUE(block);
  auto c = DialWithCallbacks(Context::Background(), Accepting(), "t", cfg, false);
  ASSERT_TRUE(c);
  auto opts = std::make_shared<KestrixOptions>();
  opts->AgentEnable = true;
  opts->AgentKeys = {dir_ / "ring"};
  (*c)->cfg().SetCustomOpts(kKestrixOptionsNS, opts);
  EXPECT_TRUE((*c)->IsForwardAgentEnabled());
  // ssh-add -l on the server lists the keys through the forwarded agent.
  auto out = Run(*c, "ssh-add -l");
  ASSERT_TRUE(out) << out.error().Message();
  std::string fp;
  Sh("ssh-keygen -l -f " + dir_ / "ring.pub", &fp);
  // "SHA256:" plus the 43 unpadded base64 characters of a SHA-256 digest is 50 characters, the
  // whole fingerprint.
  EXPECT_NE(out->find(fp.substr(fp.find("SHA256:"), 50)), std::string::npos) << *out << " / " << fp;
  (void)(*c)->Close();
}

TEST(InternalProxyCommand, Parse) {
  // The unknown field "x" is ignored.
  auto ok = ParseInternalProxyCommand(R"({"host":"bastion","port_forward_method":"netcat","x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Host, "bastion");
  EXPECT_EQ(ok->PortForwardMethod, "netcat");
  // Each input is refused: an unterminated object, an array, a non-string host, and trailing text
  // after the object.
  for (const char* bad : {"{", "[]", R"({"host":1})", "{}x"}) EXPECT_FALSE(ParseInternalProxyCommand(bad)) << bad;
  // The round trip keeps a quote in the host, so marshalling escapes it.
  auto back = ParseInternalProxyCommand(MarshalInternalProxyCommand({"h\"x", "native"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Host, "h\"x");
}

}  // namespace
}  // namespace kx::localkx::sshclient
