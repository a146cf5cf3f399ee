/*
 * Tests the host-key checker end to end: each case writes a known_hosts file into a temporary
 * directory, loads it with Init through Checker, asks GetHostkeyStatus about a name, address and
 * key, and maps the two results with GetHostkeyPromptStatus. Other tests cover hashed names and
 * their salts, Marshal, the rewrite done by AddToKnownHosts, and the proxy command's host key. The
 * concurrency test starts KX_HOSTKEYDRIVER processes that write one file while this process reads
 * it without a lock. The interop test needs the sshd fixture and the ssh and ssh-keygen tools. All
 * tests share one set of keys made once.
 */
#include "sshutils/hostkeys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appdir/appdir.h"
#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "lib/ssh/cert.h"
#include "lib/ssh/knownhosts.h"
#include "lib/ssh/sshd_fixture.h"
#include "lib/ssh/test_util.h"

namespace kx::sshutils {
namespace {

using ssh::testing::ReadFile;
using ssh::testing::Sh;
using ssh::testing::TempDir;
using ssh::testing::WriteFile;

// a and b are two distinct keys of one type, rsa is of another type, and ca and other_ca sign host
// certificates; cases rely on these type relations, e.g. a against b gives INCORRECT while a
// against rsa gives INCORRECT_TYPE.
struct Keys {
  ssh::PrivateKey a, b, rsa, ca, other_ca;
  static const Keys& Get() {
    // A function-local static is initialised once, even when tests run on several threads, so the
    // keys, including the 2048-bit RSA key, are generated once per test binary.
    static const Keys k = [] {
      Keys k;
      k.a = *ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
      k.b = *ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
      k.rsa = *ssh::PrivateKey::Generate(ssh::KeyKind::kRsa, 2048);
      k.ca = *ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
      k.other_ca = *ssh::PrivateKey::Generate(ssh::KeyKind::kEd25519);
      return k;
    }();
    return k;
  }
};

// Builds "[marker ]hosts key\n"; e.g. Line("web", k.a, "@revoked") gives "@revoked web " plus a's
// authorized-key text plus a newline, so several calls concatenate into a whole file.
std::string Line(std::string_view hosts, const ssh::PrivateKey& k, std::string_view marker = "") {
  return (marker.empty() ? "" : std::string(marker) + " ") + std::string(hosts) + " " + k.Public().AuthorizedKey() +
         "\n";
}

// Only the key, the host type, the principals and the signing CA are set; cases vary the
// principals (name listed or not) and the CA (trusted or other_ca).
ssh::PublicKey HostCert(const ssh::PrivateKey& key, ssh::PrivateKey ca, std::vector<std::string> principals) {
  ssh::Certificate c;
  c.key = key.Public();
  c.type = uint32_t(ssh::CertType::kHost);
  c.valid_principals = std::move(principals);
  return *ssh::SignCertificate(c, ca);
}

// EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a value; a
// failed Init is recorded and the checker is still returned.
HostkeyChecker Checker(const std::string& file) {
  HostkeyChecker c;
  c.UserKnownHostsFile = {file};
  EXPECT_TRUE(c.Init());
  return c;
}

RemoteAddr Tcp(std::string ip, int port = 22) { return RemoteAddr{RemoteAddr::Kind::kTCP, std::move(ip), port}; }

// A line whose key does not decode: the key's text cut to 40 characters (still
// well-formed base64), or not base64 at all.
std::string TruncatedLine(std::string_view hosts, const ssh::PrivateKey& k) {
  // For an ed25519 key "ssh-ed25519 " is 12 characters, so 52 keeps the type word and 40 base64
  // characters, a multiple of 4 that decodes to fewer bytes than the key needs.
  return std::string(hosts) + " " + k.Public().AuthorizedKey().substr(0, 12 + 40) + "\n";
}
// The type word is valid, so the line still splits into fields and only the key decode fails.
std::string NotBase64Line(std::string_view hosts) { return std::string(hosts) + " ssh-ed25519 !!!not-base64!!!\n"; }

TEST(HostKeys, PromptCodes) {
  const Keys& k = Keys::Get();
  struct Case {
    std::string name;
    std::string file;
    std::string host;
    std::optional<RemoteAddr> addr;
    ssh::PublicKey key;
    std::function<void(HostkeyChecker&)> setup;
    HostkeyPromptStatus want;
  };
  // Each case: file text (empty means no file is written), host name, optional address, presented
  // key, optional setup and the expected code. An earlier line with another key does not hide a
  // later matching one, a @revoked line anywhere overrides a match, and the host and address
  // results combine, e.g. name with key b but address with key a gives DNSSPOOFED_UNCHANGED.
  std::vector<Case> cases = {
      {"no file", "", "web", Tcp("10.0.0.5"), k.a.Public(), nullptr, HOSTKEY_NEW},
      {"stale line then current", Line("web", k.b) + Line("web", k.a) + Line("10.0.0.5", k.a), "web",
       Tcp("10.0.0.5"), k.a.Public(), nullptr, HOSTKEY_KNOWN},
      {"revoked wins over an earlier plain line", Line("web", k.a) + Line("*", k.a, "@revoked"), "web",
       Tcp("10.0.0.5"), k.a.Public(), nullptr, HOSTKEY_REVOKED},
      {"other type only", Line("web", k.a), "web", std::nullopt, k.rsa.Public(), nullptr, HOSTKEY_INCORRECT_TYPE},
      {"same type, other key", Line("web", k.b), "web", std::nullopt, k.a.Public(), nullptr, HOSTKEY_INCORRECT},
      {"loopback without authentication", "", "web", Tcp("127.0.0.1"), k.a.Public(),
       [](HostkeyChecker& c) { c.NoHostAuthenticationForLocalhost = true; }, HOSTKEY_KNOWN},
      {"loopback with an alias still checks", "", "web", Tcp("127.0.0.1"), k.a.Public(),
       [](HostkeyChecker& c) {
         // With the alias set the loopback shortcut no longer applies, so the same empty file
         // gives NEW instead of KNOWN.
         c.NoHostAuthenticationForLocalhost = true;
         c.HostKeyAlias = "alias";
       },
       HOSTKEY_NEW},
      {"alias replaces the name", Line("alias", k.a), "web", std::nullopt, k.a.Public(),
       [](HostkeyChecker& c) { c.HostKeyAlias = "alias"; }, HOSTKEY_KNOWN},
      {"name is the address: no address check", Line("10.0.0.5", k.a), "10.0.0.5", Tcp("10.0.0.5"),
       k.a.Public(), nullptr, HOSTKEY_KNOWN},
      {"address not recorded", Line("web", k.a), "web", Tcp("10.0.0.5"), k.a.Public(), nullptr,
       HOSTKEY_VALID_ADD_IP},
      {"address check off", Line("web", k.a), "web", Tcp("10.0.0.5"), k.a.Public(),
       [](HostkeyChecker& c) { c.CheckHostIP = false; }, HOSTKEY_KNOWN},
      {"address recorded with another key", Line("web", k.a) + Line("10.0.0.5", k.b), "web", Tcp("10.0.0.5"),
       k.a.Public(), nullptr, HOSTKEY_VALID_IP_CHANGED},
      {"name changed, address holds the key", Line("web", k.b) + Line("10.0.0.5", k.a), "web", Tcp("10.0.0.5"),
       k.a.Public(), nullptr, HOSTKEY_DNSSPOOFED_UNCHANGED},
      {"name changed, address unknown", Line("web", k.b), "web", Tcp("10.0.0.5"), k.a.Public(), nullptr,
       HOSTKEY_DNSSPOOFED_UNKNOWN},
      {"both changed to other keys", Line("web", k.b) + Line("10.0.0.5", k.ca), "web", Tcp("10.0.0.5"),
       k.a.Public(), nullptr, HOSTKEY_DNSSPOOFED_CHANGED},
      {"proxy command: no address check", Line("web", k.a), "web", Tcp("10.0.0.5"), k.a.Public(),
       [](HostkeyChecker& c) { c.ProxyCommand = true; }, HOSTKEY_KNOWN},
      {"pattern, any case", Line("*.EXAMPLE.com", k.a), "Web.example.COM", std::nullopt, k.a.Public(), nullptr,
       HOSTKEY_KNOWN},
      {"port 2222 in the form ssh records", Line("[web]:2222", k.a) + Line("[10.0.0.5]:2222", k.a), "web",
       Tcp("10.0.0.5", 2222), k.a.Public(), nullptr, HOSTKEY_KNOWN},
      {"port in host:port form", Line("web:2222", k.a), "web", std::nullopt, k.a.Public(),
       [](HostkeyChecker& c) { c.Port = 2222; }, HOSTKEY_KNOWN},
      {"hashed name with port", Line(*HashHostEntry("[web]:2222"), k.a), "web", std::nullopt, k.a.Public(),
       [](HostkeyChecker& c) { c.Port = 2222; }, HOSTKEY_KNOWN},
      {"certificate from a trusted authority", Line("web", k.ca, "@cert-authority"), "web", std::nullopt,
       HostCert(k.a, k.ca, {"web"}), nullptr, HOSTKEY_KNOWN},
      // Address entries are never consulted for a certificate.
      {"certificate, address check on", Line("web", k.ca, "@cert-authority") + Line("10.0.0.5", k.a), "web",
       Tcp("10.0.0.5"), HostCert(k.a, k.ca, {"web"}), nullptr, HOSTKEY_VALID_ADD_IP},
      {"certificate without the principal", Line("web", k.ca, "@cert-authority"), "web", Tcp("10.0.0.5"),
       HostCert(k.a, k.ca, {"other"}), nullptr, HOSTKEY_INVALID_CERT},
      {"certificate of another authority", Line("web", k.ca, "@cert-authority"), "web", std::nullopt,
       HostCert(k.a, k.other_ca, {"web"}), nullptr, HOSTKEY_INCORRECT},
      {"revoked authority", Line("web", k.ca, "@cert-authority") + Line("*", k.ca, "@revoked"), "web",
       std::nullopt, HostCert(k.a, k.ca, {"web"}), nullptr, HOSTKEY_REVOKED},
      // Lines whose key does not decode are no entries at all.
      {"only a truncated key", TruncatedLine("web6", k.a), "web6", std::nullopt, k.a.Public(), nullptr, HOSTKEY_NEW},
      {"only a key that is not base64", NotBase64Line("web6"), "web6", std::nullopt, k.a.Public(), nullptr,
       HOSTKEY_NEW},
      {"address line truncated", Line("web1", k.a) + TruncatedLine("10.0.0.1", k.a), "web1", Tcp("10.0.0.1"),
       k.a.Public(), nullptr, HOSTKEY_VALID_ADD_IP},
      {"broken lines beside good ones", NotBase64Line("web1,10.0.0.1") + Line("web1", k.a) +
                                            TruncatedLine("web1", k.a) + Line("10.0.0.1", k.a),
       "web1", Tcp("10.0.0.1"), k.a.Public(), nullptr, HOSTKEY_KNOWN},
      {"broken line of another type beside another key", TruncatedLine("web1", k.rsa) + Line("web1", k.b), "web1",
       std::nullopt, k.a.Public(), nullptr, HOSTKEY_INCORRECT},
      {"revoked certified key", Line("web", k.ca, "@cert-authority") + Line("web", k.a, "@revoked"), "web",
       std::nullopt, HostCert(k.a, k.ca, {"web"}), nullptr, HOSTKEY_REVOKED},
  };
  // Each case gets its own directory, so no file written by one case is seen by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir / "known_hosts";
    if (!c.file.empty()) WriteFile(file, c.file);
    HostkeyChecker ch = Checker(file);
    if (!c.addr) ch.CheckHostIP = false;  // with the check on, no address means "address unknown"
    // Setup runs after Init, so Port, HostKeyAlias, CheckHostIP and the other fields it sets are
    // read at lookup time, not at load time.
    if (c.setup) c.setup(ch);
    HostkeyStatus st = ch.GetHostkeyStatus(c.host, c.addr, c.key);
    EXPECT_EQ(GetHostkeyPromptStatus(st.host, st.address), c.want);
  }
}

TEST(HostKeys, EntriesAndErrors) {
  const Keys& k = Keys::Get();
  TempDir dir;
  WriteFile(dir / "kh", Line("web", k.b) + Line("web", k.a) + Line("web", k.a, "@revoked"));
  HostkeyChecker ch = Checker(dir / "kh");
  HostkeyStatus st = ch.GetHostkeyStatus("web", std::nullopt, k.a.Public());
  ASSERT_TRUE(st.host.has_value());
  EXPECT_TRUE(st.host->Is(ErrHostRevoked));
  ASSERT_TRUE(st.host_entry);
  // Line numbers count from 1 and the marker is stored without its "@".
  EXPECT_EQ(st.host_entry->Line(), 3);
  EXPECT_EQ(st.host_entry->Marker(), "revoked");
  EXPECT_EQ(st.host_entry->File(), dir / "kh");

  // An unreadable file fails the checker; a missing one does not.
  HostkeyChecker missing;
  missing.UserKnownHostsFile = {dir / "none"};
  EXPECT_TRUE(missing.Init());
  // root ignores permission bits and would open a mode-0000 file, so the unreadable-file check
  // only runs for other users.
  if (getuid() != 0) {
    WriteFile(dir / "locked", "", 0000);
    HostkeyChecker locked;
    locked.UserKnownHostsFile = {dir / "locked"};
    EXPECT_FALSE(locked.Init());
  }
}

TEST(HostKeys, HashHostEntry) {
  // A fixed 20-byte salt makes the hash deterministic and lets HashedSalt return exactly that
  // salt.
  std::string salt(20, 'x');
  auto a = HashHostEntry("web", salt);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *HashHostEntry("web", salt));
  EXPECT_EQ(*HashedSalt(*a), salt);
  // Without a salt each call draws fresh bytes, so two hashes of one name differ while each salt
  // is still 20 bytes.
  auto r1 = HashHostEntry("web"), r2 = HashHostEntry("web");
  EXPECT_NE(*r1, *r2);
  EXPECT_EQ(HashedSalt(*r1)->size(), 20u);
  KnownHost e("", {*r1}, Keys::Get().a.Public(), "", "f", 1);
  EXPECT_TRUE(e.Matches("web"));
  // A hashed name matches byte for byte, so "WEB" hashes to another digest; only plain patterns
  // are lower-cased.
  EXPECT_FALSE(e.Matches("WEB"));
  // Inputs covered: no fields, an empty salt, version 2, a salt that is not base64, and a salt of
  // 1025 characters.
  for (std::string bad : std::vector<std::string>{"|1|", "|1||x", "|2|abcd|x", "|1|@@@@|x", "|1|" + std::string(1025, 'A') + "|x"})
    EXPECT_TRUE(HashedSalt(bad).error().Is(ErrInvalidHash)) << bad;
}

