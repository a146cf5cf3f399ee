/*
 * Checks the agent code against the OpenSSH tools: a Keyring served on a Unix socket must satisfy
 * ssh-add and an ssh login, and AgentClient must drive a spawned ssh-agent through every request
 * type. Keyring is also tested alone with a fake clock for lifetimes and locking. ServeAgent is
 * fed raw bytes over pipes to show that malformed framing ends the connection, while an unknown
 * request only gets FAILURE.
 */
#include "lib/ssh/agent.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/process.h"
#include "lib/ssh/agent_testing.h"
#include "lib/ssh/sshd_fixture.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {
namespace {

using testing::ReadFile;
using testing::Sh;
using testing::TempDir;

using testing::AgentSocket;

// Environment prefix for a shell command, so that ssh-add talks to the agent at sock.
std::string Env(const std::string& sock) { return "SSH_AUTH_SOCK=" + sock + " "; }

TEST(AgentServer, ServesSshAddAndSsh) {
  // The server accepts only rsa-sha2-512 for RSA, so the RSA login succeeds only if the agent
  // honours the SHA-512 flag.
  testing::Sshd sshd("PubkeyAcceptedAlgorithms rsa-sha2-512,ssh-ed25519\n");
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  TempDir dir;
  Keyring ring;
  std::string sock = dir / "agent.sock";
  AgentSocket server(ring, sock);
  ASSERT_TRUE(server.ok());
  for (std::string t : {"ed25519", "rsa", "ecdsa"}) Sh("ssh-keygen -q -t " + t + " -N '' -C key-" + t + " -f " + (dir / t));

  // One ssh-add call adds all three keys; exit status 0 means every add got SUCCESS.
  ASSERT_EQ(Sh(Env(sock) + "ssh-add -q " + (dir / "ed25519") + " " + (dir / "rsa") + " " + (dir / "ecdsa") + " 2>&1"), 0);
  std::string listed;
  ASSERT_EQ(Sh(Env(sock) + "ssh-add -l", &listed), 0);
  for (std::string t : {"ed25519", "rsa", "ecdsa"}) {
    std::string fp;
    Sh("ssh-keygen -l -f " + (dir / t) + ".pub", &fp);
    // Each key's fingerprint, as printed by ssh-keygen, must appear in the agent's listing.
    EXPECT_NE(listed.find(fp), std::string::npos) << fp << " not in\n" << listed;
  }

  // Confirmation cannot be honoured, so such keys are refused.
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "confirm"));
  // ssh-add -c asks for confirmation, which Keyring refuses, so the command must fail.
  EXPECT_NE(Sh(Env(sock) + "ssh-add -q -c " + (dir / "confirm") + " 2>/dev/null"), 0);

  // ssh signs through our agent; the server only takes rsa-sha2-512 for RSA.
  sshd.Authorize(ReadFile(dir / "rsa.pub"));
  std::string out;
  ASSERT_EQ(Sh("ssh -F /dev/null -o BatchMode=yes -o IdentityAgent=" + sock +
                   " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p " +
                   std::to_string(sshd.port()) + " " + testing::CurrentUser() + "@127.0.0.1 echo agent-ok",
               &out),
            0)
      << sshd.Log();
  EXPECT_EQ(out, "agent-ok\n");

  // Deleting the ecdsa key through ssh-add leaves the ed25519 and rsa keys, which is checked
  // directly on the ring.
  ASSERT_EQ(Sh(Env(sock) + "ssh-add -q -d " + (dir / "ecdsa") + ".pub 2>&1"), 0);
  auto keys = ring.List();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  ASSERT_EQ(Sh(Env(sock) + "ssh-add -q -D 2>&1"), 0);
  EXPECT_TRUE(ring.List()->empty());
}

