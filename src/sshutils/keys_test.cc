#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "keyparse/keyparse.h"
#include "keyring/keyring.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "lib/ssh/cert.h"
#include "lib/ssh/test_util.h"
#include "sshagent/agent.h"
#include "sshutils/agentkeyring.h"
#include "sshutils/conf/config.h"
#include "sshutils/identity.h"
#include "sshutils/settings.h"
#include "utils/sshkeygen/sshkeygen.h"

namespace kx::sshutils {
namespace {

using ssh::testing::ReadFile;
using ssh::testing::Sh;
using ssh::testing::TempDir;
using ssh::testing::WriteFile;

// Credential keyring in memory.
class MemKeyring final : public ::kx::keyring::Keyring {
 public:
  std::string Description() const override { return "mem"; }
  Result<std::string> GetPassword(std::string_view service, std::string_view user) override {
    auto it = m.find(std::string(service) + "/" + std::string(user));
    if (it == m.end()) return Error("secret not found in keyring");
    return it->second;
  }
  Result<::kx::keyring::SecretBox*> SecretBox() override { return Error("none"); }
  Result<void> StorePassword(std::string_view service, std::string_view user, std::string_view pw) override {
    m[std::string(service) + "/" + std::string(user)] = std::string(pw);
    return {};
  }
  ::kx::keyring::Management* management() override { return nullptr; }
  std::map<std::string, std::string> m;
};

// Answers each prompt from a list, counting prompts, the way the console does.
struct ScriptedPrompt {
  std::vector<std::string> answers;
  std::vector<std::string> prompts;
  KBInteractiveCallbackFunc Func() {
    return [this](const std::string&, const std::string&, const std::vector<Question>& qs,
                  KBInteractiveCheckerFunc check) -> Result<void> {
      for (;;) {
        prompts.push_back(qs.at(0).Prompt);
        if (prompts.size() > answers.size()) return Error("out of answers");
        KX_ASSIGN_OR_RETURN(bool ok, check({answers[prompts.size() - 1]}));
        if (ok) return {};
      }
    };
  }
};

Result<void> CanSign(const SignerPtr& s) {
  KX_ASSIGN_OR_RETURN(std::string sig, s->Sign("data", ""));
  return s->Public().Verify("data", sig);
}

struct Env {
  TempDir dir;
  std::shared_ptr<MemKeyring> creds = std::make_shared<MemKeyring>();
  Context ctx = ::kx::keyring::WithKeyring(Context::Background(), creds);
};

TEST(IdentityFile, PlainAndCompanionFiles) {
  Env e;
  std::string rsa = e.dir / "rsa";
  ASSERT_EQ(Sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + rsa), 0);
  std::remove((rsa + ".pub").c_str());
  auto s = LoadIdentityFile(e.ctx, rsa, nullptr, false);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(CanSign(*s));

  // An empty certificate file is ignored; a plain key there is refused.
  WriteFile(rsa + "-cert.pub", "");
  EXPECT_TRUE(LoadIdentityFile(e.ctx, rsa, nullptr, false));
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (e.dir / "other")), 0);
  WriteFile(rsa + "-cert.pub", ReadFile(e.dir / "other.pub"));
  auto bad = LoadIdentityFile(e.ctx, rsa, nullptr, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), rsa + "-cert.pub");
  ASSERT_NE(bad.error().As<InvalidCertFileError>(), nullptr);

  // A certificate turns the signer into a certificate signer.
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (e.dir / "ca")), 0);
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (e.dir / "user")), 0);
  ASSERT_EQ(Sh("ssh-keygen -q -s " + (e.dir / "ca") + " -I id -n alice " + (e.dir / "user.pub") + " 2>/dev/null"), 0);
  auto c = LoadIdentityFile(e.ctx, e.dir / "user", nullptr, false);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Public().IsCertificate());

  // A passphrase-protected OpenSSH key is never decrypted lazily.
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N secret -f " + (e.dir / "prot")), 0);
  EXPECT_FALSE(LoadIdentityFile(e.ctx, e.dir / "prot", nullptr, false));
  EXPECT_FALSE(LoadIdentityFile(e.ctx, e.dir / "missing", nullptr, false));
}

