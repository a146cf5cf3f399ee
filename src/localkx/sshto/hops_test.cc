/*
 * Tests how the SSH client turns a platform connection description (hops, credentials, warnings)
 * into OpenSSH Host entries and the files they name. HopsTest points the global data directory at
 * a temp directory and installs FakeConsole as the interaction user for each test, and TearDown
 * restores both. Tests build JSON with Hop, SSHCred and Info, parse it into ConnectionInfo, then
 * call CreateConfig, which returns the built config paired with the final alias, or PrepareConfig,
 * which returns only the alias and leaves the config in the client's cfg with a temporary config
 * file at GetTmpCfgPath. CertFixture produces a real CA-signed certificate through ssh-keygen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/process.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/logger.h"
#include "lib/ssh/test_util.h"
#include "loghooks/bridge.h"
#include "localkx/sshclient/ondemand/ondemand.h"
#include "localkx/sshto/sshto.h"
#include "pkistore/pkistore.h"
#include "sshutils/conf/parser.h"

namespace kx::localkx::sshto {
namespace {

namespace sdk = client::sdk;
namespace conf = sshutils::conf;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Stderr is merged into stdout so a failure message shows both; if the process cannot start the
// test fails and "" is returned.
std::string Sh(const std::string& cmd) {
  auto r = RunProcess(Context::Background(), ProcessOptions{.argv = {"sh", "-c", cmd}, .err = Stdio::kStdout});
  EXPECT_TRUE(r && r->status.Success()) << cmd << ": " << (r ? r->out : r.error().Message());
  return r ? r->out : "";
}

int Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A user certificate signed by ssh-keygen, valid until 2030-01-01 00:00 UTC
// unless another validity is given.
struct CertFixture {
  // Creates a fresh CA and user key in dir, then signs the public key with principal user and the
  // -V window, which makes ssh-keygen write user_key-cert.pub.
  explicit CertFixture(const std::string& dir, const std::string& user = "alice",
                       const std::string& validity = "20200101000000Z:20300101000000Z") {
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user_ca");
    Sh("ssh-keygen -q -t ecdsa -N '' -m PKCS8 -f " + dir + "/user_key");
    Sh("ssh-keygen -q -s " + dir + "/user_ca -I kx -n " + user + " -V " + validity + " " + dir +
       "/user_key.pub");
    key = ssh::testing::ReadFile(dir + "/user_key");  // PKCS#8 PEM, as the platform sends it
    cert = ssh::testing::ReadFile(dir + "/user_key-cert.pub");
    while (!cert.empty() && cert.back() == '\n') cert.pop_back();
  }
  std::string key, cert;
  // Unix seconds of the default validity end; the known-hosts expiry is checked against it.
  static constexpr int64_t kValidBefore = 1893456000;  // 2030-01-01T00:00:00Z
};

json Hop(const std::string& type, json details) { return {{"type", type}, {"hop_details", details}}; }

// A parse failure is reported without stopping the test, which then goes on with a default
// ConnectionInfo.
sdk::ConnectionInfo Info(json hops, json creds = json::object(), json warnings = json::array()) {
  json doc{{"hops", hops}, {"credentials", creds}, {"metadata", {{"warnings", warnings}}}};
  sdk::ConnectionInfo info;
  auto r = info.UnmarshalJSON(doc.dump());
  EXPECT_TRUE(r) << r.error().Message();
  return info;
}

// known becomes ssh_known_hosts; an empty list leaves the entry without a UserKnownHostsFile, as
// HopsChainThroughTheEntryBefore checks.
json SSHCred(const CertFixture& f, const std::string& user, std::vector<std::string> known) {
  return {{"type", "ssh"},
          {"ssh_user_name", user},
          {"ssh_known_hosts", known},
          {"details", {{"username", user}, {"public_key", ""}, {"private_key", f.key}, {"certificate", f.cert}}}};
}

// Answers the confirmation once and records every text shown.
class FakeConsole final : public kxt::interaction::Activities {
 public:
  using CR = kxt::interaction::ConfirmResult;
  kxt::interaction::Answer<CR> ConfirmUnenrollFromTeam(const Context&, const std::string&) override { return {}; }
  // Records the message under mu and answers with the current value of yes; the other prompts
  // return an empty Answer.
  kxt::interaction::Answer<CR> ConfirmWithWarning(const Context&, const std::string& message) override {
    std::lock_guard<std::mutex> l(mu);
    questions.push_back(message);
    kxt::interaction::Answer<CR> a;
    a.Put(CR{std::nullopt, yes});
    return a;
  }
  kxt::interaction::Answer<kxt::interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const Context&, const std::vector<std::string>&) override {
    return {};
  }
  kxt::interaction::Answer<kxt::interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const Context&, const std::string&, const std::vector<sdk::UserAccessMethod>&) override {
    return {};
  }
  kxt::interaction::Answer<kxt::interaction::UserAccessMethodResultWithSDKModel>
  RequestUserAccessMethodWithSDKModel(const Context&, const std::string&,
                                      const std::vector<client::lmx::UserAccessMethod>&) override {
    return {};
  }
  kxt::interaction::Answer<kxt::interaction::AccessRequestPendingResult> ShowAccessRequestPending(
      const Context&, const std::string&, const std::string&) override {
    return {};
  }
  Result<void> WarningWithoutPrompt(const Context&, const std::string& message) override {
    std::lock_guard<std::mutex> l(mu);
    warnings.push_back(message);
    return Ok();
  }
  std::mutex mu;
  // Answer given to every confirmation; WarningsAreConfirmed sets it false to see the cancellation
  // path.
  bool yes = true;
  std::vector<std::string> questions, warnings;
};

class HopsTest : public ::testing::Test {
 protected:
  // Each test gets its own data directory and console, so files and recorded questions never leak
  // between tests.
  void SetUp() override {
    saved_ = appdir::Current;
    appdir::Current.Data = dir_.path().string() + "/data";
    console_ = std::make_shared<FakeConsole>();
    kxt::interaction::SetUser(console_);
  }
  void TearDown() override {
    appdir::Current = saved_;
    kxt::interaction::SetUser(kxt::interaction::NewConsole());
  }
  std::string Data() const { return appdir::Current.Data; }
  // An empty userConfig writes no file and passes an empty user config path. internal chooses
  // whether a ProxyCommand is a JSON request for the built-in client or an ssh command line, as
  // the chaining tests show.
  std::shared_ptr<KXTSSHClient> Client(const std::string& userConfig = "", bool internal = true) {
    std::string cfgPath;
    if (!userConfig.empty()) {
      cfgPath = dir_.path().string() + "/ssh_config";
      ssh::testing::WriteFile(cfgPath, userConfig);
    }
    auto c = NewWithPaths(kxt::config::NewDefaultConfig(), "/usr/bin/ssh", cfgPath,
                          pkistore::NewSSHDiskStore(Data() + "/ssh"));
    c->useInternalClientForPortForwarding = internal;
    return c;
  }
  std::string Dir() const { return dir_.path().string(); }

  ssh::testing::TempDir dir_;
  appdir::Appdir saved_;
  std::shared_ptr<FakeConsole> console_;
};

TEST_F(HopsTest, OneHopWithCertificateWritesItsFiles) {
  CertFixture f(Dir());
  // The user's global ServerAliveCountMax and a Host block are merged into the generated config
  // after the synthesized entry.
  auto c = Client("ServerAliveCountMax 7\nHost other\n  User carol\n");
  auto info = Info(json::array({Hop("ssh", {{"address", "10.0.0.7"}, {"ssh_port", 2222}, {"credential_key", "k1"}})}),
                   {{"k1", SSHCred(f, "alice", {"10.0.0.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHtest"})}});
  auto alias = c->PrepareConfig(Context::Background(), info);
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(*alias, "KESTRIX-SYNTHESIZED-HOP-0");
  // Three hosts: the synthesized entry, a "*" block carrying the user's global options, then
  // "other".
  ASSERT_EQ(c->cfg.hosts.size(), 3u);
  const conf::Host& e = *c->cfg.hosts[0];
  EXPECT_EQ(*e.Host_, std::vector<std::string>{"KESTRIX-SYNTHESIZED-HOP-0"});
  EXPECT_EQ(*e.HostName, "10.0.0.7");
  EXPECT_EQ(*e.Port, 2222);
  EXPECT_EQ(*e.User, "alice");
  EXPECT_EQ(*e.PreferredAuthentications, std::vector<std::string>{"publickey"});
  EXPECT_EQ(*e.StrictHostKeyChecking, conf::OptYES);
  // 60 when the user sets no ServerAliveInterval.
  EXPECT_EQ(*e.ServerAliveInterval, 60);
  EXPECT_FALSE(e.ProxyCommand.has_value());
  EXPECT_FALSE(*e.ForwardAgent);
  // The user's global options now apply to every host behind the entries.
  EXPECT_EQ(*c->cfg.hosts[1]->Host_, std::vector<std::string>{"*"});
  EXPECT_EQ(*c->cfg.hosts[1]->ServerAliveCountMax, 7);

  const std::string key = e.IdentityFile->front();
  const std::string known = e.UserKnownHostsFile->front();
  EXPECT_EQ(std::filesystem::path(key).parent_path(), Data() + "/ssh");
  EXPECT_EQ(std::filesystem::path(known).parent_path(), Data() + "/ssh_known_hosts");
  for (const auto& p : {key, key + "-cert.pub", known, c->GetTmpCfgPath()}) EXPECT_EQ(Mode(p), 0600) << p;
  for (const auto& p : {Data() + "/ssh", Data() + "/ssh_known_hosts"}) EXPECT_EQ(Mode(p), 0700) << p;
  auto expires = pkistore::UnmarshalExpires(ssh::testing::ReadFile(known));
  ASSERT_TRUE(expires);
  // Expiry is the certificate's valid-before plus 38 hours: 1893456000 + 136800 = 1893592800
  // seconds.
  EXPECT_EQ(expires->time, SystemTime(std::chrono::seconds(CertFixture::kValidBefore)) + std::chrono::hours(38));
  EXPECT_THAT(ssh::testing::ReadFile(known), HasSubstr("10.0.0.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHtest\n"));
  // OpenSSH reads the generated file.
  std::string g = Sh("ssh -G -F " + c->GetTmpCfgPath() + " KESTRIX-SYNTHESIZED-HOP-0");
  EXPECT_THAT(g, HasSubstr("hostname 10.0.0.7\n"));
  EXPECT_THAT(g, HasSubstr("port 2222\n"));
  EXPECT_THAT(g, HasSubstr("identityfile " + key + "\n"));
}

// A certificate valid forever keeps its known hosts until the latest time the
// clock holds (year 2262), never a time wrapped into the past.
TEST_F(HopsTest, ForeverCertificateKeepsItsKnownHostsToTheEnd) {
  // "always:forever" gives a certificate with no end of validity.
  CertFixture f(Dir(), "alice", "always:forever");
  auto c = Client("");
  auto info = Info(json::array({Hop("ssh", {{"address", "10.0.0.7"}, {"credential_key", "k1"}})}),
                   {{"k1", SSHCred(f, "alice", {"10.0.0.7 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHtest"})}});
  ASSERT_TRUE(c->PrepareConfig(Context::Background(), info));
  auto expires = pkistore::UnmarshalExpires(ssh::testing::ReadFile(c->cfg.hosts[0]->UserKnownHostsFile->front()));
  ASSERT_TRUE(expires) << expires.error().Message();
  EXPECT_GT(expires->time, SystemTime(std::chrono::sys_days(std::chrono::year(2262) / 1 / 1)));
}

TEST_F(HopsTest, HopsChainThroughTheEntryBefore) {
  CertFixture f(Dir());
  // "bob@" in the address becomes User bob; the trailing gateway adds no Host entry, so the final
  // alias is the second ssh hop's.
  auto hops = json::array({Hop("ssh", {{"address", "bob@10.1.2.3"}}),
                           Hop("ssh", {{"address", "10.1.2.4"}, {"credential_key", "k1"}}),
                           Hop("gateway", {{"gateway_address", "gw:443"}})});
  auto info = Info(hops, {{"k1", SSHCred(f, "alice", {})}});
  // The user's own file names another HostName for 10.1.2.3.
  {
    // The user's own block for the first address still applies, and the %h in its IdentityFile
    // expands to the resolved HostName.
    auto c = Client("Host 10.1.2.3\n  HostName jump.internal\n  IdentityFile ~/.ssh/id_%h\n");
    auto r = c->CreateConfig(Context::Background(), info);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->second, "KESTRIX-SYNTHESIZED-HOP-1");
    const conf::Host& first = *r->first.hosts[0];
    EXPECT_EQ(*first.User, "bob");
    EXPECT_EQ(*first.HostName, "jump.internal");
    ASSERT_TRUE(first.IdentityFile.has_value());
    EXPECT_THAT(first.IdentityFile->front(), HasSubstr("/.ssh/id_jump.internal"));
    EXPECT_FALSE(first.ProxyCommand.has_value());
    const conf::Host& second = *r->first.hosts[1];
    // With the built-in client, ProxyCommand is a JSON request naming the previous entry and its
    // forward method.
    EXPECT_EQ(*second.ProxyCommand, R"({"host":"KESTRIX-SYNTHESIZED-HOP-0","port_forward_method":"native"})");
    EXPECT_FALSE(second.UserKnownHostsFile.has_value());  // the credential had no known-hosts lines
  }
  {
    // External client with no user file: HostName stays the address and the hop tunnels through
    // the previous alias with ssh -W.
    auto c = Client("", /*internal=*/false);
    auto r = c->CreateConfig(Context::Background(), info);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->first.hosts[0]->User, "bob");
    EXPECT_EQ(*r->first.hosts[0]->HostName, "10.1.2.3");
    EXPECT_EQ(*r->first.hosts[1]->ProxyCommand,
              "/usr/bin/ssh -F " + c->GetTmpCfgPath() + " -W %h:%p KESTRIX-SYNTHESIZED-HOP-0");
  }
}

