#include "localkx/pki/pki.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "certcodec/certcodec.h"

namespace kx::localkx::pki {
namespace {

namespace fs = std::filesystem;
using modes::GatherMode;

class PkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-pki-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    store_ = *localstore::NewEmbeddedLocalStore((dir_ / "internal.db").string());
  }
  void TearDown() override {
    (void)store_->Close();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<localstore::LocalStore> store_;
  FakeClock clock_{SystemTime(std::chrono::seconds(1750000000))};
};

TEST_F(PkiTest, MakesPairOnceAndOpenSSLReadsIt) {
  Loader l(store_, "broker_host_credentials", &clock_);
  ASSERT_TRUE(l.EnsureCredentials(GatherMode::kServer));
  auto first = l.LoadCredentials(GatherMode::kServer);
  ASSERT_TRUE(first && first->has_value());
  ASSERT_TRUE(l.EnsureCredentials(GatherMode::kServer));
  auto second = *l.LoadCredentials(GatherMode::kServer);
  EXPECT_EQ(second->Certificate, (*first)->Certificate);
  EXPECT_EQ(second->Key, (*first)->Key);
  EXPECT_TRUE((*first)->Key.starts_with("-----BEGIN RSA PRIVATE KEY-----"));

  ProcessOptions o;
  o.argv = {"openssl", "x509", "-noout", "-text", "-dates"};
  auto r = RunProcess(Context::Background(), o, (*first)->Certificate);
  ASSERT_TRUE(r && r->status.Success()) << r->err;
  for (const char* want : {"Serial Number: 0 (0x0)", "X509v3 Key Usage: critical", "Key Encipherment",
                           "CA:FALSE", "sha256WithRSAEncryption", "Public-Key: (2048 bit)",
                           "notBefore=Jun 14 15:06:40 2025 GMT", "notAfter=Jun 13 15:06:40 2035 GMT"}) {
    EXPECT_NE(r->out.find(want), std::string::npos) << want << "\n" << r->out;
  }
  EXPECT_EQ(r->out.find("Extended Key Usage"), std::string::npos);
  // The key belongs to the certificate.
  auto cert = certcodec::UnmarshalX509Certificate((*first)->Certificate);
  auto key = certcodec::UnmarshalRSAPrivateKey((*first)->Key);
  EXPECT_TRUE(cert->PublicKey().PublicEquals(*key));
}

TEST_F(PkiTest, HalfAPairIsReplacedWhole) {
  Loader l(store_, "broker_host_credentials", &clock_);
  ASSERT_TRUE(store_->Set("broker_host_credentials", "broker_host_cert", "old cert"));
  ASSERT_TRUE(l.EnsureCredentials(GatherMode::kServer));
  auto got = *l.LoadCredentials(GatherMode::kServer);
  EXPECT_NE(got->Certificate, "old cert");
  EXPECT_TRUE(got->Certificate.starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST_F(PkiTest, LoadEdgesAndModes) {
  Loader l = New(store_, GatherMode::kGateway);
  auto none = l.LoadCredentials(GatherMode::kGateway);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store_->Set("gateway_host_credentials", "gateway_host_key", "k"));
  EXPECT_EQ(l.LoadCredentials(GatherMode::kGateway).error().Message(), "host cert is not set");
  const char* unsupported = "unsupported device gathering mode for ensuring host credentials exist";
  EXPECT_EQ(l.EnsureCredentials(GatherMode::kClient).error().Message(), unsupported);
  EXPECT_EQ(l.LoadCredentials(GatherMode::kClient).error().Message(), unsupported);
}

}  // namespace
}  // namespace kx::localkx::pki