TEST(IdentityFile, EncryptedPemAsksWhenSigning) {
  Env e;
  auto pair = utils::sshkeygen::GenerateRSAKeyPairWithPassphrase(2048, "right");
  ASSERT_TRUE(pair);
  EXPECT_THAT(pair->private_pem, testing::HasSubstr("DEK-Info: AES-128-CBC,"));
  std::string key = e.dir / "enc";
  WriteFile(key, pair->private_pem);
  EXPECT_FALSE(LoadIdentityFile(e.ctx, key, nullptr, false));  // no .pub beside it
  WriteFile(key + ".pub", pair->public_line + "\n");

  {  // three wrong answers: three prompts, then no more
    ScriptedPrompt p{{"a", "b", "c", "right"}};
    auto s = LoadIdentityFile(e.ctx, key, p.Func(), false);
    ASSERT_TRUE(s);
    auto sig = (*s)->Sign("data", "");
    ASSERT_FALSE(sig);
    EXPECT_TRUE(sig.error().Is(ErrNoMorePrompts));
    EXPECT_THAT(p.prompts, testing::ElementsAre("Enter passphrase for " + key + ":",
                                                "Enter passphrase for " + key + ":",
                                                "Enter passphrase for " + key + ":"));
  }
  {  // a right third answer, not saved: the next signature asks again
    ScriptedPrompt p{{"a", "b", "right", "right"}};
    auto s = LoadIdentityFile(e.ctx, key, p.Func(), false);
    EXPECT_TRUE(CanSign(*s));
    EXPECT_TRUE(CanSign(*s));
    EXPECT_EQ(p.prompts.size(), 4u);
    EXPECT_TRUE(e.creds->m.empty());
  }
  {  // saved: stored under "SSH" and the path, the next signature does not ask
    ScriptedPrompt p{{"right"}};
    auto s = LoadIdentityFile(e.ctx, key, p.Func(), true);
    EXPECT_TRUE(CanSign(*s));
    EXPECT_TRUE(CanSign(*s));
    EXPECT_EQ(p.prompts.size(), 1u);
    EXPECT_EQ(e.creds->m["SSH/" + key], "right");
  }
  {  // a stale stored passphrase leads to the prompt; without a prompt it fails
    e.creds->m["SSH/" + key] = "stale";
    ScriptedPrompt p{{"right"}};
    EXPECT_TRUE(CanSign(*LoadIdentityFile(e.ctx, key, p.Func(), false)));
    EXPECT_EQ(p.prompts.size(), 1u);
    auto s = LoadIdentityFile(e.ctx, key, nullptr, false);
    EXPECT_TRUE((*s)->Sign("d", "").error().Is(keyparse::ErrIncorrectPassword));
  }
  // A ".pub" of another key: the signer refuses to sign for it.
  auto other = utils::sshkeygen::GenerateRSAKeyPair(2048);
  WriteFile(key + ".pub", other->public_line);
  e.creds->m["SSH/" + key] = "right";
  EXPECT_FALSE((*LoadIdentityFile(e.ctx, key, nullptr, false))->Sign("d", ""));

  auto plain = utils::sshkeygen::GenerateRSAKeyPair(1024);
  EXPECT_THAT(plain->private_pem, testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\nMII"));
  EXPECT_THAT(plain->public_line, testing::StartsWith("ssh-rsa AAAA"));
  EXPECT_THAT(plain->public_line, testing::Not(testing::HasSubstr("\n")));
}

conf::Host Block(std::function<void(conf::Host&)> f) {
  conf::Host h;
  h.User = "alice";
  if (f) f(h);
  return h;
}

TEST(Settings, HostToClientConfig) {
  Context ctx = Context::Background();
  EXPECT_TRUE(HostToClientConfig(ctx, conf::Host{}, {}).error().Is(ErrInvalidConfigNoUser));

  struct Case {
    std::string name;
    std::function<void(conf::Host&)> set;
    std::string error;  // empty: accepted
  };
  std::string five = "aes128-gcm@openssh.com, chacha20-poly1305@openssh.com, aes128-ctr, aes192-ctr, aes256-ctr";
  std::vector<Case> errors = {
      {"cipher case matters", [](conf::Host& h) { h.Ciphers = std::vector<std::string>{"AES256-CTR"}; },
       "Ciphers: Must include one of: " + five},
      {"ciphers reported before MACs",
       [](conf::Host& h) {
         h.Ciphers = std::vector<std::string>{"x"};
         h.MACs = std::vector<std::string>{"y"};
       },
       "Ciphers: Must include one of: " + five},
      {"only MACs the library lacks", [](conf::Host& h) { h.MACs = std::vector<std::string>{"hmac-sha1-96"}; },
       "MACs: Must include one of: hmac-sha2-256-etm@openssh.com, hmac-sha2-256, hmac-sha1, hmac-sha1-96"},
      {"kex", [](conf::Host& h) { h.KexAlgorithms = std::vector<std::string>{"diffie-hellman-group1-sha1"}; },
       "KeyExchanges: Must include one of: diffie-hellman-group1-sha1, diffie-hellman-group14-sha1, "
       "ecdh-sha2-nistp256, ecdh-sha2-nistp384, ecdh-sha2-nistp521, curve25519-sha256@libssh.org, "
       "diffie-hellman-group-exchange-sha256"},
      {"rekey over 1TB", [](conf::Host& h) { (void)h.RekeyLimit.emplace().Parse("1000000000001"); },
       "RekeyLimit: Maximum RekeyLimit is 1TB: 1000000000001"},
  };
  for (const Case& c : errors) {
    auto r = HostToClientConfig(ctx, Block(c.set), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }

  auto s = HostToClientConfig(ctx, Block([](conf::Host& h) {
                                h.Ciphers = std::vector<std::string>{"aes128-cbc", "aes256-ctr"};
                                h.KexAlgorithms = std::vector<std::string>{"diffie-hellman-group14-sha1",
                                                                           "ecdh-sha2-nistp256"};
                                (void)h.RekeyLimit.emplace().Parse("1G");
                                h.ConnectTimeout = 10;
                              }),
                              {});
  ASSERT_TRUE(s);
  EXPECT_THAT(s->Config.algorithms.ciphers, testing::ElementsAre("aes256-ctr"));
  EXPECT_THAT(s->Config.algorithms.kex, testing::ElementsAre("ecdh-sha2-nistp256"));
  EXPECT_TRUE(s->Config.algorithms.macs.empty());
  EXPECT_EQ(s->Config.rekey_bytes, 1073741824u);
  EXPECT_EQ(s->Timeout, std::chrono::seconds(10));
  EXPECT_EQ(s->Config.user, "alice");
  for (int64_t t : {0, -1}) {
    auto d = HostToClientConfig(ctx, Block([t](conf::Host& h) { h.ConnectTimeout = t; }), {});
    EXPECT_EQ(d->Timeout, std::chrono::seconds(50));
  }
  auto tb = HostToClientConfig(ctx, Block([](conf::Host& h) { (void)h.RekeyLimit.emplace().Parse("1000000000000"); }), {});
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->Config.rekey_bytes, 1000000000000u);

  // Methods: by name, lower-cased; an override goes first and sets the user.
  HostToClientConfigArgs a;
  a.passwordAuth = ssh::PasswordAuth([]() -> Result<std::string> { return std::string("pw"); });
  auto m = HostToClientConfig(
      ctx, Block([](conf::Host& h) { h.PreferredAuthentications = std::vector<std::string>{"Password", "gssapi-with-mic"}; }),
      a);
  ASSERT_EQ(m->Config.auth.size(), 1u);
  EXPECT_EQ(m->Config.auth[0]->Name(), "password");
  a.authOverrider = NewEncryptedPasswordAuthOverrider("bob", "not a jwe", std::nullopt);
  auto o = HostToClientConfig(ctx, Block(nullptr), a);
  ASSERT_TRUE(o);  // a missing key fails only when the password is needed
  EXPECT_EQ(o->Config.user, "bob");
  ASSERT_EQ(o->Config.auth.size(), 3u);
  EXPECT_EQ(o->Config.auth[0]->Name(), "password");
  EXPECT_EQ(o->Config.auth[1]->Name(), "publickey");

  // Agent signers follow the files unless IdentitiesOnly.
  auto key = std::make_shared<ssh::PrivateKey>(*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519));
  HostToClientConfigArgs ag;
  ag.agentSigners = std::vector<SignerPtr>{key};
  EXPECT_EQ(HostToClientConfig(ctx, Block(nullptr), ag)->Config.auth.size(), 1u);
  // Banners: shown unless QUIET, FATAL or ERROR as typed, or no LogLevel.
  for (auto [level, shown] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"QUIET", false}, {"ERROR", false}, {"quiet", true}, {"INFO", true}}) {
    auto b = HostToClientConfig(ctx, Block([&](conf::Host& h) {
                                  if (level) h.LogLevel = *level;
                                }),
                                {});
    EXPECT_EQ(static_cast<bool>(b->Config.banner_callback), shown) << level.value_or("unset");
  }
  EXPECT_EQ(SafeBannerText("hi\x1b[2J\r\nok\tx\r\x07\xc2\x9b"), "hi\\x1b[2J\nok\tx\\x0d\\x07\\u009b");
}