TEST_F(HopsTest, PortForwardMethodOfThePreviousHop) {
  struct Case {
    std::string method;
    bool internal;
    std::string want;  // ProxyCommand
  };
  // The forward method of the previous hop decides the ProxyCommand: "nc" and "netcat" both mean
  // netcat, and an external netcat runs nc with a 90-second timeout on the previous host.
  const Case cases[] = {
      {"nc", true, R"({"host":"KESTRIX-SYNTHESIZED-HOP-0","port_forward_method":"netcat"})"},
      {"netcat", false, "/usr/bin/ssh -F TMP KESTRIX-SYNTHESIZED-HOP-0 'nc -w 90 %h %p'"},
      {"native", true, R"({"host":"KESTRIX-SYNTHESIZED-HOP-0","port_forward_method":"native"})"},
      // The client configuration refuses the value: the hop keeps the native way.
      {"socat", true, R"({"host":"KESTRIX-SYNTHESIZED-HOP-0","port_forward_method":"native"})"},
  };
  for (const auto& cs : cases) {
    auto hops = json::array({Hop("ssh", {{"address", "10.1.2.3"},
                                         {"client_config_options", {{"ssh.port_forward_method", cs.method}}}}),
                             Hop("ssh", {{"address", "10.1.2.4"}})});
    auto c = Client("", cs.internal);
    auto r = c->CreateConfig(Context::Background(), Info(hops));
    ASSERT_TRUE(r) << cs.method << ": " << r.error().Message();
    std::string want = cs.want;
    // TMP stands for the temporary config path, which is known only once the client exists.
    if (auto p = want.find("TMP"); p != std::string::npos) want.replace(p, 3, c->GetTmpCfgPath());
    EXPECT_EQ(*r->first.hosts[1]->ProxyCommand, want) << cs.method;
  }
  // A value that got past the configuration's check.
  auto c = Client();
  // SetValue skips the configuration's validation, so CreateConfig itself must refuse the value
  // and name the entry.
  c->baseConfig.SSH.PortForwardMethod.SetValue("socat");
  auto r = c->CreateConfig(Context::Background(), Info(json::array({Hop("ssh", {{"address", "10.1.2.3"}}),
                                                                    Hop("ssh", {{"address", "10.1.2.4"}})})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Unknown value for ssh.port_forward_method: 'socat' on []string{\"KESTRIX-SYNTHESIZED-HOP-0\"}");
}

// The platform's addresses end up in command lines: none may read as an option.
TEST_F(HopsTest, AddressesThatBeginWithADashAreRefused) {
  // With an external client and netcat on the first hop, the second hop's address reaches a
  // command line through %h; the check also catches a dash hidden after "user@".
  for (const std::string address : {"-oProxyCommand=id", "bob@-x", "-"}) {
    auto hops = json::array({Hop("ssh", {{"address", "10.1.2.3"}, {"client_config_options", {{"ssh.port_forward_method", "nc"}}}}),
                             Hop("ssh", {{"address", address}})});
    auto r = Client("", /*internal=*/false)->CreateConfig(Context::Background(), Info(hops));
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().Message(), "hop address \"" + address + "\" must not begin with \"-\"");
  }
}

TEST_F(HopsTest, PercentInPathsIsDoubledForSsh) {
  auto hops = json::array({Hop("ssh", {{"address", "10.1.2.3"}}), Hop("ssh", {{"address", "10.1.2.4"}})});
  // Backslashes become slashes, the path is quoted for its space and its % doubled so ssh does not
  // read it as a token, while the trailing %h and %p stay single.
  auto c = NewWithPaths(kxt::config::NewDefaultConfig(), "C:\\Program Files\\100%\\ssh.exe", "",
                        pkistore::NewSSHDiskStore(Data() + "/ssh"));
  auto r = c->CreateConfig(Context::Background(), Info(hops));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r->first.hosts[1]->ProxyCommand, ::testing::StartsWith("'C:/Program Files/100%%/ssh.exe' -F "));
  EXPECT_THAT(*r->first.hosts[1]->ProxyCommand, ::testing::EndsWith(" -W %h:%p KESTRIX-SYNTHESIZED-HOP-0"));
}

