#include "base/urlmask.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

// Each character the user information may hold, and what users type instead.
TEST(URLMaskTest, MasksEveryPasswordCharacter) {
  struct Case {
    const char* what;
    std::string password;
  } cases[] = {
      {"letters and digits", "Secret123"},
      {"unreserved marks", "a-b.c_d~e"},
      {"percent-encoded '@', '/' and ':'", "p%40ss%2Fw%3Ad"},
      {"sub-delims", "!$&'()*+,;="},
      {"a quote alone", "Q'uote"},
      {"':' inside the password", "pa:ss:word"},
      {"a raw '@'", "p@ss"},
      {"raw '@' twice and at the end", "@p@@ss@"},
      {"a raw '/'", "pa/ss"},
      {"a raw '/' after digits", "12/ab"},
      {"a raw '?'", "pa?ss"},
      {"a raw '#'", "pa#ss"},
      {"'/' and '@' together", "a/b@c"},
      {"UTF-8", "p\xc3\xa4ss"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    for (const std::string host : {"proxy.example:3128", "[2001:db8::1]:3128", "proxy"}) {
      for (const std::string tail : {"", "/", "/path?q=1#frag"}) {
        const std::string url = "http://pxuser:" + c.password + "@" + host + tail;
        const std::string want = "http://pxuser:xxxxx@" + host + tail;
        EXPECT_EQ(MaskURLPassword(url), want) << c.what << ": " << url;
        EXPECT_EQ(MaskURLPassword(url.substr(7)), want.substr(7)) << c.what << " without a scheme";
        EXPECT_EQ(MaskURLPasswords("ForwardProxy: " + url + "\n"), "ForwardProxy: " + want + "\n") << c.what;
      }
    }
  }
}

TEST(URLMaskTest, LeavesURLsWithoutPasswordAsWritten) {
  for (const char* url : {
           "http://proxy:3128",
           "https://h.example/v1/teams/t/servers?offset=2",
           "http://user@proxy:3128",                    // a user, no password
           "http://h.example/users/bob@example.com",    // '@' in the path
           "https://h.example/x?next=a:b@c",            // and in the query
           "https://[::1]:443/a@b",
           "proxy:3128",
           "not a url",
           "",
       }) {
    EXPECT_EQ(MaskURLPassword(url), url);
    EXPECT_EQ(MaskURLPasswords(url), url);
  }
  EXPECT_EQ(MaskURLPassword("http://:pw@h"), "http://:xxxxx@h");
  EXPECT_EQ(MaskURLPassword("u:p@h"), "u:xxxxx@h");
  // A port and an '@' further on read as a password holding '/': too much is
  // masked rather than too little.
  EXPECT_EQ(MaskURLPassword("http://h.example:8443/users/bob@example.com"), "http://h.example:xxxxx@example.com");
}

TEST(URLMaskTest, FindsURLsInText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":"http://h:1","b":"u:p@x"})", R"({"a":"http://h:1","b":"u:p@x"})"},  // '"' ends a URL
      {R"({"ForwardProxy":"http://u:pw@h:1","Other":"u2:p2@x"})", R"({"ForwardProxy":"http://u:xxxxx@h:1","Other":"u2:p2@x"})"},
      {"proxy: 'http://u:it''s@h:1'  # YAML\n", "proxy: 'http://u:xxxxx@h:1'  # YAML\n"},
      {"a http://u:1@h b socks5://v:2@k c", "a http://u:xxxxx@h b socks5://v:xxxxx@k c"},
      {"https://h/login?next=http://u:p@evil/", "https://h/login?next=http://u:xxxxx@evil/"},
      {"http://u:p@h/?next=https://v:q@k", "http://u:xxxxx@h/?next=https://v:xxxxx@k"},
      {"1://u:p@h and ://u:p@h", "1://u:p@h and ://u:p@h"},  // no scheme: not a URL
      {"x=HTTP://u:p@h", "x=HTTP://u:xxxxx@h"},
      {"line1 http://u:pa/ss@h\nline2 http://host/a@b\n", "line1 http://u:xxxxx@h\nline2 http://host/a@b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPasswords(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kx
