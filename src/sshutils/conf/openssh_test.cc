// Interoperability with OpenSSH: what the writer produces and what resolution
// decides must agree with `ssh -G`.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "base/context.h"
#include "base/process.h"
#include "sshutils/conf/config.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/resolve.h"
#include "sshutils/conf/testutil.h"

namespace kx::sshutils::conf {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

using SshG = std::map<std::string, std::vector<std::string>>;

// The comparisons with OpenSSH run only when this path is executable. The ssh-dependent tests skip
// without it, while TenThousandBlocks still runs and leaves out only its ssh part.
bool HaveSsh() { return ::access("/usr/bin/ssh", X_OK) == 0; }

// `ssh -G -F file host`: option name -> values in order.
SshG RunSshG(const std::string& file, const std::string& host) {
  // The output is split at each line's first space into the option name and the rest, with
  // repeated names collected in order. If ssh cannot run, the EXPECT fails and an empty map is
  // returned, so every lookup on it yields an empty vector.
  ProcessOptions opts;
  opts.argv = {"/usr/bin/ssh", "-G", "-F", file, host};
  auto r = RunProcess(Context::Background(), opts);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  EXPECT_TRUE(r->status.Success()) << r->err;
  SshG out;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    // Only the first space splits, so a value with spaces survives whole: "identityfile /tmp/id
    // one" gives key "identityfile" and value "/tmp/id one".
    out[line.substr(0, sp)].push_back(line.substr(sp + 1));
  }
  return out;
}

// A global block, a Host block that sets one option of each value kind, and a Match block are
// written with Config::String. Both ssh -G and this reader then read that text.
TEST(OpenSSHTest, WrittenConfigurationMeansTheSame) {
  if (!HaveSsh()) GTEST_SKIP() << "no /usr/bin/ssh";
  TempDir d;
  auto global = std::make_shared<Host>();
  global->LogLevel = "ERROR";
  auto web = std::make_shared<Host>();
  // "!nothing" is a negated pattern that doesn't exclude "web", so the block holds for "web" under
  // both readings of pattern lists.
  web->Host_ = std::vector<std::string>{"web", "!nothing"};
  web->AddressFamily = "inet";                            // text
  web->AddKeysToAgent = OptCONFIRM;                       // choice
  web->BatchMode = true;                                  // flag
  web->CanonicalDomains = std::vector<std::string>{"lan"};
  web->CertificateFile = std::vector<std::string>{"/tmp/c d-cert.pub"};  // quoted path
  web->Ciphers = std::vector<std::string>{"aes128-ctr", "aes256-ctr"};   // comma list
  web->Compression = false;
  web->ConnectionAttempts = 3;                            // integer
  web->ControlMaster = OptAUTO;
  web->ControlPersist.emplace();
  // ssh -G reports ControlPersist in seconds, so "10m" is expected back as "600".
  ASSERT_TRUE(web->ControlPersist->Parse("10m"));
  web->DynamicForward = HostPort{"", 1080, false};
  web->ForwardX11Timeout = Duration::FromSeconds(3600);
  web->GlobalKnownHostsFile = std::vector<std::string>{"/g1", "/g2"};  // space list
  web->HostName = "web.example";
  web->IdentityFile = std::vector<std::string>{"/tmp/id one", "/tmp/id2"};
  web->IPQoS = std::vector<std::string>{"af21", "cs1"};
  Forward lf, rf;
  ASSERT_TRUE(lf.Parse("8080 localhost:80"));
  ASSERT_TRUE(rf.Parse("*:9090 localhost:90"));
  web->LocalForward = ForwardList{std::make_shared<const Forward>(lf)};
  web->RemoteForward = ForwardList{std::make_shared<const Forward>(rf)};
  web->Port = 2222;
  web->ProxyJump = std::vector<std::string>{"j1", "j2"};
  // 1 << 30 bytes with a 3600-second interval is reported by ssh as "1073741824 3600".
  web->RekeyLimit = RekeyLimit{Size{1 << 30, std::nullopt}, Duration::FromSeconds(3600)};
  web->RequestTTY = OptFORCE;
  web->SendEnv = std::vector<std::string>{"LANG", "LC_*"};
  web->StrictHostKeyChecking = OptACCEPTNEW;
  web->Tunnel = OptPOINT2POINT;
  web->User = "alice";
  web->UserKnownHostsFile = std::vector<std::string>{"/k1", "/k 2"};
  auto m = std::make_shared<Host>();
  // The exec command is one word containing a space, so the writer must quote it for ssh to read
  // it as one argument; "test -n x" succeeds.
  m->Match = std::vector<std::string>{"exec", "test -n x", "originalhost", "web"};
  m->ServerAliveInterval = 30;
  auto text = Config{{global, web, m}}.String();
  ASSERT_TRUE(text) << text.error().Message();
  std::string file = d.Write("config", *text);

  SshG g = RunSshG(file, "web");
  // ssh -G prints lowercase option names, joins comma lists with commas and space lists with
  // spaces, and brackets forward hosts.
  SshG want = {
      {"addressfamily", {"inet"}},
      {"addkeystoagent", {"confirm"}},
      {"batchmode", {"yes"}},
      {"canonicaldomains", {"lan"}},
      {"certificatefile", {"/tmp/c d-cert.pub"}},
      {"ciphers", {"aes128-ctr,aes256-ctr"}},
      {"compression", {"no"}},
      {"connectionattempts", {"3"}},
      {"controlmaster", {"auto"}},
      {"controlpersist", {"600"}},
      {"dynamicforward", {"1080"}},
      {"forwardx11timeout", {"3600"}},
      {"globalknownhostsfile", {"/g1 /g2"}},
      {"hostname", {"web.example"}},
      {"identityfile", {"/tmp/id one", "/tmp/id2"}},
      {"ipqos", {"af21 cs1"}},
      {"localforward", {"8080 [localhost]:80"}},
      {"loglevel", {"ERROR"}},
      {"port", {"2222"}},
      {"proxyjump", {"j1,j2"}},
      {"rekeylimit", {"1073741824 3600"}},
      {"remoteforward", {"[*]:9090 [localhost]:90"}},
      {"requesttty", {"force"}},
      {"sendenv", {"LANG", "LC_*"}},
      {"serveraliveinterval", {"30"}},
      {"stricthostkeychecking", {"accept-new"}},
      {"tunnel", {"point-to-point"}},
      {"user", {"alice"}},
      {"userknownhostsfile", {"/k1 /k 2"}},
  };
  // g[k] inserts an empty vector for an option ssh didn't print, so a missing option fails as a
  // mismatch and the written text is shown.
  for (const auto& [k, v] : want) EXPECT_EQ(g[k], v) << k << "\n" << *text;

  // Read back by our own reader, the same text comes out.
  auto again = ParseSSHConfig(file, false);
  ASSERT_TRUE(again) << again.error().Message();
  // A write, a parse and a second write must give identical text.
  EXPECT_EQ(*again->String(), *text);
}

