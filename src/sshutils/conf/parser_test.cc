/*
 * Tests for the ssh_config reader and the file helpers it relies on. Text goes through
 * ParseStringWithSourceFilename by way of MustParse and ParseErr, with "config" as the default
 * source name, so messages read "config:N". File cases build a tree under a TempDir and go through
 * ParseSSHConfig, ReadWholeFile, ReadConfigText or GlobPaths. The checks pin exact error strings,
 * first-value-wins and accumulation, Include ordering and block continuation, the size limit and
 * file kinds of the whole-file read, and the glob syntax. HomeForIncludeMustBeKnown changes the
 * process environment and sets HOME back at its end.
 */
#include "sshutils/conf/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "sshutils/conf/lexer.h"
#include "sshutils/conf/testutil.h"

namespace kx::sshutils::conf {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

// On a parse failure this records a non-fatal failure carrying the message and returns a default
// Config, so the calling test goes on to its own checks.
Config MustParse(std::string_view text, bool pass_unknown = false, const std::string& file = "config") {
  auto c = ParseStringWithSourceFilename(text, file, pass_unknown);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : Config{};
}

// Returns the whole message, or "<no error>" when the text parsed, so an EXPECT_EQ on a message
// also catches a parse that should have failed.
std::string ParseErr(std::string_view text, bool pass_unknown = false, const std::string& file = "config") {
  auto c = ParseStringWithSourceFilename(text, file, pass_unknown);
  return c ? "<no error>" : c.error().Message();
}

// Even empty text yields one block: the implicit top block, whose Host_ list is set but empty.
TEST(ParserTest, EmptyInputIsOneEmptyBlock) {
  Config c = MustParse("");
  ASSERT_EQ(c.hosts.size(), 1u);
  const Host& h = *c.hosts[0];
  ASSERT_TRUE(h.Host_);
  EXPECT_TRUE(h.Host_->empty());
  EXPECT_FALSE(h.Match);
  EXPECT_FALSE(h.ZZZUnknownOptions);
  for (const auto& info : OptionTable()) {
    if (info.id == Opt::Host_) continue;
    // Each table entry holds a member pointer in a variant; visiting it reads that field of the
    // block, and every field except Host_ must be unset.
    EXPECT_FALSE(std::visit([&](auto f) { return (h.*f).has_value(); }, info.field)) << info.name;
  }
  // The table has 98 options and opCodes has 99 entries, so adding an option changes both counts.
  EXPECT_EQ(OptionTable().size(), 98u);
  EXPECT_EQ(opCodes().size(), 99u);
}

TEST(ParserTest, KeywordSeparatorsAndCase) {
  // The keyword ends at '=', a space or a tab, spaces around '=' are allowed, keyword case does
  // not matter, and trailing spaces and a # comment are dropped.
  for (const char* line : {"HostName=example", "HostName example", "HostName = example", "HostName\texample",
                           "hostname example  ", "HOSTNAME  =  example # comment"}) {
    Config c = MustParse(line);
    ASSERT_TRUE(c.hosts[0]->HostName) << line;
    EXPECT_EQ(*c.hosts[0]->HostName, "example") << line;
  }
}

TEST(ParserTest, BlocksAndPatterns) {
  // Traced: "User top" lands in the top block 0; "Host a  b " gives the patterns a and b; Host "a"
  // keeps its quotes; a Match block leaves Host_ unset; the exec argument keeps its quotes while
  // the Match Host argument "y z" loses them.
  Config c = MustParse(
      "User top\n"
      "Host a  b \n"
      "  Port 22\n"
      "Host \"a\"\n"
      "Match exec \"test -f x\" host x\n"
      "Match Host \"y z\"\n");
  ASSERT_EQ(c.hosts.size(), 5u);
  EXPECT_EQ(*c.hosts[0]->User, "top");
  EXPECT_THAT(*c.hosts[1]->Host_, ElementsAre("a", "b"));
  EXPECT_EQ(*c.hosts[1]->Port, 22);
  EXPECT_THAT(*c.hosts[2]->Host_, ElementsAre("\"a\""));
  EXPECT_FALSE(c.hosts[3]->Host_);
  EXPECT_THAT(*c.hosts[3]->Match, ElementsAre("exec", "\"test -f x\"", "host", "x"));
  EXPECT_THAT(*c.hosts[4]->Match, ElementsAre("Host", "y z"));
}

TEST(ParserTest, FirstValueWinsAndAccumulation) {
  // Port keeps 2222, the first value; IdentityFile, SendEnv and LocalForward add up across lines;
  // "Ciphers ,,," sets an empty list that still blocks the later Ciphers line.
  Config c = MustParse(
      "Port 2222\nPort 22\n"
      "IdentityFile \"~/.ssh/id one\"\nIdentityFile x\n"
      "Ciphers ,,,\nCiphers aes128-ctr\n"
      "ProxyJump j1,j2\nProxyCommand nc %h %p\n"
      "SendEnv A B\nSendEnv C\n"
      "Protocol 2, 1\n"
      "IPQoS af21 cs1\n"
      "StrictHostKeyChecking accept-new\n"
      "AddressFamily INET6\n"
      "IdentityAgent \"/run/agent sock\"\n"
      "LocalForward 8080 localhost:80\nLocalForward 8081 localhost:81\n"
      "RekeyLimit 1G 1h\nControlPersist 10m\nDynamicForward 1080\nForwardX11Timeout 1h\n");
  const Host& h = *c.hosts[0];
  EXPECT_EQ(*h.Port, 2222);
  EXPECT_THAT(*h.IdentityFile, ElementsAre("~/.ssh/id one", "x"));
  ASSERT_TRUE(h.Ciphers);
  EXPECT_TRUE(h.Ciphers->empty());
  EXPECT_THAT(*h.ProxyJump, ElementsAre("j1", "j2"));
  // ProxyJump came first here, so ProxyCommand stays unset; the second parse swaps the order and
  // the outcome.
  EXPECT_FALSE(h.ProxyCommand);
  EXPECT_THAT(*h.SendEnv, ElementsAre("A", "B", "C"));
  EXPECT_THAT(*h.Protocol, ElementsAre(2, 1));
  EXPECT_THAT(*h.IPQoS, ElementsAre("af21", "cs1"));
  EXPECT_EQ(*h.StrictHostKeyChecking, OptACCEPTNEW);
  // The AddressFamily value is stored lowercased.
  EXPECT_EQ(*h.AddressFamily, "inet6");
  EXPECT_EQ(*h.IdentityAgent, "/run/agent sock");
  ASSERT_EQ(h.LocalForward->size(), 2u);
  EXPECT_EQ((*h.LocalForward)[1]->String(), "8081 localhost:81");
  // RekeyLimit "1G 1h": the second word sets the time part, 1h = 3600 seconds.
  EXPECT_EQ(h.RekeyLimit->Seconds(), 3600);
  EXPECT_EQ(h.ControlPersist->Seconds(), 600);
  EXPECT_EQ(h.DynamicForward->Port, 1080);
  EXPECT_EQ(h.ForwardX11Timeout->Seconds(), 3600);

  Config d = MustParse("ProxyCommand nc %h %p\nProxyJump j1\n");
  EXPECT_EQ(*d.hosts[0]->ProxyCommand, "nc %h %p");
  EXPECT_FALSE(d.hosts[0]->ProxyJump);
}

// A parse keeps its blocks' values together; each block, moved or copied out
// or changed later, still holds its values after the Config has gone.
TEST(ParserTest, BlocksOutliveTheirConfig) {
  // passUnknown is set, so each block carries a ZZZUnknownOptions map even with no unknown option;
  // the moved block must keep it. The three blocks are the top block, a and b.
  Config cfg = MustParse("Host a\n  Port 1\n  IdentityFile x\nHost b\n  User u\n", true);
  ASSERT_EQ(cfg.hosts.size(), 3u);
  std::shared_ptr<Host> kept = cfg.hosts[1];
  Host copied = *cfg.hosts[1];
  Host moved = std::move(*cfg.hosts[2]);
  Config other = MustParse("Host c\n  Port 3\n");
  Host assigned;
  assigned = std::move(*other.hosts[1]);
  // Both Configs are dropped before any check, so the checks below see only what each Host object
  // or the kept shared_ptr still holds.
  other = Config{};
  cfg = Config{};
  kept->Port = 2;
  kept->IdentityFile->push_back("y");
  EXPECT_EQ(*kept->Port, 2);
  EXPECT_THAT(*kept->IdentityFile, ElementsAre("x", "y"));
  // Releasing block a's last shared_ptr must leave the copy taken from it unchanged.
  kept.reset();
  EXPECT_EQ(*moved.User, "u");
  EXPECT_TRUE(moved.ZZZUnknownOptions);
  EXPECT_EQ(*copied.Port, 1);
  EXPECT_THAT(*copied.IdentityFile, ElementsAre("x"));
  EXPECT_EQ(*assigned.Port, 3);
}

TEST(ParserTest, UnknownOptions) {
  // With passUnknown, unknown options are stored per block and a repeat replaces the earlier
  // value, so "two" wins here, unlike a known option.
  Config kept = MustParse("Foo bar\nHost x\n  Foo  one \n  Foo two\n", true);
  EXPECT_EQ(kept.hosts[0]->ZZZUnknownOptions->at("Foo"), "bar");
  EXPECT_EQ(kept.hosts[1]->ZZZUnknownOptions->at("Foo"), "two");

  // Without passUnknown the message quotes the keyword as written but reports it lowercased.
  EXPECT_EQ(ParseErr("\n\nFoo bar\n"), "Parse Error: 'Foo' (config:3: Invalid option: foo)");
  // IgnoreUnknown set in block a also covers FooBar in the later block b; the next check shows it
  // does not cover an option that came before it.
  Config ignored = MustParse("Host a\nIgnoreUnknown Foo*\nHost b\nFooBar 1\n");
  EXPECT_THAT(*ignored.hosts[1]->IgnoreUnknown, ElementsAre("Foo*"));
  EXPECT_EQ(ParseErr("FooBar 1\nIgnoreUnknown Foo*\n"), "Parse Error: 'FooBar' (config:1: Invalid option: foobar)");
}

TEST(ParserTest, CRLFReadsLikeLF) {
  std::string lf = "Host a b\n  Port 22\nMatch host \"x y\" user z\n  User u\n";
  std::string crlf;
  // Every "\n" becomes "\r\n"; the block dumps must come out the same.
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  auto a = MustParse(lf).String();
  auto b = MustParse(crlf).String();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(ParseErr("Port 1\r\n\r\nCompression maybe\r\n"), "Parse Error: 'Compression maybe' (config:3)");
  EXPECT_EQ(ParseErr("Port 1\r\nPort\r\n"), "Parse Error: 'Port\r' (config:2: Invalid input: Port\r)");
}

// Every error text of the reader, with its file and line.
TEST(ParserTest, ErrorTexts) {
  struct Case {
    std::string line3;
    std::string want;
  } cases[] = {
      {"Foo bar", "Parse Error: 'Foo' (config:3: Invalid option: foo)"},
      {"Compression maybe", "Parse Error: 'Compression maybe' (config:3)"},
      {"Port abc", "config:3: item (`abc') isn't be numeric"},
      {"Port 99999999999", "config:3: item (`99999999999') isn't be numeric"},
      {"Protocol 2,x", "config:3: item (`x') isn't be numeric"},
      {"Port  ", "Parse Error: 'Port ' (config:3: Missing value)"},
      {"Port", "Parse Error: 'Port\n' (config:3: Invalid input: Port\n)"},
      {"Port:22", "Parse Error: 'Port:' (config:3: Invalid input: Port:)"},
      {"Port #x", "config:3: item (`') isn't be numeric"},
      {"-Port 22", "Parse Error: '-' (config:3: invalid character in input: -)"},
      {"StrictHostKeyChecking always", "Parse Error: 'StrictHostKeyChecking always' (config:3)"},
      {"AddressFamily inet7", "Parse Error: 'AddressFamily inet7' (config:3)"},
      {"IPQoS a b c d", "Parse Error: 'IPQoS c, d' (config:3)"},
      {"ControlPersist x",
       "Parse Error: 'ControlPersist x' (config:3: ControlPersist must specify a duration: only numbers and an "
       "optional time specifier (s|m|h|d|w) allowed)"},
      {"RekeyLimit 1.5G", "Parse Error: 'RekeyLimit 1.5G' (config:3: only numbers and an optional size specifier "
                          "(k|m|g) allowed)"},
      {"ForwardX11Timeout 1 h", "Parse Error: 'ForwardX11Timeout 1 h' (config:3: only numbers and an optional "
                                "time specifier (s|m|h|d|w) allowed)"},
      {"DynamicForward a:b:1", "Parse Error: 'DynamicForward a:b:1' (config:3: address a:b:1: too many colons in "
                               "address)"},
      {"LocalForward 8080 80", "Parse Error: 'LocalForward 8080 80' (config:3: Second argument of a Forwarding "
                               "specification must include an address)"},
      {"Include ", "Parse Error: '' (config:3: Include must be followed by a filename or glob)"},
      {"Include \"unclosed", "Parse Error: '' (config:3: Invalid input: \"unclosed)"},
      {"Include ~nobody/x", "Parse Error: '' (config:3: cannot expand user-specific home dir)"},
      {"Include [", "Parse Error: '' (config:3: syntax error in pattern)"},
  };
  for (const auto& c : cases) {
    // The bad line always comes third, inside an open Host block and followed by a valid line, so
    // the error is neither at the end of input nor in the top block.
    EXPECT_EQ(ParseErr("Host a\n  User u\n" + c.line3 + "\nPort 1\n"), c.want) << c.line3;
  }
  // A repeat is still read: its missing value is an error, not skipped.
  EXPECT_EQ(ParseErr("Port 1\nPort 2\nPort  \n"), "Parse Error: 'Port ' (config:3: Missing value)");
  // The lexer stopped without an end where the parser expected an option.
  EXPECT_EQ(ParseErr("IgnoreUnknown *\n-\n"), "Parse Error: '' (line 0)");
  // With passUnknown a bare unknown keyword with no value is still an error, here without a reason
  // after the line.
  EXPECT_EQ(ParseErr("Foo\n", true), "Parse Error: 'Foo\n' (config:1)");
}

TEST(ParserTest, HomeForIncludeMustBeKnown) {
  // HOME, USERPROFILE and HOMEDRIVE are all cleared, so no home directory can be found for "~/".
  // EXPECT is used rather than ASSERT, so the setenv at the end always runs.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOMEDRIVE");
  EXPECT_EQ(ParseErr("Include ~/x\n"), "Parse Error: '' (config:1: HOMEDRIVE, HOMEPATH, or USERPROFILE are blank)");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(ParserTest, MissingFileIsTheReadFailure) {
  // A missing top-level file is an error, not an empty Config; the error carries ENOENT as its
  // ErrnoPayload.
  auto c = ParseSSHConfig("/nonexistent/ssh_config", false);
  ASSERT_FALSE(c);
  ASSERT_NE(c.error().As<ErrnoPayload>(), nullptr);
  EXPECT_EQ(c.error().As<ErrnoPayload>()->code, ENOENT);
}

TEST(IncludeTest, FilesContinueTheOpenBlock) {
  TempDir d;
  d.Write("inc/one.conf", "User one\nHost fromone\n  Port 1");  // no final line end
  d.Write("inc/two.conf", "User two\r\n");
  d.Write("inc/.hidden", "User hidden\n");
  d.Write("sub/nested.conf", "Include inc/two.conf\n");  // relative to the first file's directory
  // Traced on config2: block 1 (a) gets "User one"; "Host fromone" in one.conf opens block 2,
  // which then takes Port 1, two.conf's "User two" and the main file's "Compression yes". Block 3
  // (b) gets "User two" through nested.conf, whose path is taken from the main file's directory.
  // Block 4 (c) gets one.conf's User, and block 5 is a second fromone.
  std::string main = d.Write("config",
                             "Host a\n"
                             "Include inc/one.conf inc/two.conf\n"
                             "  Compression yes\n"
                             "Host b\n"
                             "Include sub/nested.conf\n"
                             "Host c\n"
                             "Include inc/*.conf\n"
                             "Include inc/none*.conf\n"
                             "Compression maybe\n");
  auto r = ParseSSHConfig(main, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Parse Error: 'Compression maybe' (" + main + ":9)");

  std::string ok = d.Write("config2",
                           "Host a\n"
                           "Include inc/one.conf inc/two.conf\n"
                           "  Compression yes\n"
                           "Host b\n"
                           "Include sub/nested.conf\n"
                           "Host c\n"
                           "Include inc/*.conf\n");
  auto c = ParseSSHConfig(ok, false);
  ASSERT_TRUE(c) << c.error().Message();
  auto& hs = c->hosts;
  ASSERT_EQ(hs.size(), 6u);
  EXPECT_EQ(*hs[1]->User, "one");
  EXPECT_THAT(*hs[2]->Host_, ElementsAre("fromone"));
  EXPECT_EQ(*hs[2]->Port, 1);
  EXPECT_TRUE(*hs[2]->Compression);  // the included Host block stays open
  EXPECT_EQ(*hs[3]->User, "two");
  EXPECT_EQ(*hs[4]->User, "one");  // one.conf before two.conf; the dot file matches too
  EXPECT_THAT(*hs[5]->Host_, ElementsAre("fromone"));
}

TEST(IncludeTest, ErrorsNameTheIncludedFile) {
  TempDir d;
  std::string bad = d.Write("bad.conf", "Compression maybe\n");
  std::string main = d.Write("config", "Include bad.conf\n");
  // An absolute Include path works from string input, and the error names the included file and
  // its own line.
  EXPECT_EQ(ParseErr("User x\nInclude " + bad + "\n"), "Parse Error: 'Compression maybe' (" + bad + ":1)");
  auto r = ParseSSHConfig(main, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Parse Error: 'Compression maybe' (" + bad + ":1)");
  d.Write("dir.conf/x", "");
  // Including a directory fails with the read error, reported at the Include line of the including
  // text.
  EXPECT_EQ(ParseErr("Include " + d.path() + "/dir.conf\n"),
            "Parse Error: '' (config:1: read " + d.path() + "/dir.conf: is a directory)");
}

// The whole-file read: up to the size limit exactly, refused one byte past
// it, and never from anything but a regular file.
TEST(ReadWholeFileTest, SizeLimitAndFileKinds) {
  TempDir d;
  // One file is exactly at kMaxConfigFileSize and one is a byte past it; a FIFO and the directory
  // itself cover the non-regular cases.
  std::string at_limit = d.Write("at", std::string(kMaxConfigFileSize, '#'));
  std::string over = d.Write("over", std::string(kMaxConfigFileSize + 1, '#'));
  std::string small = d.Write("small", "Port 1\n");
  std::string fifo = d.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t size;          // when read
    std::string error;    // otherwise
    bool missing = false;
  };
  const Case cases[] = {
      {small, 7, ""},
      {at_limit, kMaxConfigFileSize, ""},
      {over, 0, "read " + over + ": file too large"},
      {fifo, 0, "read " + fifo + ": not a regular file"},
      {d.path(), 0, "read " + d.path() + ": is a directory"},
      {d.path() + "/none", 0, "open " + d.path() + "/none: No such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool missing = false;
    auto got = ReadWholeFile(c.path, &missing);
    // Only the failed open sets the missing flag; the size, file-kind and directory refusals leave
    // it false.
    EXPECT_EQ(missing, c.missing);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  bool missing = false;
  EXPECT_EQ(*ReadWholeFile(small, &missing), "Port 1\n");
}

// The first file of a parse is read by ReadConfigText: the same text and the
// same failures, whichever way it reads the file.
TEST(ReadWholeFileTest, ConfigTextReadsLikeWholeFile) {
  TempDir d;
  std::string large;
  // The large file is built to exceed 300 KiB (300 << 10 = 307200 bytes) and ends without a line
  // end.
  for (int i = 0; large.size() < (300 << 10); ++i) large += "Host h" + std::to_string(i) + "\n  Port 22\n";
  large += "Host last\n  User end";  // no line end
  const std::string paths[] = {
      d.Write("small", "Port 1\n"),
      d.Write("large", large),
      d.Write("at", std::string(kMaxConfigFileSize, '#')),
      d.Write("over", std::string(kMaxConfigFileSize + 1, '#')),
      d.path(),
      d.path() + "/none",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // missing starts true, so ReadConfigText must clear it itself for the flags to compare equal.
    bool want_missing = false, missing = true;
    auto want = ReadWholeFile(path, &want_missing);
    auto got = ReadConfigText(path, &missing);
    EXPECT_EQ(missing, want_missing);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_TRUE(got->text == *want);
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
  auto parsed = ParseSSHConfig(paths[1], false);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The large file, parsed from disk, must dump the same as the same text parsed from a string,
  // and its last unterminated line must still be read.
  EXPECT_EQ(*parsed->String(), *MustParse(large).String());
  EXPECT_EQ(*parsed->hosts.back()->User, "end");
}

TEST(IncludeTest, SelfInclusionStopsWithAnError) {
  TempDir d;
  // The file includes itself by a relative name, so each level opens it again until the nesting
  // limit of 16 stops the parse.
  std::string loop = d.Write("loop.conf", "Port 1\nInclude loop.conf\n");
  auto r = ParseSSHConfig(loop, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("Include nested more than 16 levels deep: loop.conf"));
}

TEST(GlobTest, PlatformGlob) {
  TempDir d;
  for (const char* n : {"a.conf", "b.conf", "c.conf", ".d.conf", "x*y"}) d.Write(std::string("g/") + n, "");
  std::string g = d.path() + "/g/";
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"[ab].conf", {"a.conf", "b.conf"}},
      {"[^a].conf", {"b.conf", "c.conf"}},
      {"[a-b]*", {"a.conf", "b.conf"}},
      {"?.conf", {"a.conf", "b.conf", "c.conf"}},
      {"*.conf", {".d.conf", "a.conf", "b.conf", "c.conf"}},
      {"x\\*y", {"x*y"}},
      {"*", {".d.conf", "a.conf", "b.conf", "c.conf", "x*y"}},
      {"a.conf", {"a.conf"}},
      {"z*", {}},
  };
  for (const auto& c : cases) {
    auto r = GlobPaths(g + c.pattern);
    ASSERT_TRUE(r) << c.pattern;
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(g + w);
    EXPECT_EQ(*r, want) << c.pattern;
  }
  // An unclosed or empty bracket class and a trailing backslash are each reported as "syntax error
  // in pattern", including in a directory part of the pattern.
  for (const char* bad : {"[", "a[", "[]", "[a-]", "x\\", "*[", "zz*/["}) {
    auto r = GlobPaths(g + bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "syntax error in pattern") << bad;
  }
  // Many stars stay fast.
  EXPECT_TRUE(GlobPaths(g + std::string(200, '*') + "q" + std::string(200, '*')));
}

}  // namespace
}  // namespace kx::sshutils::conf