TEST_F(HopsTest, ServerAliveIntervalAndProxyLimit) {
  auto hops = json::array({Hop("ssh", {{"address", "10.1.2.3"}}), Hop("ssh", {{"address", "10.1.2.4"}})});
  struct Case {
    std::string user;
    int64_t want;
  };
  // A global ServerAliveInterval is honoured only when the user file also has a Host block;
  // otherwise both entries get 60.
  const Case cases[] = {
      {"ServerAliveInterval 15\n", 60},                      // global options alone
      {"ServerAliveInterval 15\nHost x\n  User y\n", 15},    // with a Host block
      {"", 60},
  };
  for (const auto& cs : cases) {
    auto r = Client(cs.user)->CreateConfig(Context::Background(), Info(hops));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->first.hosts[0]->ServerAliveInterval, cs.want) << cs.user;
    EXPECT_EQ(*r->first.hosts[1]->ServerAliveInterval, cs.want) << cs.user;
  }
  ::setenv("KXT__PROXYCOMMAND_LIMIT_REACHED", "1", 1);
  auto r = Client()->CreateConfig(Context::Background(), Info(hops));
  ::unsetenv("KXT__PROXYCOMMAND_LIMIT_REACHED");
  ASSERT_TRUE(r);
  for (const auto& h : r->first.hosts) EXPECT_FALSE(h->ProxyCommand.has_value());
}