// The options both sides report for a resolved host, in ssh -G's terms.
SshG Ours(const Config& c, const std::string& host) {
  // The first resolved block, with defaults filled in, is put in ssh -G's names and formats. These
  // dereferences rely on PopulateDefaults having set User, Port, LogLevel, Compression and
  // IdentityFile.
  Host h = *c.GetConfigForHost(host).hosts[0];
  h.PopulateDefaults();
  SshG out;
  out["user"] = {*h.User};
  out["port"] = {std::to_string(*h.Port)};
  // Without a HostName the host as given is reported, as ssh -G does.
  out["hostname"] = {h.HostName ? *h.HostName : host};
  std::string level = *h.LogLevel;
  for (char& ch : level) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  out["loglevel"] = {level};
  out["compression"] = {*h.Compression ? "yes" : "no"};
  // IdentityFile is compared only when its first path starts with "/"; any other form is left out
  // of the comparison.
  if (h.IdentityFile->front().starts_with("/")) out["identityfile"] = *h.IdentityFile;
  return out;
}

// The file is parsed once. For each host, only the options Ours reports are compared, and an
// option ssh omits compares as an empty list.
void ExpectAgreement(const std::string& file, const std::vector<std::string>& hosts) {
  auto c = ParseSSHConfig(file, false);
  ASSERT_TRUE(c) << c.error().Message();
  for (const auto& host : hosts) {
    SshG ours = Ours(*c, host);
    SshG theirs = RunSshG(file, host);
    for (const auto& [k, v] : ours) EXPECT_EQ(v, theirs[k]) << k << " for " << host << " in " << file;
  }
}

