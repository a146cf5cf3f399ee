/*
 * Tests SID parsing and naming of integrity levels, the process's level under a simulated token,
 * and SSH and RDP credentials stored in the simulated Credential Manager. The RDP case also checks
 * the byte layout of the stored password blob.
 */
#include "xsys/xwin/security.h"

#include <gtest/gtest.h>

#include "lib/winsim/credentials.h"
#include "lib/winsim/testing.h"

namespace kx::xsys::xwin {
namespace {

using winsim::ScopedHost;

TEST(IntegrityLevel, FromSid) {
  struct Case {
    const char* sid;
    const char* level;
  } cases[] = {
      {"S-1-16-0", "untrusted"},   {"S-1-16--5", "untrusted"}, {"S-1-16-4096", "low"},
      {"S-1-16-4097", "medium"},   {"S-1-16-+4096", "low"},   {"S-1-16-8192", "medium"},  {"S-1-16-8193", "medium_plus"},
      {"S-1-16-8448", "medium_plus"}, {"S-1-16-12288", "high"}, {"S-1-16-16384", "system"},
      {"S-1-16-20480", "protected"}, {"S-1-16-28672", "secure"},
  };
  // Each SID must parse and name the listed level. Values between named levels round up, so 4097
  // gives medium.
  for (const auto& c : cases) {
    auto l = SidToWindowsIntegrityLevel(c.sid);
    ASSERT_TRUE(l) << c.sid;
    EXPECT_EQ(l->String(), c.level) << c.sid;
  }
  EXPECT_EQ(SidToWindowsIntegrityLevel("S-1-16-30000").error().Message(),
            "Unknown integrity level: (30000) from SID: S-1-16-30000");
  EXPECT_EQ(SidToWindowsIntegrityLevel("S-1-5-18").error().Message(),
            "SID had wrong prefix for WindowsIntegrityLevel: S-1-5-18");
  EXPECT_EQ(SidToWindowsIntegrityLevel("S-1-16-x").error().Message(), "parsing \"x\" as a number: invalid syntax");
  EXPECT_EQ(WIL_LOW.SIDString(), "S-1-16-4096");
  // String() aborts for 5 because only exact named values have names.
  EXPECT_DEATH((void)WindowsIntegrityLevel(5).String(), "unknown integrity level");
}

TEST(IntegrityLevel, OfThisProcess) {
  ScopedHost sim;
  // The simulation takes the token's integrity from this variable; it is removed so later tests
  // see the default.
  setenv("KXSIM_INTEGRITY", "8192", 1);
  EXPECT_EQ(*GetProcessIntegrityLevel(), WIL_MEDIUM);
  unsetenv("KXSIM_INTEGRITY");
}

TEST(Credentials, SshPassphrases) {
  ScopedHost sim;
  ASSERT_TRUE(SaveSSHPassword("C:\\k\\id", "phrase"));
  // Reading with forward slashes finds what was saved with backslashes, because both spellings map
  // to one target.
  EXPECT_EQ(*GetSSHPassword("C:/k/id"), "phrase");
  EXPECT_EQ(winsim::Credentials().Read("SSH://C:/k/id")->blob, "phrase");
  // Saving again under the other spelling overwrites the same entry.
  ASSERT_TRUE(SaveSSHPassword("C:/k/id", "other"));
  EXPECT_EQ(*GetSSHPassword("C:\\k\\id"), "other");
  EXPECT_EQ(GetSSHPassword("C:\\none").error().Message(),
            "GetGenericCredential(SSH://C:/none) failed: (0x490) Element not found.");
}

TEST(Credentials, RdpPassword) {
  ScopedHost sim;
  ASSERT_TRUE(SaveRDPPassword("DOM\\bob", "123456789", "127.0.0.1:3390"));
  auto c = winsim::Credentials().Read("LegacyGeneric:target=TERMSRV/127.0.0.1:3390");
  ASSERT_TRUE(c);
  // "123456789" plus a terminating NUL is 10 UTF-16 code units, so 20 bytes.
  EXPECT_EQ(c->blob.size(), 20u);
  EXPECT_EQ(c->blob.substr(18), std::string(2, '\0'));
  EXPECT_EQ(c->blob.substr(0, 2), std::string("1\0", 2));
  // 3 is CRED_PERSIST_ENTERPRISE.
  EXPECT_EQ(c->persist, 3u);
  EXPECT_EQ(c->user, "DOM\\bob");
  EXPECT_FALSE(SaveRDPPassword("bob", std::string("a\0b", 3), "x"));
  // The refused save of a password with an embedded NUL leaves no entry behind.
  EXPECT_FALSE(winsim::Credentials().Read("LegacyGeneric:target=TERMSRV/x"));
}

}  // namespace
}  // namespace kx::xsys::xwin