TEST(HostKeys, Marshal) {
  const Keys& k = Keys::Get();
  HostKeyEntry e{"", {"a", "b"}, k.a.Public(), ""};
  // Hosts are joined with commas and an empty comment adds nothing after the key.
  EXPECT_EQ(e.Marshal(), "a,b " + k.a.Public().AuthorizedKey() + "\n");
  HostKeyEntry m{"@cert-authority", {"*.x"}, k.a.Public(), "note"};
  // The marker is written as given, "@" included, and a comment follows the key after one space.
  EXPECT_EQ(m.Marshal(), "@cert-authority *.x " + k.a.Public().AuthorizedKey() + " note\n");
}

TEST(HostKeys, AddToKnownHostsRewrites) {
  const Keys& k = Keys::Get();
  TempDir dir;
  std::string f = dir / "sub/known_hosts";
  std::filesystem::create_directories(dir / "sub");
  // 100*1024+1 bytes, above kMaxKnownHostsLine, so the rewrite must copy this line unparsed.
  std::string big = "x" + std::string(100 * 1024, 'y');
  std::string garbage = "\x01garbage \xff line";
  WriteFile(f,
            "# comment\r\n" + garbage + "\n" + Line("web,other", k.b) + Line("web", k.rsa) + big + "\n" +
                Line("keep", k.b) + Line("*", k.a, "@revoked"),
            0640);
  Context ctx = Context::Background();
  ASSERT_TRUE(AddToKnownHosts(ctx, f, {"", {"web"}, k.a.Public(), ""}));
  std::string got = ReadFile(f);
  // The comment loses its CR, the matching line is gone, and the new entry comes last.
  EXPECT_EQ(got, "# comment\n" + garbage + "\n" + Line("web", k.rsa) + big + "\n" + Line("keep", k.b) +
                     Line("*", k.a, "@revoked") + Line("web", k.a));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The rewritten file keeps the mode of the file it replaces.
  EXPECT_EQ(st.st_mode & 07777, 0640);
  // The lock file is left beside the file after the write.
  EXPECT_TRUE(std::filesystem::exists(f + ".lock"));

  // The long line is skipped when loading; the revoked line after it counts.
  HostkeyChecker ch = Checker(f);
  // The long line is skipped without stopping the load, so the @revoked wildcard line after it
  // still overrides the appended "web" line with key a.
  HostkeyStatus s = ch.GetHostkeyStatus("web", std::nullopt, k.a.Public());
  EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_REVOKED);

  // A new file is 0644 in a new 0700 directory; NUL and devices are left alone.
  std::string nf = dir / "new/dir/kh";
  // Both missing directories are created before the file is written.
  ASSERT_TRUE(AddToKnownHosts(ctx, nf, {"", {"web"}, k.a.Public(), ""}));
  ASSERT_EQ(stat(nf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ASSERT_EQ(stat((dir / "new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // "NUL" is a relative name; the call succeeds without creating a file of that name in the
  // working directory.
  EXPECT_TRUE(AddToKnownHosts(ctx, "NUL", {"", {"web"}, k.a.Public(), ""}));
  EXPECT_FALSE(std::filesystem::exists("NUL"));
  // A character device is not replaced by a regular file.
  EXPECT_TRUE(AddToKnownHosts(ctx, "/dev/null", {"", {"web"}, k.a.Public(), ""}));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  // A symbolic link keeps pointing at the file, which gets the line.
  std::filesystem::create_symlink(f, dir / "link");
  // The rewrite writes through the link to its target instead of replacing the link with a file.
  ASSERT_TRUE(AddToKnownHosts(ctx, dir / "link", {"", {"viaLink"}, k.b.Public(), ""}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_THAT(ReadFile(f), testing::EndsWith(Line("viaLink", k.b)));
}

TEST(HostKeys, ProxyCommandHostKey) {
  TempDir dir;
  appdir::Appdir d;
  d.Data = dir / "data";
  Context ctx = appdir::WithContext(Context::Background(), d);
  auto s1 = GetProxyCommandHostKey(ctx, "one");
  auto s2 = GetProxyCommandHostKey(ctx, "two");
  ASSERT_TRUE(s1) << s1.error().Message();
  ASSERT_TRUE(s2);
  // Both hosts get the same key: it is made on the first call and loaded on the second.
  EXPECT_EQ((*s1)->Public(), (*s2)->Public());
  EXPECT_EQ((*s1)->Public().Bits(), 1024);
  struct stat st;
  ASSERT_EQ(stat((dir / "data/proxycommand_host_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  HostkeyChecker ch = Checker(dir / "data/proxycommand_known_hosts");
  // No address is passed, so the address check is turned off to keep it from reporting "address
  // unknown".
  ch.CheckHostIP = false;
  // One entry per host, "one" and "two", both holding the same key.
  EXPECT_EQ(ch.knownHosts.size(), 2u);
  for (auto n : {"one", "two"}) {
    auto s = ch.GetHostkeyStatus(n, std::nullopt, (*s1)->Public());
    EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_KNOWN) << n;
  }
}

// Processes racing on one data directory and one known_hosts file.
TEST(HostKeys, ConcurrentProcesses) {
  TempDir dir;
  std::vector<std::unique_ptr<Process>> procs;
  for (int i = 0; i < 8; ++i) {
    ProcessOptions o;
    // Eight processes race to create the key and to add a distinct host to one known_hosts file.
    o.argv = {KX_HOSTKEYDRIVER, "proxykey", dir / "d", "host" + std::to_string(i)};
    auto p = Process::Start(Context::Background(), std::move(o));
    ASSERT_TRUE(p);
    procs.push_back(std::move(*p));
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait().code, 0);
  auto entries = Checker(dir / "d/proxycommand_known_hosts").knownHosts;
  // Eight entries with one shared key show that exactly one key was created and that no addition
  // was lost.
  ASSERT_EQ(entries.size(), 8u);
  for (const auto& e : entries) EXPECT_EQ(e.Pubkey(), entries[0].Pubkey());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "d")) names.push_back(e.path().filename());
  // Only the two files and their two locks remain; a leftover temporary file from the atomic
  // replace would fail this.
  EXPECT_THAT(names, testing::UnorderedElementsAre("proxycommand_host_key", "proxycommand_host_key.lock",
                                                   "proxycommand_known_hosts", "proxycommand_known_hosts.lock"));
  struct stat st;
  ASSERT_EQ(stat((dir / "d/proxycommand_host_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Readers take no lock: every load during 500 additions sees whole lines.
  procs.clear();
  std::string kh = dir / "kh";
  for (int i = 0; i < 5; ++i) {
    ProcessOptions o;
    // Five writers each add 100 entries for their own prefix, 500 lines in all.
    o.argv = {KX_HOSTKEYDRIVER, "add", kh, "p" + std::to_string(i), "100"};
    auto p = Process::Start(Context::Background(), std::move(o));
    ASSERT_TRUE(p);
    procs.push_back(std::move(*p));
  }
  std::atomic<int> done{0};
  std::vector<int> codes(procs.size(), -1);
  {
    // jthreads join when this block ends, so codes is complete before it is checked below.
    std::vector<std::jthread> waiters;
    for (size_t i = 0; i < procs.size(); ++i)
      waiters.emplace_back([&, i] {
        codes[i] = procs[i]->Wait().code;
        ++done;
      });
  int loads = 0;
  for (bool last = false; !last;) {
    // done is read before the file, so the pass that sees every writer finished still reads the
    // file once more, checking the final state too.
    last = done == static_cast<int>(procs.size());
    std::string text = ReadFile(kh);
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // A writer that appended in place could leave a line without its newline; an atomic replace
      // never shows one.
      ASSERT_NE(nl, std::string_view::npos) << "partial last line";
      auto l = ssh::ParseKnownHostsLine(rest.substr(0, nl));
      // Every line must parse and yield an entry; a torn line would fail here.
      ASSERT_TRUE(l && l->has_value()) << rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
    }
    ++loads;
  }
  // More than one pass means at least one read happened while writers were still running.
  EXPECT_GT(loads, 1);
  }
  EXPECT_THAT(codes, testing::Each(0));
  // 5 writers times 100 additions.
  EXPECT_EQ(Checker(kh).knownHosts.size(), 500u);
}

// What OpenSSH's own tools write and read.
TEST(HostKeysOpenSSH, Interop) {
  ssh::testing::Sshd sshd;
  ASSERT_TRUE(sshd.ready());
  TempDir dir;
  Context ctx = Context::Background();
  auto host_key = ssh::ParseAuthorizedKey(sshd.HostKeyLine("ed25519"));
  ASSERT_TRUE(host_key);
  std::string port = std::to_string(sshd.port());
  std::string bracketed = "[127.0.0.1]:" + port;

  // Plain, hashed and port forms written here are found by ssh-keygen -F.
  std::string kh = dir / "kh";
  // The plain, hashed and bracketed "[ip]:port" forms are written through the same rewrite.
  ASSERT_TRUE(AddToKnownHosts(ctx, kh, {"", {"plainhost"}, host_key->key, ""}));
  ASSERT_TRUE(AddToKnownHosts(ctx, kh, {"", {*HashHostEntry("hashedhost")}, host_key->key, ""}));
  ASSERT_TRUE(AddToKnownHosts(ctx, kh, {"", {bracketed}, host_key->key, ""}));
  for (std::string n : std::vector<std::string>{"plainhost", "hashedhost", bracketed}) {
    std::string out;
    // ssh-keygen -F exits 0 only when it finds the name in the file.
    EXPECT_EQ(Sh("ssh-keygen -F '" + n + "' -f " + kh + " 2>&1", &out), 0) << n << out;
  }
  // ssh itself accepts the recorded key, strictly.
  std::string key = dir / "id";
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + key);
  sshd.Authorize(ReadFile(key + ".pub"));
  std::string out;
  EXPECT_EQ(Sh("ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + kh +
                   " -o HostKeyAlgorithms=ssh-ed25519 -o CheckHostIP=no -i " + key + " -p " + port +
                   " 127.0.0.1 echo ok 2>&1",
               &out),
            0)
      << out;

  // Files hashed by ssh-keygen -H, and trimmed by ssh-keygen -R.
  std::string f2 = dir / "kh2";
  WriteFile(f2, "web " + sshd.HostKeyLine("ed25519") + "10.1.2.3 " + sshd.HostKeyLine("ed25519"));
  // -H rewrites both names in place as hashed names, which the checker must match through their
  // salts.
  ASSERT_EQ(Sh("ssh-keygen -H -f " + f2 + " >/dev/null 2>&1"), 0);
  {
    HostkeyChecker ch = Checker(f2);
    auto s = ch.GetHostkeyStatus("web", Tcp("10.1.2.3"), host_key->key);
    EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_KNOWN);
  }
  ASSERT_EQ(Sh("ssh-keygen -R 10.1.2.3 -f " + f2 + " >/dev/null 2>&1"), 0);
  {
    HostkeyChecker ch = Checker(f2);
    auto s = ch.GetHostkeyStatus("web", Tcp("10.1.2.3"), host_key->key);
    // With the address line removed the name still matches, so only the address is reported as
    // new.
    EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_VALID_ADD_IP);
  }
  ASSERT_EQ(Sh("ssh-keygen -R web -f " + f2 + " >/dev/null 2>&1"), 0);
  {
    HostkeyChecker ch = Checker(f2);
    auto s = ch.GetHostkeyStatus("web", Tcp("10.1.2.3"), host_key->key);
    // With both lines removed nothing matches and the key is new.
    EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_NEW);
  }

  // Host certificates by ssh-keygen -s -h (principal 127.0.0.1) under a
  // hand-written authority line.
  auto cert = ssh::ParseAuthorizedKey(ReadFile(sshd.Path("host_ed25519-cert.pub")));
  ASSERT_TRUE(cert);
  std::string f3 = dir / "kh3";
  WriteFile(f3, "@cert-authority * " + sshd.HostCaLine());
  {
    HostkeyChecker ch = Checker(f3);
    auto s = ch.GetHostkeyStatus("127.0.0.1", Tcp("127.0.0.1", sshd.port()), cert->key);
    EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_KNOWN);
    // "otherhost" is not a principal, so the trusted CA alone is not enough.
    s = ch.GetHostkeyStatus("otherhost", Tcp("127.0.0.2", sshd.port()), cert->key);
    EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_INVALID_CERT);
  }
  // The same CA key under @revoked overrides the @cert-authority line that trusts it.
  WriteFile(f3, "@cert-authority * " + sshd.HostCaLine() + "@revoked * " + sshd.HostCaLine());
  {
    HostkeyChecker ch = Checker(f3);
    auto s = ch.GetHostkeyStatus("127.0.0.1", Tcp("127.0.0.1", sshd.port()), cert->key);
    EXPECT_EQ(GetHostkeyPromptStatus(s.host, s.address), HOSTKEY_REVOKED);
  }
}

}  // namespace
}  // namespace kx::sshutils
