/*
 * Tests the writer: exact text for built configs, the order and indentation of lines, the spelling
 * of each value kind, round trips through the parser, refusal of values holding a line break or
 * NUL, and how FilterOut copies and prunes blocks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshutils/conf/config.h"
#include "sshutils/conf/parser.h"

namespace kx::sshutils::conf {
namespace {

using ::testing::ElementsAre;

// Fails the test if String errors and returns empty text in that case.
std::string Text(const Config& c) {
  auto s = c.String();
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : "";
}

// Parses under the source name config with the third argument set to true; a parse error fails the
// test and yields an empty Config.
Config ParsePassingUnknown(std::string_view text) {
  auto c = ParseStringWithSourceFilename(text, "config", true);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : Config{};
}

TEST(WriterTest, WorkedExample) {
  // The global block has no header, so its lines are unindented, and its unknown option comes
  // before its User line.
  auto global = std::make_shared<Host>();
  global->User = "alice";
  global->ZZZUnknownOptions = std::map<std::string, std::string>{{"Foo", "bar"}};
  auto ab = std::make_shared<Host>();
  ab->Host_ = std::vector<std::string>{"a", "b"};
  // The file name with a space is quoted, and each file gets its own line.
  ab->IdentityFile = std::vector<std::string>{"~/.ssh/id one", "x"};
  ab->Port = 2222;
  ab->StrictHostKeyChecking = OptASK;
  EXPECT_EQ(Text(Config{{global, ab}}),
            "Foo bar\n"
            "User alice\n"
            "Host a b\n"
            "    IdentityFile \"~/.ssh/id one\"\n"
            "    IdentityFile x\n"
            "    Port 2222\n"
            "    StrictHostKeyChecking ask\n");
}

TEST(WriterTest, IndentationAndHeaders) {
  EXPECT_EQ(Text(Config{}), "");
  auto global = std::make_shared<Host>();
  global->Port = 1;
  EXPECT_EQ(Text(Config{{global}}), "Port 1\n");
  auto host = std::make_shared<Host>();
  host->Host_ = std::vector<std::string>{"h"};
  auto plain = std::make_shared<Host>();
  plain->User = "u";
  // The indentation carries over into a later block without a header.
  EXPECT_EQ(Text(Config{{global, host, plain}}), "Port 1\nHost h\n    User u\n");

  auto m = std::make_shared<Host>();
  // Host_ is present but empty, so the Match header is written; a word already starting with a
  // quote is left alone, and a b gets quoted.
  m->Host_.emplace();
  m->Match = std::vector<std::string>{"exec", "\"test -f x\"", "host", "a b"};
  EXPECT_EQ(Text(Config{{m}}), "Match exec \"test -f x\" host \"a b\"\n");
}

TEST(WriterTest, ValueForms) {
  auto h = std::make_shared<Host>();
  // std::map orders keys bytewise, so uppercase Beta and Zeta come before alpha.
  h->ZZZUnknownOptions = std::map<std::string, std::string>{{"Zeta", "1"}, {"alpha", "2"}, {"Beta", "3"}};
  h->Ciphers = std::vector<std::string>{"aes128-ctr", "aes256-ctr"};
  h->MACs.emplace();  // present but empty: no line
  h->SendEnv = std::vector<std::string>{"LANG", "LC_*"};
  h->ProxyCommand = "nc %h %p";
  // An invalid choice has no text and writes no line.
  h->RequestTTY = OptInvalid;
  h->BatchMode = false;
  h->Protocol = std::vector<int64_t>{2, 1};
  // Integers print as they are, -1 included.
  h->ConnectTimeout = -1;
  // A default ControlPersist holds V 0, which prints as yes.
  h->ControlPersist.emplace();
  h->ForwardX11Timeout = Duration::FromSeconds(90);
  h->DynamicForward = HostPort{"::1", 1080, false};
  // With no remembered text, 1<<30 bytes prints as 1g and a -1 duration as none.
  h->RekeyLimit = RekeyLimit{Size{1 << 30, std::nullopt}, Duration{-1, std::nullopt}};
  EXPECT_EQ(Text(Config{{h}}),
            "Beta 3\nZeta 1\nalpha 2\n"
            "BatchMode no\n"
            "Ciphers aes128-ctr,aes256-ctr\n"
            "ConnectTimeout -1\n"
            "ControlPersist yes\n"
            "DynamicForward [::1]:1080\n"
            "ForwardX11Timeout 1m30s\n"
            "Protocol 2,1\n"
            "ProxyCommand nc %h %p\n"
            "RekeyLimit 1g none\n"
            "SendEnv LANG LC_*\n");
}

// Parsed values keep their spelling, so the 10M and the quoted paths come back unchanged.
TEST(WriterTest, ReadBackKeepsValues) {
  std::string text =
      "Host a b\n"
      "    CertificateFile \"/c d\"\n"
      "    ControlPersist 10M\n"
      "    LocalForward *:8080 localhost:80\n"
      "    RemoteForward /tmp/s [::1]:22\n"
      "    UserKnownHostsFile /k1 \"/k 2\"\n";
  EXPECT_EQ(Text(ParsePassingUnknown(text)), text);
}

TEST(WriterTest, RefusesLineBreaksInValues) {
  // The std::string constructor that takes a length keeps the embedded NUL.
  for (const std::string& bad : {std::string("a\nHost evil"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto h = std::make_shared<Host>();
    h->ProxyCommand = bad;
    auto s = Config{{h}}.String();
    EXPECT_FALSE(s) << *s;
  }
  auto h = std::make_shared<Host>();
  h->IdentityFile = std::vector<std::string>{"ok", "x\ny"};
  EXPECT_FALSE(Config{{h}}.String());
  auto u = std::make_shared<Host>();
  // A line break in a Host pattern is refused as well.
  u->Host_ = std::vector<std::string>{"a\nPort"};
  EXPECT_FALSE(Config{{u}}.String());
}

TEST(FilterOutTest, CopiesAndFilters) {
  Config c = ParsePassingUnknown(
      "HostName drop\n"
      "Host a b\n  HostName keep\n  IdentityFile x\n  IdentityFile y\n"
      "Host c\n  HostName drop\n"
      "Match host a canonical\n  User u\n"
      "Match all\n");
  // No names means every block is copied unchanged; the pointers differ because each block is a
  // new object.
  auto same = c.FilterOut({}, [](const std::string&) { return true; });
  ASSERT_TRUE(same);
  ASSERT_EQ(same->hosts.size(), c.hosts.size());
  EXPECT_EQ(Text(*same), Text(c));
  EXPECT_NE(same->hosts[0].get(), c.hosts[0].get());

  // The blocks are, in order, the global block, Host a b, Host c and the two Match blocks; only
  // the listed options are filtered.
  auto f = c.FilterOut({"HostName", "IdentityFile"}, [](const std::string& s) { return s == "drop" || s == "x"; });
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->hosts[0]->HostName);
  EXPECT_EQ(*f->hosts[1]->HostName, "keep");
  EXPECT_THAT(*f->hosts[1]->IdentityFile, ElementsAre("y"));
  EXPECT_FALSE(f->hosts[2]->HostName);
  EXPECT_EQ(*c.hosts[0]->HostName, "drop");  // the source is unchanged

  // Every Host pattern is picked, so both Host blocks go.
  auto no_hosts = c.FilterOut({"Host"}, [](const std::string&) { return true; });
  ASSERT_TRUE(no_hosts);
  ASSERT_EQ(no_hosts->hosts.size(), 3u);  // the global block and the two Match blocks
  EXPECT_TRUE(no_hosts->hosts[1]->Match);

  auto partial = c.FilterOut({"Host"}, [](const std::string& s) { return s == "a"; });
  EXPECT_THAT(*partial->hosts[1]->Host_, ElementsAre("b"));

  // Keywords are stored lowercased and kept with their arguments.
  auto keep_match = c.FilterOut({"Match"}, [](const std::string&) { return false; });
  EXPECT_THAT(*keep_match->hosts[3]->Match, ElementsAre("host", "a", "canonical"));
  EXPECT_THAT(*keep_match->hosts[4]->Match, ElementsAre("all"));
  // Dropping the argument a removes its keyword host too, leaving canonical.
  auto drop_arg = c.FilterOut({"Match"}, [](const std::string& s) { return s == "a"; });
  EXPECT_THAT(*drop_arg->hosts[3]->Match, ElementsAre("canonical"));
  // Match all loses its only word, so that block is dropped.
  auto drop_all = c.FilterOut({"Match"}, [](const std::string& s) { return s == "all"; });
  EXPECT_EQ(drop_all->hosts.size(), 4u);

  // Option names are matched case-sensitively, and the error carries an InvalidFieldError payload.
  auto bad = c.FilterOut({"hostname"}, [](const std::string&) { return true; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid field: hostname");
  ASSERT_NE(bad.error().As<InvalidFieldError>(), nullptr);
}

}  // namespace
}  // namespace kx::sshutils::conf