TEST(Settings, EncryptedPasswordOverrider) {
  auto jwk = jose::Jwk::Generate("RSA", "2048");
  ASSERT_TRUE(jwk);
  auto jwe = jose::Encrypt("s3cret", *jwk, "RSA-OAEP-256");
  ASSERT_TRUE(jwe);
  auto ok = NewEncryptedPasswordAuthOverrider("u", *jwe->Compact(), jwk->key());
  EXPECT_EQ(*ok->Password(), "s3cret");
  EXPECT_EQ(NewEncryptedPasswordAuthOverrider("u", *jwe->Compact(), std::nullopt)->Password().error().Message(),
            "cannot decrypt encrypted password for SSH login: missing encryption key");
  EXPECT_THAT(NewEncryptedPasswordAuthOverrider("u", "garbage", jwk->key())->Password().error().Message(),
              testing::StartsWith("could not parse encrypted password for SSH login: "));
  auto other = jose::Jwk::Generate("RSA", "2048");
  EXPECT_THAT(NewEncryptedPasswordAuthOverrider("u", *jwe->Compact(), other->key())->Password().error().Message(),
              testing::StartsWith("could not decrypt encrypted password for SSH login: "));
}

TEST(Settings, SplitUserHost) {
  struct Case {
    std::string in, user;
    bool has;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{{"a@b@h", "a@b", true, "h"},
                                         {"host", "", false, "host"},
                                         {"@host", "", true, "host"},
                                         {"u@", "u", true, ""}}) {
    UserHost u = SplitUserHost(c.in);
    EXPECT_EQ(u.username, c.user) << c.in;
    EXPECT_EQ(u.hasUsername, c.has) << c.in;
    EXPECT_EQ(u.hostname, c.host) << c.in;
  }
}