TEST(AgentClient, AgainstOpenSshAgent) {
  TempDir dir;
  std::string sock = dir / "ssh-agent.sock";
  ProcessOptions o;
  o.argv = {"ssh-agent", "-D", "-a", sock};
  o.out = o.err = Stdio::kNull;
  auto agent_proc = Process::Start(Context::Background(), o);
  ASSERT_TRUE(agent_proc);
  StreamPtr s;
  // 2000 tries 10 ms apart give ssh-agent about 20 s to create its socket.
  for (int i = 0; i < 2000 && !s; ++i) {  // 20 s for the agent to start
    if (auto d = DialUnix(Context::Background(), sock)) s = std::move(*d);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(s);
  AgentClient client(std::move(s));

  std::vector<PrivateKey> keys;
  for (KeyKind k : {KeyKind::kEd25519, KeyKind::kRsa, KeyKind::kEcdsaP384}) {
    auto key = PrivateKey::Generate(k, k == KeyKind::kRsa ? 2048 : 0);
    ASSERT_TRUE(key);
    keys.push_back(*key);
    AddedKey a{*key, "comment " + std::to_string(keys.size())};
    // Only the ECDSA key carries a lifetime, so exactly one of the three adds is sent as a
    // constrained add.
    if (k == KeyKind::kEcdsaP384) a.lifetime_secs = 3600;
    ASSERT_TRUE(client.Add(a)) << keys.size();
  }
  auto listed = client.List();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Expects the keys back in insertion order, each with its own comment.
    EXPECT_EQ((*listed)[i].key, keys[i].Public());
    EXPECT_EQ((*listed)[i].comment, "comment " + std::to_string(i + 1));
  }
  std::string fps;
  Sh(Env(sock) + "ssh-add -l", &fps);
  EXPECT_NE(fps.find(keys[1].Public().FingerprintSHA256()), std::string::npos) << fps;

  // Each case gives a key index and flags, plus the algorithm name the signature blob must begin
  // with; flags 0 on RSA yields ssh-rsa.
  struct SignCase {
    size_t key;
    uint32_t flags;
    std::string algo;
  } cases[] = {{0, 0, "ssh-ed25519"},
               {1, 0, "ssh-rsa"},
               {1, kAgentRsaSha2_256, "rsa-sha2-256"},
               {1, kAgentRsaSha2_512, "rsa-sha2-512"},
               {2, 0, "ecdsa-sha2-nistp384"}};
  for (auto& c : cases) {
    auto sig = client.Sign(keys[c.key].Public(), "sign me", c.flags);
    ASSERT_TRUE(sig) << c.algo << ": " << sig.error().Message();
    Reader r(*sig);
    EXPECT_EQ(*r.String(), c.algo);
    EXPECT_TRUE(keys[c.key].Public().Verify("sign me", *sig)) << c.algo;
  }
  // Signers route the algorithm choice through the flags.
  auto signers = client.Signers();
  ASSERT_TRUE(signers);
  // Signer 1 is the RSA key; asking it for rsa-sha2-512 must reach the agent as kAgentRsaSha2_512.
  auto sig = (*signers)[1]->Sign("x", "rsa-sha2-512");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*Reader(*sig).String(), "rsa-sha2-512");

  ASSERT_TRUE(client.Lock("pw"));
  EXPECT_TRUE(client.List()->empty());
  auto bad = client.Unlock("wrong");
  ASSERT_FALSE(bad);
  // A refused unlock comes back as a FAILURE reply, which the client reports as kErrAgentFailure.
  EXPECT_TRUE(bad.error().Is(kErrAgentFailure));
  ASSERT_TRUE(client.Unlock("pw"));
  ASSERT_TRUE(client.Remove(keys[0].Public()));
  EXPECT_EQ(client.List()->size(), 2u);
  // Removing the same key a second time is refused.
  EXPECT_TRUE(client.Remove(keys[0].Public()).error().Is(kErrAgentFailure));
  ASSERT_TRUE(client.RemoveAll());
  EXPECT_TRUE(client.List()->empty());
}

