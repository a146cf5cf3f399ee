#include "localkx/sshto/wrapper.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::localkx::sshto {
namespace {

TEST(ValidateSSHTarget, Table) {
  struct Case {
    std::string target;
    std::string strict;    // error without KXT_ALLOW_INSECURE_USERNAMES ("" = accepted)
    std::string relaxed;   // error with it
  };
  const Case cases[] = {
      {"alice@web01", "", ""},
      {"web01", "", ""},
      {"10.0.0.5", "", ""},
      {"alice@2001:db8::1", "", ""},
      {"6c1b7d0e-3f1a-4b8e-9a51-2f0d4c7b9e10", "", ""},
      {"@web01", "missing username in ssh target", "missing username in ssh target"},
      {"alice@", "missing server in ssh target", "missing server in ssh target"},
      {"al/ice@web01", "username contains forbidden characters", "username contains forbidden characters"},
      {"al%ice@web01", "username contains forbidden characters", "username contains forbidden characters"},
      {"al#ice@web01", "username contains forbidden characters", "username contains forbidden characters"},
      {"Alice@web01", "username contains insecure characters", ""},
      {"1alice@web01", "username contains insecure characters", ""},
      {"alice;id@web01", "username contains insecure characters", ""},
      {"-oProxyCommand=touch marker@web01", "username contains insecure characters", ""},
      {"john smith@web01", "", ""},
      {"corp\\alice@web01", "", ""},
      {"alice@corp@web01", "", ""},
      {"alice@web 01", "not a valid server name", "not a valid server name"},
      {"alice@-web01", "not a valid server name", "not a valid server name"},
  };
  for (const auto& c : cases) {
    for (bool relaxed : {false, true}) {
      auto r = ValidateSSHTarget(c.target, relaxed);
      const std::string& want = relaxed ? c.relaxed : c.strict;
      if (want.empty()) {
        EXPECT_TRUE(r) << c.target << " relaxed=" << relaxed << ": " << r.error().Message();
      } else {
        ASSERT_FALSE(r) << c.target << " relaxed=" << relaxed;
        EXPECT_EQ(r.error().Message(), want) << c.target;
      }
    }
  }
}

TEST(ShellQuote, Words) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("alice@web01"), "alice@web01");
  EXPECT_EQ(shellQuote("a%h:+=,./-_Z9"), "a%h:+=,./-_Z9");
  EXPECT_EQ(shellQuote("red team"), "'red team'");
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shellQuote("C:\\Program Files\\kxt.exe"), "'C:\\Program Files\\kxt.exe'");
  EXPECT_EQ(proxyCommandQuote({"/usr/bin/ssh", "-W", "%h:%p", "nc -w 90 %h %p"}),
            "/usr/bin/ssh -W %h:%p 'nc -w 90 %h %p'");
}

}  // namespace
}  // namespace kx::localkx::sshto