std::shared_ptr<ssh::PrivateKey> NewKey(ssh::KeyKind k = ssh::KeyKind::kEd25519) {
  return std::make_shared<ssh::PrivateKey>(*ssh::PrivateKey::Generate(k));
}

TEST(AgentKeyring, Operations) {
  FakeClock clock;
  auto kr = NewSignersKeyring(clock);
  auto k1 = NewKey(), k2 = NewKey();
  ASSERT_TRUE(kr->AddSigner({k1, "first"}));
  ASSERT_TRUE(kr->AddSigner({k2, "second"}));
  ASSERT_TRUE(kr->AddSigner({k1, "again"}));
  auto sig = kr->Sign(k1->Public(), "d", 0);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(k1->Public().Verify("d", *sig));
  ASSERT_TRUE(kr->Remove(k1->Public()));
  EXPECT_EQ(kr->List()->size(), 1u);
  EXPECT_EQ(kr->Remove(k1->Public()).error().Message(), "agent: key not found");
  EXPECT_EQ(kr->Sign(k1->Public(), "d", 0).error().Message(), "not found");

  ASSERT_TRUE(kr->Lock("pw"));
  EXPECT_TRUE(kr->List() && kr->List()->empty());
  EXPECT_TRUE(kr->Sign(k2->Public(), "d", 0).error().Is(errLocked));
  EXPECT_TRUE(kr->Signers().error().Is(errLocked));
  EXPECT_TRUE(kr->AddSigner({k1, ""}).error().Is(errLocked));
  EXPECT_TRUE(kr->Remove(k2->Public()).error().Is(errLocked));
  EXPECT_TRUE(kr->RemoveAll().error().Is(errLocked));
  EXPECT_TRUE(kr->Lock("pw").error().Is(errLocked));
  EXPECT_EQ(kr->Unlock("pwx").error().Message(), "agent: incorrect passphrase");
  EXPECT_EQ(kr->Unlock("px").error().Message(), "agent: incorrect passphrase");
  ASSERT_TRUE(kr->Unlock("pw"));
  EXPECT_EQ(kr->Unlock("pw").error().Message(), "agent: not locked");
  EXPECT_EQ(kr->List()->size(), 1u);

  // Lifetimes pass on the clock; confirmation and extensions are refused.
  ssh::AddedKey timed{*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519), "t", 1};
  ASSERT_TRUE(kr->Add(timed));
  EXPECT_EQ(kr->List()->size(), 2u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(kr->List()->size(), 1u);
  ssh::AddedKey confirm{*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519), "c", 0, true};
  EXPECT_FALSE(kr->Add(confirm));
  ssh::AddedKey ext{*ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519), "e", 0, false, {{"x@y", ""}}};
  EXPECT_FALSE(kr->Add(ext));
  EXPECT_EQ(kr->List()->size(), 1u);

  // RSA signatures follow the requested hash.
  auto rsa = NewKey(ssh::KeyKind::kRsa);
  ASSERT_TRUE(kr->AddSigner({rsa, "rsa"}));
  for (auto [flags, algo] : std::vector<std::pair<uint32_t, std::string>>{
           {ssh::kAgentRsaSha2_512, "rsa-sha2-512"}, {ssh::kAgentRsaSha2_256, "rsa-sha2-256"}}) {
    auto s = kr->Sign(rsa->Public(), "d", flags);
    ASSERT_TRUE(s);
    EXPECT_TRUE(rsa->Public().Verify("d", *s, {algo})) << algo;
  }
}