TEST(OpenSSHTest, HostBlocksAgree) {
  if (!HaveSsh()) GTEST_SKIP() << "no /usr/bin/ssh";
  TempDir d;
  // The top-level Port 2000 comes before any Host line, so it applies to every host and, being
  // first, wins over Port 2201. For web1, User comes from "web*" and not from the later "web1"
  // block.
  std::string file = d.Write("config",
                             "Port 2000\n"
                             "Host web*\n  User webuser\n  Port 2201\n  IdentityFile /id/web\n"
                             "Host *.example.com\n  HostName real.example.net\n  LogLevel VERBOSE\n"
                             "Host web1\n  User ignored\n  IdentityFile /id/web1\n  IdentityFile /id/web\n"
                             "Host db?\n  Compression yes\n"
                             "Host *\n  User other\n  LogLevel ERROR\n  IdentityFile /id/all\n");
  ExpectAgreement(file, {"web1", "web2", "db1", "a.example.com", "web.example.com", "other"});
}

TEST(OpenSSHTest, MatchBlocksAgree) {
  if (!HaveSsh()) GTEST_SKIP() << "no /usr/bin/ssh";
  TempDir d;
  std::string flag = d.Write("flag", "");
  // The flag file exists, so the "test -f" criterion holds and only the host criterion decides.
  // "exec false" never holds, so Compression keeps its default. "%h" is expanded before "test"
  // runs.
  std::string file = d.Write("config",
                             "Match host web1\n  User m1\n"
                             "Match originalhost db*\n  Port 2400\n"
                             "Match exec \"test -f " + flag + "\" host web*\n  LogLevel VERBOSE\n"
                             "Match exec false\n  Compression yes\n"
                             "Match exec \"test %h = db2\"\n  HostName db2.real\n"
                             "Match user nobody\n  Port 1\n"
                             "Match all\n  IdentityFile /id/all\n"
                             "Host *\n  User fallback\n  Port 2200\n");
  ExpectAgreement(file, {"web1", "web2", "db1", "db2", "x"});
}

TEST(OpenSSHTest, IncludeTreesAgree) {
  if (!HaveSsh()) GTEST_SKIP() << "no /usr/bin/ssh";
  TempDir d;
  d.Write("conf.d/10-web.conf", "Host web*\r\n  User web10\r\n  Include " + d.path() + "/nested/*.conf\r\n");
  d.Write("conf.d/20-all.conf", "Host *\n  User all20\n  Port 2020\n");
  d.Write("conf.d/ignored.txt", "Host *\n  User txt\n");
  d.Write("nested/port.conf", "  Port 2110\n  LogLevel VERBOSE");
  std::string file = d.Write("config",
                             "IdentityFile /id/top\r\n"
                             "Include " + d.path() + "/conf.d/*.conf\r\n"
                             "Include " + d.path() + "/none/*.conf\r\n"
                             "Host db\r\n  Compression yes\r\n");
  ExpectAgreement(file, {"web1", "db", "x"});
}