TEST_F(HopsTest, UserConfigIsOptional) {
  auto c = Client();
  // A missing user config reads as an empty config rather than an error.
  c->SetSSHUserCfgPath(Dir() + "/missing/config");
  auto missing = c->readUserConfig();
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->hosts.empty());
  // A Port that is not a number makes CreateConfig fail instead of being ignored.
  ssh::testing::WriteFile(Dir() + "/bad_config", "Host\n  Port notanumber\n");
  c->SetSSHUserCfgPath(Dir() + "/bad_config");
  auto r = c->CreateConfig(Context::Background(), Info(json::array({Hop("ssh", {{"address", "10.1.2.3"}})})));
  EXPECT_FALSE(r);
}

TEST_F(HopsTest, WarningsAreConfirmed) {
  const std::string rsa = "This connection uses the deprecated ssh-rsa algorithm; please rotate";
  auto gateway = json::array({Hop("gateway", {{"gateway_address", "gw:443"}})});
  {
    // All warnings share one question: joined by newlines, then a blank line and the prompt, e.g.
    // {"first", rsa} gives "first\n" + rsa + "\n\nDo you want to continue".
    auto r = Client()->CreateConfig(Context::Background(), Info(gateway, json::object(), {"first", rsa}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->first.hosts.empty());  // a lone gateway: no entries
    EXPECT_EQ(r->second, "");
    ASSERT_EQ(console_->questions.size(), 1u);
    EXPECT_EQ(console_->questions[0], "first\n" + rsa + "\n\nDo you want to continue");
  }
  ::setenv("KXT_ALLOW_INSECURE_SHA1_SSH", "1", 1);
  auto r = Client()->CreateConfig(Context::Background(), Info(gateway, json::object(), {rsa}));
  ::unsetenv("KXT_ALLOW_INSECURE_SHA1_SSH");
  ASSERT_TRUE(r);
  EXPECT_EQ(console_->questions.size(), 1u);
  ASSERT_EQ(console_->warnings.size(), 1u);
  EXPECT_EQ(console_->warnings[0], rsa + "\nWarning ignored as KXT_ALLOW_INSECURE_SHA1_SSH is set. Continuing...\n\n");

  // A "no" answer turns into an error that matches ErrUserCancelled.
  console_->yes = false;
  auto no = Client()->CreateConfig(Context::Background(), Info(gateway, json::object(), {"careful"}));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Message(), "action cancelled by user");
  EXPECT_TRUE(no.error().Is(kxt::interaction::ErrUserCancelled));
}

