/*
 * Tests for applying default options, merging blocks, expanding "%" and "~" tokens, and resolving
 * one host through Host and Match blocks, canonicalization and `Match exec`. They also check that
 * the file-reading resolvers give the same result as parsing the whole Config. Small fakes stand
 * in for the local facts, DNS, command execution and debug output. Resolution bundles these fakes
 * and wires them into a SystemMatchBlockChecker, so each resolution records the commands it ran,
 * the CNAME queries it made and its debug lines for the tests to compare.
 */
#include "sshutils/conf/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <map>

#include "sshutils/conf/parser.h"
#include "sshutils/conf/testutil.h"

namespace kx::sshutils::conf {
namespace {

using ::testing::ElementsAre;

// The user name carries a domain prefix; the expansion tests expect "%u", "%r" and `localuser` to
// see only "alice", the part after the backslash.
class FakeFacts : public HostFacts {
 public:
  std::string user = "CORP\\alice";
  Result<std::string> CurrentUserName() const override { return user; }
  Result<std::string> CurrentHomeDir() const override { return std::string("/home/alice"); }
  // Only "bob" has a home directory; any other name fails, and TildeExpand then leaves the path
  // untouched, as with "~nosuchuser/x".
  Result<std::string> HomeDirOf(const std::string& u) const override {
    if (u == "bob") return std::string("/home/bob");
    return Error("unknown user");
  }
  // The expansion test expects "%L" to give the first label "ws1" and "%l" the full name.
  Result<std::string> LocalHostname() const override { return std::string("ws1.corp.example"); }
};

// A parse error is recorded as a test failure, and an empty Config is returned so the test keeps
// running.
Config Parse(std::string_view text) {
  auto c = ParseStringWithSourceFilename(text, "config", false);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : Config{};
}

// Defaults fill only unset options: User gets a value, while ServerAliveInterval and HostName stay
// unset, and the second block shows that IdentityFile and Port values already present are kept.
TEST(DefaultsTest, PopulateDefaults) {
  Host h;
  h.PopulateDefaults();
  EXPECT_EQ(*h.Port, 22);
  EXPECT_EQ(*h.StrictHostKeyChecking, OptASK);
  EXPECT_THAT(*h.IdentityFile, ElementsAre("~/.ssh/id_dsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ed25519", "~/.ssh/id_rsa"));
  EXPECT_THAT(*h.UserKnownHostsFile, ElementsAre("~/.ssh/known_hosts", "~/.ssh/known_hosts2"));
  EXPECT_EQ(h.ControlPersist->String(), "no");
  EXPECT_EQ(h.ForwardX11Timeout->Seconds(), 1200);
  EXPECT_EQ(h.HostKeyAlgorithms->size(), 14u);
  EXPECT_TRUE(h.User);
  EXPECT_FALSE(h.ServerAliveInterval);
  EXPECT_FALSE(h.HostName);

  Host own;
  own.IdentityFile = std::vector<std::string>{"/k"};
  own.Port = 2222;
  own.PopulateDefaults();
  EXPECT_THAT(*own.IdentityFile, ElementsAre("/k"));
  EXPECT_EQ(*own.Port, 2222);
}

// Merging keeps the target's scalar (Port stays 1) and counts an emptied list (Ciphers) as set.
// Unset fields take the other block's value, and list options append without duplicates: {a,b}
// plus {b,c,c} gives {a,b,c}.
TEST(DefaultsTest, UpdateConfig) {
  Host t, o;
  t.IdentityFile = std::vector<std::string>{"a", "b"};
  o.IdentityFile = std::vector<std::string>{"b", "c", "c"};
  t.Port = 1;
  o.Port = 2;
  t.Ciphers.emplace();
  o.Ciphers = std::vector<std::string>{"aes128-ctr"};
  o.User = "u";
  o.ZZZUnknownOptions = std::map<std::string, std::string>{{"Foo", "x"}};
  t.UpdateConfig(o);
  EXPECT_THAT(*t.IdentityFile, ElementsAre("a", "b", "c"));
  EXPECT_EQ(*t.Port, 1);
  EXPECT_TRUE(t.Ciphers->empty());
  EXPECT_EQ(*t.User, "u");
  EXPECT_EQ(t.ZZZUnknownOptions->at("Foo"), "x");

  // Forwards are held by identity: the same record once, an equal one again.
  auto f = std::make_shared<const Forward>();
  Host a, b;
  b.LocalForward = ForwardList{f, std::make_shared<const Forward>(*f)};
  a.UpdateConfig(b);
  // The second merge adds nothing, because both pointers are already held, so the count stays 2
  // rather than 4.
  a.UpdateConfig(b);
  EXPECT_EQ(a.LocalForward->size(), 2u);
}

// The custom option map exists and is empty from construction; a missing key gives nullptr, and a
// stored object comes back under its key and can be down-cast.
TEST(DefaultsTest, CustomOptions) {
  struct Mine : CustomOption {
    int v = 7;
  };
  Host h;
  EXPECT_EQ(h.GetCustomOpts("x"), nullptr);
  ASSERT_TRUE(h.zzzCustomOptions);
  EXPECT_TRUE(h.zzzCustomOptions->empty());
  h.SetCustomOpts("x", std::make_shared<Mine>());
  EXPECT_EQ(std::dynamic_pointer_cast<Mine>(h.GetCustomOpts("x"))->v, 7);
}

// With no DestPort, "%p" expands to 22. An unknown token stays as written, "%%" becomes "%", a
// trailing lone "%" is dropped, and an invalid byte becomes the UTF-8 replacement character.
TEST(ExpandTest, PercentAndTilde) {
  FakeFacts facts;
  ExpandCtx ctx;
  ctx.facts = &facts;
  ctx.RemoteHostname = "web";
  EXPECT_EQ(PercentExpand("%h:%p", ctx), "web:22");
  EXPECT_EQ(PercentExpand("100%%", ctx), "100%");
  EXPECT_EQ(PercentExpand("%x", ctx), "%x");
  EXPECT_EQ(PercentExpand("abc%", ctx), "abc");
  EXPECT_EQ(PercentExpand("%r@%n %u %L %l", ctx), "alice@web alice ws1 ws1.corp.example");
  EXPECT_EQ(PercentExpand("a\xff", ctx), "a\xEF\xBF\xBD");
  // "%C" is the lowercase hex SHA-1 of "%l%h%p%r" joined: "ws1.corp.example" + "web" + "22" +
  // "alice".
  std::string c = PercentExpand("%C", ctx);
  std::string in = "ws1.corp.exampleweb22alice";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  std::string want;
  for (unsigned char b : md) want += fmt::format("{:02x}", b);
  EXPECT_EQ(c, want);

  // Leading blanks are trimmed before the tilde. "~user" uses that user's home, and a tilde
  // anywhere but the start is left alone.
  EXPECT_EQ(TildeExpand("~/.ssh/id_rsa", ctx), "/home/alice/.ssh/id_rsa");
  EXPECT_EQ(TildeExpand("  ~/.ssh/id_rsa", ctx), "/home/alice/.ssh/id_rsa");
  EXPECT_EQ(TildeExpand("~", ctx), "/home/alice");
  EXPECT_EQ(TildeExpand("~bob/k", ctx), "/home/bob/k");
  EXPECT_EQ(TildeExpand("~nosuchuser/x", ctx), "~nosuchuser/x");
  EXPECT_EQ(TildeExpand("a/~/b", ctx), "a/~/b");
}

TEST(ExpandTest, HostExpand) {
  FakeFacts facts;
  ExpandCtx ctx;
  ctx.facts = &facts;
  ctx.RemoteHostname = "web";
  ctx.DestPort = "2222";
  Config c = Parse("IdentityFile ~/.ssh/%h\nProxyCommand nc %h %p\nHostName %h.lan\nLocalCommand ~/x\n");
  // IdentityFile gets both tilde and percent expansion, ProxyCommand sees DestPort 2222 for "%p",
  // and HostName is percent-expanded.
  c.ExpandWithInfo(ctx);
  EXPECT_THAT(*c.hosts[0]->IdentityFile, ElementsAre("/home/alice/.ssh/web"));
  EXPECT_EQ(*c.hosts[0]->ProxyCommand, "nc web 2222");
  EXPECT_EQ(*c.hosts[0]->HostName, "web.lan");
  EXPECT_EQ(*c.hosts[0]->LocalCommand, "~/x");  // only percent tokens in commands
}

// Every CNAME query is appended to `asked` (mutable because the lookups are const), so tests can
// compare the order of queries; LookupHost calls are not recorded.
class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::string> cnames;
  std::map<std::string, std::vector<std::string>> addrs;
  mutable std::vector<std::string> asked;
  Result<std::string> LookupCNAME(const std::string& n) const override {
    asked.push_back(n);
    auto it = cnames.find(n);
    if (it == cnames.end()) return Error("no such host");
    return it->second;
  }
  Result<std::vector<std::string>> LookupHost(const std::string& n) const override {
    auto it = addrs.find(n);
    if (it == addrs.end()) return Error("no such host");
    return it->second;
  }
};

// Each argv is recorded. A non-zero `exit_code` fails with an ExitCodeError payload carrying that
// code and empty stderr, which the checker's debug line then shows.
class FakeRunner : public CommandRunner {
 public:
  std::vector<std::vector<std::string>> ran;
  int exit_code = 0;
  Result<void> Run(const std::vector<std::string>& argv) override {
    ran.push_back(argv);
    if (exit_code == 0) return Ok();
    return Error("exit").WithPayload(ExitCodeError{exit_code, ""});
  }
};

struct Recorder : Debugger {
  std::vector<std::string> lines;
  void Debugf(std::string_view m) override { lines.emplace_back(m); }
};

// The fakes are declared before `checker`, which holds raw pointers to them, so they are built
// first and outlive it.
struct Resolution {
  FakeFacts facts;
  ExpandCtx ctx;
  FakeRunner runner;
  FakeResolver resolver;
  Recorder dbg;
  SystemMatchBlockChecker checker;
  Resolution() {
    ctx.facts = &facts;
    checker.Info = &ctx;
    checker.Runner = &runner;
    checker.Dbg = &dbg;
  }
  // The name is stored as OrigHostname before resolving. A resolution must yield exactly one
  // merged block.
  Host Resolve(const Config& c, const std::string& host) {
    ctx.OrigHostname = host;
    Config r = c.GetConfigForHostWithMatchBlockChecker(host, checker, &resolver);
    EXPECT_EQ(r.hosts.size(), 1u);
    return *r.hosts[0];
  }
};

// Host patterns here compare without case ("WEB*" takes "web1"), and a negated pattern excludes a
// name that an earlier pattern matched.
TEST(ResolveTest, HostBlocks) {
  Resolution res;
  Config c = Parse(
      "Port 1\nIdentityFile /g\n"
      "Host a b\n  User both\n"
      "Host *.example.com !bad.example.com\n  User good\n"
      "Host WEB*\n  User web\n  IdentityFile /w\n  IdentityFile /g\n");
  Host a = res.Resolve(c, "a");
  EXPECT_THAT(*a.Host_, ElementsAre("a"));
  EXPECT_EQ(*a.Port, 1);
  EXPECT_FALSE(a.User);  // both patterns must match
  EXPECT_EQ(*res.Resolve(c, "good.example.com").User, "good");
  EXPECT_FALSE(res.Resolve(c, "bad.example.com").User);
  Host web = res.Resolve(c, "web1");
  EXPECT_EQ(*web.User, "web");
  // The top-level "/g" comes first; the block's repeat of "/g" is dropped as a duplicate.
  EXPECT_THAT(*web.IdentityFile, ElementsAre("/g", "/w"));
  EXPECT_EQ(c.hosts[0]->IdentityFile->size(), 1u);  // blocks are not changed
}

TEST(ResolveTest, MatchCriteria) {
  Resolution res;
  // RemoteUser is set so `user alice` can match; the expected results show `originalhost Y`
  // matching "y" without regard to case.
  res.ctx.RemoteUser = "alice";
  Config c = Parse(
      "Match all\n  Port 1\n"
      "Match host x all\n  User x\n"
      "Match canonical all\n  HostName canon\n"
      "Match final host y\n  User y\n"
      "Match user Alice\n  LogLevel DEBUG\n"
      "Match user alice localuser alice originalhost Y\n  ProxyCommand p\n"
      "Match nonsense z\n  BatchMode yes\n");
  Host x = res.Resolve(c, "x");
  EXPECT_EQ(*x.Port, 1);
  EXPECT_EQ(*x.User, "x");
  // `Match canonical` needs a canonical pass, and none runs without CanonicalizeHostname, so
  // HostName stays unset.
  EXPECT_FALSE(x.HostName);
  EXPECT_FALSE(x.LogLevel);  // user patterns are case-sensitive
  EXPECT_TRUE(*x.BatchMode);
  Host y = res.Resolve(c, "y");
  EXPECT_EQ(*y.User, "y");
  EXPECT_EQ(*y.ProxyCommand, "p");
}

TEST(ResolveTest, MatchExec) {
  Resolution res;
  Config c = Parse(
      "Port 2200\nUser bob\n"
      "Match exec \"test -f %h\",\"grep -q %p %r\" host web\n  HostName one\n"
      "Match exec false host web\n  HostName two\n"
      "Match exec \"\"\n  HostName three\n"
      "Match host web exec\n  HostName four\n");
  Host h = res.Resolve(c, "web");
  EXPECT_EQ(*h.HostName, "one");
  // Three runs: the two commands of the first block, then "false", which the fake lets succeed.
  // `exec ""` and a bare `exec` run nothing. HostName stays "one" because the first value set
  // wins. "%p" and "%r" come from the top-level Port 2200 and User bob.
  ASSERT_EQ(res.runner.ran.size(), 3u);
  EXPECT_THAT(res.runner.ran[0], ElementsAre("test", "-f", "web"));
  EXPECT_THAT(res.runner.ran[1], ElementsAre("grep", "-q", "2200", "bob"));
  EXPECT_THAT(res.runner.ran[2], ElementsAre("false"));

  // A failing command stops the evaluation: the host criterion after it is not tried.
  Resolution fail;
  // A non-zero exit is logged with each word in single quotes, followed by the empty stderr text.
  fail.runner.exit_code = 1;
  Host f = fail.Resolve(Parse("Match exec \"a b\" host web\n  HostName x\n"), "web");
  EXPECT_FALSE(f.HostName);
  ASSERT_EQ(fail.runner.ran.size(), 1u);
  EXPECT_THAT(fail.dbg.lines, ElementsAre("Match block command `'a' 'b'` exited non-zero: "));
}

// A comma list of quoted groups gives one command per group. Unquoted words each become a command
// of their own, escaped quotes keep "a b" as one word, and an unclosed quote gives no commands.
TEST(ResolveTest, ExecSplitting) {
  EXPECT_THAT(SplitExecCommands("\"test -f x\",\"grep -q y z\""),
              ElementsAre(ElementsAre("test", "-f", "x"), ElementsAre("grep", "-q", "y", "z")));
  EXPECT_THAT(SplitExecCommands("test -f x"), ElementsAre(ElementsAre("test"), ElementsAre("-f"), ElementsAre("x")));
  EXPECT_THAT(SplitExecCommands("\"echo \\\"a b\\\"\""), ElementsAre(ElementsAre("echo", "a b")));
  EXPECT_THAT(SplitExecCommands("\"unclosed"), ElementsAre());
}

// No Runner is set, so the system runner executes real programs: `true` succeeds, `false` and a
// missing program fail, and a missing program is logged as an unknown error.
TEST(ResolveTest, ExecRunsProgramsWithoutShell) {
  Config c = Parse(
      "Match exec true\n  User yes\n"
      "Match exec \"false\"\n  Port 1\n"
      "Match exec \"/nonexistent/prog\"\n  Port 2\n"
      "Match exec \"test %h = web\"\n  HostName matched\n"
      "Match exec \"sh -c 'exit 0' ; true\"\n  LogLevel X\n");
  FakeFacts facts;
  ExpandCtx ctx;
  ctx.facts = &facts;
  Recorder dbg;
  SystemMatchBlockChecker checker;
  checker.Info = &ctx;
  checker.Dbg = &dbg;
  Host h = *c.GetConfigForHostWithMatchBlockChecker("web", checker).hosts[0];
  EXPECT_EQ(*h.User, "yes");
  EXPECT_FALSE(h.Port);
  EXPECT_EQ(*h.HostName, "matched");
  EXPECT_FALSE(h.LogLevel);  // no shell: ";" is an argument of sh -c
  EXPECT_THAT(dbg.lines, ::testing::Contains("Command `'/nonexistent/prog'` exited with unknown error"));
}

// When a name has fewer dots than CanonicalizeMaxDots, each CanonicalDomains entry is appended in
// order and looked up. The first success, "web.lan", becomes the name used to choose blocks, so
// "Host *.lan" applies.
TEST(ResolveTest, Canonicalization) {
  std::string base =
      "CanonicalDomains lan,corp\n"
      "CanonicalizePermittedCNAMEs *.corp:*.real.\n"
      "Host *.lan\n  User lan\n"
      "Host *.real.\n  User real\n"
      "Match canonical host web\n  Port 7\n";
  {
    Resolution res;
    res.resolver.addrs["web.lan"] = {"127.0.0.1"};
    Host h = res.Resolve(Parse("CanonicalizeHostname yes\n" + base), "web");
    EXPECT_EQ(*h.User, "lan");
    EXPECT_FALSE(h.HostName);  // canonicalization only chooses blocks
    // The Canonicalize* options themselves are removed from the merged result.
    EXPECT_FALSE(h.CanonicalDomains);
    EXPECT_FALSE(h.CanonicalizeHostname);
    EXPECT_FALSE(h.CanonicalizePermittedCNAMEs);
    EXPECT_FALSE(h.CanonicalizeFallbackLocal);
  }
  {
    Resolution res;
    res.resolver.cnames["db.lan"] = "elsewhere.";  // not permitted: next domain
    // "db.lan" points to a name outside CanonicalizePermittedCNAMEs, so "db.corp" is tried. Its
    // target "db1.real." matches "*.real." and keeps the trailing dot that "Host *.real." matches.
    res.resolver.cnames["db.corp"] = "db1.real.";
    Host h = res.Resolve(Parse("CanonicalizeHostname yes\n" + base), "db");
    EXPECT_EQ(*h.User, "real");
  }
  {
    // No domain gives a name: the second pass still runs with the name given.
    Resolution res;
    Host h = res.Resolve(Parse("CanonicalizeHostname yes\n" + base), "web");
    EXPECT_FALSE(h.User);
    // Port 7 shows that `Match canonical host web` applies in the second pass even though "web"
    // was never canonicalized.
    EXPECT_EQ(*h.Port, 7);
  }
  {
    Resolution res;
    res.resolver.addrs["web.lan"] = {"127.0.0.1"};
    // With ProxyJump set, "yes" skips canonicalization while "always" still performs it.
    EXPECT_FALSE(res.Resolve(Parse("CanonicalizeHostname yes\nProxyJump j\n" + base), "web").User);
    EXPECT_EQ(*res.Resolve(Parse("CanonicalizeHostname always\nProxyJump j\n" + base), "web").User, "lan");
  }
  {
    Resolution res;
    Host h = res.Resolve(Parse("CanonicalizeHostname yes\n" + base), "web.x");
    EXPECT_TRUE(res.resolver.asked.empty());  // one dot is not fewer than the default 1
    // Raising the limit to 2 lets "web.x" (one dot) be tried with each domain, and the queries are
    // recorded in domain order.
    res.Resolve(Parse("CanonicalizeHostname yes\nCanonicalizeMaxDots 2\n" + base), "web.x");
    EXPECT_THAT(res.resolver.asked, ElementsAre("web.x.lan", "web.x.corp"));
  }
}

// Reading only the blocks that can apply gives what the whole Config gives:
// the same options, the same commands run in the same order, the same errors.
TEST(ResolveTest, FromFileMatchesTheWholeConfig) {
  // The included file is shared by the second case through a glob. Later cases cover
  // canonicalization, an unknown option read with passUnknown false, and "Port" with no value,
  // which must fail the same way in both paths.
  testing::TempDir dir;
  dir.Write("inc/a.conf", "Host web*\n  User inc\nMatch exec \"probe %h\"\n  Port 9\n");
  const std::string canon =
      "CanonicalDomains lan,corp\nCanonicalizePermittedCNAMEs *.corp:*.real.\n"
      "Host *.lan\n  User lan\nHost *.real.\n  User real\nMatch canonical host web\n  Port 7\n";
  struct Case {
    std::string text;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"Port 1\nHost a b\n  User both\nHost *.example.com !bad.example.com\n  User good\n"
       "Host WEB*\n  IdentityFile /w\nHost *\n  IdentityFile /g\n",
       {"a", "good.example.com", "bad.example.com", "web1", "none"}},
      {"User bob\nMatch exec \"test -f %h\" host web\n  HostName one\nHost web\n  Port 3\n"
       "Match originalhost w* user bob\n  ForwardAgent yes\nMatch all\n  Compression yes\n"
       "Include " + dir.path() + "/inc/*.conf\nHost other\n  User o\n",
       {"web", "web2", "other"}},
      {"CanonicalizeHostname yes\n" + canon, {"web", "db", "web.x"}},
      {"CanonicalizeHostname always\nProxyJump j\n" + canon, {"web"}},
      {"Host a\n  User x\nHost b\n  Bogus 1\n", {"a"}},
      {"Host a\n  Port\n", {"a"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = dir.Write("c" + std::to_string(i), cases[i].text);
    for (const auto& host : cases[i].hosts) {
      SCOPED_TRACE(cases[i].text + " / " + host);
      Resolution whole, part;
      // Both resolutions get the same DNS answers, so differences can only come from how blocks
      // are chosen.
      for (Resolution* r : {&whole, &part}) {
        r->resolver.addrs["web.lan"] = {"127.0.0.1"};
        r->resolver.cnames["db.corp"] = "db1.real.";
        r->ctx.OrigHostname = host;
      }
      auto parsed = ParseSSHConfig(path, false);
      auto got = ResolveHostFromFile(path, host, false, part.checker, &part.resolver);
      ASSERT_EQ(bool(parsed), bool(got));
      if (!parsed) {
        EXPECT_EQ(got.error().Message(), parsed.error().Message());
        continue;
      }
      auto want = parsed->GetConfigForHostWithMatchBlockChecker(host, whole.checker, &whole.resolver).String();
      ASSERT_TRUE(want && got->String());
      EXPECT_EQ(*got->String(), *want);
      // Equal command lists and CNAME query lists show that reading only the relevant blocks
      // neither skips nor reorders side effects.
      EXPECT_EQ(part.runner.ran, whole.runner.ran);
      EXPECT_EQ(part.resolver.asked, whole.resolver.asked);
    }
  }
}

// The connection block read from a file is the one the whole Config gives:
// unknown options kept, defaults filled, tokens expanded; no file is no options.
TEST(ResolveTest, ConnectionBlockFromFileMatchesTheWholeConfig) {
  // Each case builds the expected block from the whole parse with unknown options kept; a missing
  // file parses to nothing and is treated as an empty Config.
  testing::TempDir dir;
  const std::string text =
      "User top\nHost web*\n  Port 2222\n  IdentityFile ~/.ssh/%h-%p-%r\n  Bogus yes\n"
      "Match originalhost db user top\n  HostName db.internal\n  ControlPath /tmp/%C\n"
      "Host *\n  UserKnownHostsFile ~/.ssh/known_%h\n";
  const std::string path = dir.Write("config", text);
  const std::string missing = dir.path() + "/none";
  const std::pair<std::string, std::string> cases[] = {
      {path, "web1"}, {path, "db"}, {path, "other"}, {missing, "web1"},
  };
  for (const auto& [file, host] : cases) {
    SCOPED_TRACE(file + " / " + host);
    auto whole = ParseSSHConfig(file, true);
    Config resolved = whole ? whole->GetConfigForHost(host) : Config{};
    auto want = Config{{ConnectionBlock(resolved, host)}}.String();
    auto got = ConnectionBlockFromFile(file, host, nullptr);
    ASSERT_TRUE(got) << got.error().Message();
    auto text_got = Config{{*got}}.String();
    ASSERT_TRUE(want && text_got);
    EXPECT_EQ(*text_got, *want);
  }
  // A non-numeric Port must surface as an error whose message mentions "numeric", not as an empty
  // block.
  auto bad = ConnectionBlockFromFile(dir.Write("bad", "Host a\n  Port x\n"), "a", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("numeric"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace kx::sshutils::conf
