/*
 * Tests the registry functions against a ScopedHost simulation. The first test covers
 * REG_EXPAND_SZ expansion, integer and default values, type mismatches, missing keys and missing
 * values, and values the host already holds. The second covers the RDP certificate fingerprint
 * helpers that use the location constants. Each test writes through winsim::Registry or a public
 * setter and reads back through the other.
 */
#include "xsys/xwin/registry.h"

#include <gtest/gtest.h>

#include "lib/winsim/registry.h"
#include "lib/winsim/testing.h"
#include "localkx/winreg/winreg.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {
namespace {

using winsim::ScopedHost;

TEST(Registry, ValueKinds) {
  ScopedHost sim;
  // The variable must be set before the read, because expansion happens at read time. It is
  // removed afterwards so later tests do not see it.
  setenv("SystemRoot", "C:\\Windows", 1);
  winsim::Registry reg;
  ASSERT_TRUE(reg.SetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "exp", winsim::RegValue::ExpandString("%SystemRoot%\\x")));
  EXPECT_EQ(*ReadStringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "exp"), "C:\\Windows\\x");
  unsetenv("SystemRoot");
  ASSERT_TRUE(SetDWordValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "n", 76));
  EXPECT_EQ(reg.GetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "n")->type, winsim::REG_DWORD);
  EXPECT_EQ(*ReadIntegerValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "n"), 76u);
  // A value read with the reader for another type fails with the sentinel error rather than being
  // converted.
  EXPECT_TRUE(ReadStringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "n").error().Is(kErrUnexpectedType));
  EXPECT_TRUE(ReadBinaryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "exp").error().Is(kErrUnexpectedType));
  ASSERT_TRUE(SetStringValue(HKEY_CURRENT_USER, "Software\\A\\B", "", "default"));
  EXPECT_EQ(*ReadStringValue(HKEY_CURRENT_USER, "Software\\A\\B", ""), "default");
  // A missing value under an existing key and a missing key both yield ERROR_FILE_NOT_FOUND.
  EXPECT_TRUE(IsErrno(ReadStringValue(HKEY_CURRENT_USER, "Software\\A\\B", "none").error(), ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(IsErrno(ReadStringValue(HKEY_CURRENT_USER, "Software\\None", "x").error(), ERROR_FILE_NOT_FOUND));
  // These two values come from the simulated host itself, not from writes in this test.
  EXPECT_EQ(*ReadIntegerValue(RdpPortNumber), 3389u);
  EXPECT_EQ(*ReadStringValue(CurrentLocalMachineType), "ServerNT");
}

TEST(Registry, RdpCertificateThumbprint) {
  ScopedHost sim;
  winsim::Registry reg;
  auto self_signed = localkx::winreg::RDPServerCertFingerprint();
  ASSERT_TRUE(self_signed);
  EXPECT_EQ(self_signed->size(), 20u);
  const auto& o = OverriddenRDPCertFinterprintLocation;
  ASSERT_TRUE(SetBinaryValue(o.Root, o.Path, o.ValueName, std::string(20, 'o')));
  EXPECT_EQ(*localkx::winreg::RDPServerCertFingerprint(), std::string(20, 'o'));
  // Once the key is denied, the read fails with ERROR_ACCESS_DENIED instead of falling back to the
  // self-signed fingerprint.
  ASSERT_TRUE(reg.SetDenied(o.Root, o.Path, true));
  EXPECT_TRUE(IsErrno(localkx::winreg::RDPServerCertFingerprint().error(), ERROR_ACCESS_DENIED));

  EXPECT_EQ(localkx::winreg::TrustRDPServerCertFingerprint(std::string(32, 'x')).error().Message(),
            "Invalid fingerprint, should be 20 bytes");
  // The trusted location starts empty, so this read fails.
  EXPECT_FALSE(ReadBinaryValue(TrustedRDPCertFingerprintLocation));
  ASSERT_TRUE(localkx::winreg::TrustRDPServerCertFingerprint(std::string(20, 't')));
  EXPECT_EQ(*ReadBinaryValue(TrustedRDPCertFingerprintLocation), std::string(20, 't'));
  // The test expects this value to be 76 once the fingerprint is trusted.
  EXPECT_EQ(*ReadIntegerValue(RDPLocalDevice), 76u);
}

}  // namespace
}  // namespace kx::xsys::xwin