TEST(Keyring, LifetimeConfirmAndLock) {
  FakeClock clock;
  Keyring ring(clock);
  auto k1 = PrivateKey::Generate(KeyKind::kEd25519);
  auto k2 = PrivateKey::Generate(KeyKind::kEcdsaP256);
  ASSERT_TRUE(k1 && k2);
  // Aggregate order is key, comment, lifetime, so this key lives 10 s by the fake clock.
  ASSERT_TRUE(ring.Add({*k1, "short", 10}));
  ASSERT_TRUE(ring.Add({*k2, "forever"}));
  // Confirmation is refused outright, even for a key the ring already holds.
  EXPECT_FALSE(ring.Add({*k2, "confirm", 0, true}));
  clock.Advance(std::chrono::seconds(9));
  // At 9 s both keys remain; at exactly 10 s the short-lived one is gone and can no longer sign.
  EXPECT_EQ(ring.List()->size(), 2u);
  clock.Advance(std::chrono::seconds(1));
  auto left = ring.List();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].comment, "forever");
  EXPECT_FALSE(ring.Sign(k1->Public(), "d", 0));

  ASSERT_TRUE(ring.Lock("secret"));
  EXPECT_TRUE(ring.List()->empty());
  EXPECT_FALSE(ring.Sign(k2->Public(), "d", 0));
  // A wrong letter case and a bare prefix both fail with the same message.
  EXPECT_EQ(ring.Unlock("secreT").error().Message(), "agent: incorrect passphrase");
  EXPECT_EQ(ring.Unlock("secre").error().Message(), "agent: incorrect passphrase");
  ASSERT_TRUE(ring.Unlock("secret"));
  // Unlocking a keyring that is not locked is an error of its own.
  EXPECT_EQ(ring.Unlock("secret").error().Message(), "agent: not locked");
}

// A pipe pair standing in for a socket.
struct Pipe {
  std::unique_ptr<FdStream> ours, theirs;
  // Two cross-connected pipes: ours reads a and writes b, theirs reads b and writes a, so each
  // side reads what the other writes.
  Pipe() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) abort();
    ours = std::make_unique<FdStream>(a[0], b[1]);
    theirs = std::make_unique<FdStream>(b[0], a[1]);
  }
};

TEST(AgentServer, MalformedMessagesEndTheConnection) {
  Keyring ring;
  // Cases are a length above 256 KiB, a zero length, a sign request whose length field claims a
  // 100-byte blob that never follows, and a complete sign request with one extra byte that fails
  // End.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"huge length", std::string("\xff\xff\xff\xff", 4)},
      {"zero length", std::string("\0\0\0\0", 4)},
      {"truncated sign request", Writer().String(Writer().U8(13).U32(100).Take()).Take()},
      {"trailing bytes", Writer().String(Writer().U8(13).String("k").String("d").U32(0).U8(1).Take()).Take()},
  };
  for (auto& c : cases) {
    Pipe p;
    ASSERT_TRUE(static_cast<Stream&>(*p.theirs).Write(c.bytes));
    // Closing the write side lets ServeAgent see end of stream after the bytes instead of
    // blocking.
    ASSERT_TRUE(p.theirs->CloseWrite());
    Result<void> s = ServeAgent(Context::Background(), ring, *p.ours);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(kErrMalformed)) << c.name << ": " << s.error().Message();
  }
  // Unknown requests get a failure answer and the connection goes on.
  Pipe p;
  ASSERT_TRUE(static_cast<Stream&>(*p.theirs).Write(Writer().String(Writer().U8(200).Take()).Take()));
  ASSERT_TRUE(p.theirs->CloseWrite());
  // After the FAILURE reply the input ends cleanly, so ServeAgent returns Ok.
  EXPECT_TRUE(ServeAgent(Context::Background(), ring, *p.ours));
  ASSERT_TRUE(p.ours->CloseWrite());
  auto reply = ReadAll(*p.theirs);
  ASSERT_TRUE(reply);
  // The reply frame is length 1 followed by the FAILURE type 5.
  EXPECT_EQ(*reply, std::string("\0\0\0\x01\x05", 5));
}

}  // namespace
}  // namespace kx::ssh