TEST_F(HopsTest, ServerSuppliedClientOptions) {
  // Agent forwarding "host" turns ForwardAgent on and the client-trust value lands in its own
  // option namespace.
  auto hops = json::array({Hop("ssh", {{"address", "10.1.2.3"},
                                       {"client_config_options",
                                        {{"ssh.insecure_forward_agent", "host"},
                                         {"forward_client_trust.enable", "always"},
                                         {"ssh.save_privatekey_passwords", false}}}})});
  auto r = Client()->CreateConfig(Context::Background(), Info(hops));
  ASSERT_TRUE(r);
  conf::Host& e = *r->first.hosts[0];
  EXPECT_TRUE(*e.ForwardAgent);
  auto* ctf = dynamic_cast<sshclient::StringMapOption*>(e.GetCustomOpts(sshclient::kClientTrustForwardNS).get());
  ASSERT_NE(ctf, nullptr);
  EXPECT_EQ(ctf->values["enable"], "always");
  // Options outside the three allowed ones have no effect.
  auto* k = dynamic_cast<sshclient::KestrixOptions*>(e.GetCustomOpts(sshclient::kKestrixOptionsNS).get());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->SavePrivatekeyPasswords, std::optional<bool>(true));
}

TEST_F(HopsTest, BrokerSessionOptionsAndErrors) {
  // A broker hop needs a port and a credential key; the on-demand options take the broker address
  // from the hop address.
  json hop = {{"address", "10.1.2.3"}, {"requires_broker_session", true}, {"broker_port", 8443},
              {"broker_credential_key", "b1"}, {"broker_host_certs", {"PEM"}}};
  json broker = {{"type", "broker"},
                 {"details", {{"type", "x"}, {"public_key", ""}, {"private_key", "SECRET"}, {"certificate", "C"}}}};
  auto r = Client()->CreateConfig(Context::Background(), Info(json::array({Hop("ssh", hop)}), {{"b1", broker}}));
  ASSERT_TRUE(r) << r.error().Message();
  auto* od = dynamic_cast<sshclient::ondemand::Options*>(
      r->first.hosts[0]->GetCustomOpts(sshclient::kOnDemandOptionsNS).get());
  ASSERT_NE(od, nullptr);
  EXPECT_EQ(od->BrokerPort, 8443);
  EXPECT_EQ(od->BrokerAddress, "10.1.2.3");
  EXPECT_EQ(od->Credentials.Details.private_key, "SECRET");
  // The broker key never reaches the file.
  auto text = r->first.String();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, Not(HasSubstr("SECRET")));

  // Without the "b1" credential the broker hop cannot be built.
  auto missing = Client()->CreateConfig(Context::Background(), Info(json::array({Hop("ssh", hop)})));
  ASSERT_FALSE(missing);

  // Only ssh and gateway hops are accepted; an rdp hop fails the whole chain.
  auto rdp = Client()->CreateConfig(Context::Background(),
                                    Info(json::array({Hop("rdp", {{"address", "h"}}), Hop("ssh", {{"address", "x"}})})));
  ASSERT_FALSE(rdp);
  EXPECT_EQ(rdp.error().Message(), "Unknown connection hop type");

  json pw = {{"type", "rdp-password"}, {"details", {{"username", "u"}, {"encrypted_password", "x"}}}};
  auto c = Client();
  // A credential whose type alone is set is enough to reach the type check.
  sdk::ConnectionCredential cred;
  cred.Type.value = "rdp-password";
  auto w = c->WriteSSHCredential(cred);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "non-SSH credential type rdp-password found when writing SSH credentials");
}

