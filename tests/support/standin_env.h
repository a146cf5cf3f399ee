// One temporary directory and test CA for a whole test binary that talks to
// the stand-in platform: the client trusts the CA through the platform
// store's conventional override, and HTTPS goes direct (no proxy from the
// environment). Register it once per binary:
//   auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandInEnv);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pki.h"
#include "test_util.h"

namespace kx::testsupport {

class StandInEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = standin::testing::TempDir();
    auto p = standin::EnsureTestPKI(dir + "/tls");
    ASSERT_TRUE(p) << p.error().Message();
    pki = *p;
    setenv("SSL_CERT_FILE", (dir + "/tls/ca.pem").c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static inline std::string dir;
  static inline standin::TestPKI pki;
};

}  // namespace kx::testsupport