TEST(AgentKeyring, Union) {
  auto a = NewSignersKeyring(), b = NewSignersKeyring();
  auto ka = NewKey(), kb = NewKey(), none = NewKey();
  ASSERT_TRUE(b->AddSigner({kb, "b"}));
  auto u = sshagent::NewUnionAgent({a, b});
  ASSERT_TRUE(u->Add(ssh::AddedKey{*ka, "a"}));
  auto l = u->List();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].comment, "a");  // the first member's keys first; Add went there
  EXPECT_TRUE(u->Sign(kb->Public(), "d", 0));
  EXPECT_TRUE(u->Remove(none->Public()));
  ASSERT_TRUE(u->Remove(kb->Public()));
  EXPECT_EQ(b->List()->size(), 0u);
  ASSERT_TRUE(u->Lock("p"));
  EXPECT_TRUE(a->Signers().error().Is(errLocked));
  EXPECT_TRUE(u->Signers().error().Is(errLocked));
  EXPECT_EQ(sshagent::NewUnionAgent({})->Add(ssh::AddedKey{*ka}).error().Message(), "unionAgent: no agent available");
}

TEST(AgentKeyring, LocalHostAgentMissing) {
  Context ctx = Context::Background();
  const char* old = getenv("SSH_AUTH_SOCK");
  std::string saved = old ? old : "";
  unsetenv("SSH_AUTH_SOCK");
  EXPECT_TRUE(LocalHostAgent(ctx).error().Is(ErrNoAgentFound));
  setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
  auto r = LocalHostAgent(ctx);
  EXPECT_TRUE(r.error().Is(ErrNoAgentFound));
  EXPECT_EQ(r.error().Message(), "No SSH Agent Found");
  if (old) setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  else unsetenv("SSH_AUTH_SOCK");
}

}  // namespace
}  // namespace kx::sshutils