TEST_F(HopsTest, PasswordCredential) {
  // A password credential sets User and password authentication, writes no IdentityFile, and still
  // writes its known hosts.
  json pw = {{"type", "ssh-password"},
             {"ssh_known_hosts", {"10.1.2.3 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHtest"}},
             {"details", {{"username", "svc"}, {"encrypted_password", "jwe"}}}};
  // With no certificate the expiry is now plus 38 hours, so it is bracketed by clock reads before
  // and after, with a second of slack on each side.
  auto before = std::chrono::system_clock::now();
  auto r = Client()->CreateConfig(
      Context::Background(), Info(json::array({Hop("ssh", {{"address", "10.1.2.3"}, {"credential_key", "p"}})}),
                                  {{"p", pw}}));
  ASSERT_TRUE(r) << r.error().Message();
  const conf::Host& e = *r->first.hosts[0];
  EXPECT_EQ(*e.User, "svc");
  EXPECT_EQ(*e.PreferredAuthentications, std::vector<std::string>{"password"});
  EXPECT_FALSE(e.IdentityFile.has_value());
  auto expires = pkistore::UnmarshalExpires(ssh::testing::ReadFile(e.UserKnownHostsFile->front()));
  ASSERT_TRUE(expires);
  EXPECT_GE(expires->time, before + std::chrono::hours(38) - std::chrono::seconds(1));
  EXPECT_LE(expires->time, std::chrono::system_clock::now() + std::chrono::hours(38) + std::chrono::seconds(1));
}