// Where the two differ by this system's own rules, the difference is pinned.
TEST(OpenSSHTest, KnownDifferences) {
  if (!HaveSsh()) GTEST_SKIP() << "no /usr/bin/ssh";
  // In each case below, our result and ssh's are asserted to differ in a fixed way.
  TempDir d;
  // Pattern lists: here every pattern must hold; OpenSSH needs any one
  // positive match and no negated one.
  std::string lists = d.Write("lists", "Host a b\n  Port 1001\nHost !c\n  User notc\n");
  auto c = ParseSSHConfig(lists, false);
  ASSERT_TRUE(c);
  // "a" doesn't match both "a" and "b" here, so Port stays at the default 22. "x" matches "!c"
  // alone, which ssh doesn't accept as a match.
  EXPECT_EQ(Ours(*c, "a")["port"], std::vector<std::string>{"22"});
  EXPECT_EQ(RunSshG(lists, "a")["port"], std::vector<std::string>{"1001"});
  EXPECT_EQ(Ours(*c, "x")["user"], std::vector<std::string>{"notc"});
  EXPECT_NE(RunSshG(lists, "x")["user"], std::vector<std::string>{"notc"});

  // Host patterns are lowercased here; OpenSSH lowercases only the name.
  std::string upper = d.Write("upper", "Host DB?\n  Port 1003\n");
  auto u = ParseSSHConfig(upper, false);
  ASSERT_TRUE(u);
  // "DB?" is lowercased to "db?" here and matches "db1"; in ssh the pattern stays uppercase and
  // doesn't match.
  EXPECT_EQ(Ours(*u, "db1")["port"], std::vector<std::string>{"1003"});
  EXPECT_EQ(RunSshG(upper, "db1")["port"], std::vector<std::string>{"22"});

  // Match user: here the remote user of the expansion facts (the caller's,
  // or set by an exec criterion); OpenSSH the User merged so far.
  std::string mu = d.Write("matchuser", "Host *\n  User bob\nMatch user bob\n  Port 1005\n");
  auto mus = ParseSSHConfig(mu, false);
  ASSERT_TRUE(mus);
  // GetConfigForHost is given only the host name, so the User bob merged from "Host *" doesn't
  // make "Match user bob" hold here.
  EXPECT_EQ(Ours(*mus, "a")["port"], std::vector<std::string>{"22"});
  EXPECT_EQ(RunSshG(mu, "a")["port"], std::vector<std::string>{"1005"});

  // Match host: here the name as given; OpenSSH the name after HostName.
  std::string mh = d.Write("matchhost", "Host a\n  HostName b\nMatch host a\n  Port 1004\n");
  auto m = ParseSSHConfig(mh, false);
  ASSERT_TRUE(m);
  // Here "Match host a" tests "a" and holds; ssh tests "b" after HostName and doesn't.
  EXPECT_EQ(Ours(*m, "a")["port"], std::vector<std::string>{"1004"});
  EXPECT_EQ(RunSshG(mh, "a")["port"], std::vector<std::string>{"22"});

  // Include: a relative path is looked up in the current directory, then
  // beside the first file; OpenSSH looks in ~/.ssh.
  d.Write("rel.conf", "Port 1002\n");
  std::string rel = d.Write("relative", "Include rel.conf\n");
  auto r = ParseSSHConfig(rel, false);
  ASSERT_TRUE(r);
  // rel.conf is written beside the including file, so it is found here; ssh doesn't find it and
  // keeps port 22.
  EXPECT_EQ(Ours(*r, "h")["port"], std::vector<std::string>{"1002"});
  EXPECT_EQ(RunSshG(rel, "h")["port"], std::vector<std::string>{"22"});
}

// Parsing and resolving a large file stays linear; the timings are printed
// next to ssh -G's on the same file.
TEST(OpenSSHTest, TenThousandBlocks) {
  // There are 10000 Host blocks and a Match block after every hundredth one. host9999 gets Port
  // 1000 + 9999 % 5000 = 5999 and HostName h9999.example.
  TempDir d;
  std::string text = "IdentityFile /id/global\n";
  for (int i = 0; i < 10000; ++i) {
    text += fmt::format("Host host{0}\n  HostName h{0}.example\n  Port {1}\n  User u{0}\n", i, 1000 + i % 5000);
    if (i % 100 == 0) text += fmt::format("Match originalhost host{}*\n  IdentityFile /id/{}\n", i / 100, i);
  }
  std::string file = d.Write("big", text);
  auto start = std::chrono::steady_clock::now();
  auto c = ParseSSHConfig(file, false);
  ASSERT_TRUE(c) << c.error().Message();
  auto parsed = std::chrono::steady_clock::now();
  Host h = *c->GetConfigForHost("host9999").hosts[0];
  auto resolved = std::chrono::steady_clock::now();
  EXPECT_EQ(*h.HostName, "h9999.example");
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("10000 blocks: parse %.1f ms, resolve %.1f ms\n", ms(start, parsed), ms(parsed, resolved));
  // Only parse plus resolve time is asserted, against a 20,000 ms bound; the printed timings are
  // for comparison.
  EXPECT_LT(ms(start, resolved), 20000.0);
  // Without ssh, the test still checks our own parse and resolve and skips only the ssh timing.
  if (HaveSsh()) {
    auto s0 = std::chrono::steady_clock::now();
    SshG g = RunSshG(file, "host9999");
    auto s1 = std::chrono::steady_clock::now();
    EXPECT_EQ(g["hostname"], std::vector<std::string>{"h9999.example"});
    std::printf("10000 blocks: ssh -G %.1f ms\n", ms(s0, s1));
  }
}

}  // namespace
}  // namespace kx::sshutils::conf