TEST_F(HopsTest, FailedImportNeverShowsThePrivateKey) {
  CertFixture f(Dir());
  std::string logged;
  std::mutex mu;
  // Captures every log line under mu so the test can search all output of the failed import.
  log::StandardLogger().SetOutput([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    logged += line;
  });
  auto level = log::StandardLogger().GetLevel();
  log::StandardLogger().SetLevel(log::Level::kTrace);
  loghooks::InitBridgeLogging(log::StandardLogger().NewEntry());
  ::setenv("KXT_DEBUG", "all", 1);
  std::filesystem::create_directories(Data());
  // A plain file where the disk store expects its directory makes the import fail.
  ssh::testing::WriteFile(Data() + "/ssh", "a plain file");
  auto c = NewWithPaths(kxt::config::NewDefaultConfig(), "/usr/bin/ssh", "", pkistore::NewSSHDiskStore(Data() + "/ssh"));
  auto r = c->PrepareConfig(Context::Background(),
                            Info(json::array({Hop("ssh", {{"address", "10.0.0.7"}, {"credential_key", "k1"}})}),
                                 {{"k1", SSHCred(f, "alice", {})}}));
  ::unsetenv("KXT_DEBUG");
  log::StandardLogger().SetLevel(level);
  log::StandardLogger().SetOutput(log::StderrOutput());
  ASSERT_FALSE(r);
  std::lock_guard<std::mutex> l(mu);
  // The failure is logged with the key's SHA256 fingerprint, never the PEM "PRIVATE KEY" text,
  // even at trace level with KXT_DEBUG=all.
  EXPECT_THAT(logged, HasSubstr("Failed to import SSH Certificate and Private key into disk store"));
  EXPECT_THAT(logged, HasSubstr("SHA256:"));
  EXPECT_THAT(logged, Not(HasSubstr("PRIVATE KEY")));
  // No file left under the data directory may hold the private key either.
  for (const auto& e : std::filesystem::recursive_directory_iterator(Data())) {
    if (e.is_regular_file()) {
      EXPECT_THAT(ssh::testing::ReadFile(e.path()), Not(HasSubstr("PRIVATE KEY"))) << e.path();
    }
  }
}

}  // namespace
}  // namespace kx::localkx::sshto
