#include "loghooks/bridge.h"

#include <gtest/gtest.h>

#include "loghooks/proxyenv.h"

namespace kx::loghooks {
namespace {

namespace typed = log::typed;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::StandardLogger().SetOutput([this](std::string_view l) { out_ += l; });
    InitBridgeLogging(log::StandardLogger().NewEntry());
  }
  void TearDown() override {
    log::StandardLogger().SetOutput(log::StderrOutput());
    SetLevel(log::Level::kInfo);
    typed::ReplaceGlobals(typed::Logger());
  }
  std::string out_;
};

TEST_F(BridgeTest, LevelsFollowSetLevel) {
  SetLevel(log::Level::kInfo);
  EXPECT_EQ(BridgeAtomicLevel(), typed::Level::kInfo);
  typed::L().Debug("dropped");
  EXPECT_FALSE(typed::L().Check(typed::Level::kDebug, "x"));
  typed::L().Warn("kept");
  EXPECT_NE(out_.find("level=warning msg=kept"), std::string::npos);
  EXPECT_EQ(out_.find("dropped"), std::string::npos);

  // Trace maps to info on the typed side: typed debug stays out.
  out_.clear();
  SetLevel(log::Level::kTrace);
  EXPECT_EQ(BridgeAtomicLevel(), typed::Level::kInfo);
  typed::L().Debug("still dropped");
  EXPECT_TRUE(out_.empty());

  SetLevel(log::Level::kDebug);
  typed::L().Debug("now kept");
  EXPECT_NE(out_.find("level=debug msg=\"now kept\""), std::string::npos);
}

TEST_F(BridgeTest, FieldsWithAndTime) {
  SetLevel(log::Level::kDebug);
  auto t = SystemTime(std::chrono::seconds(1000));
  auto core = NewLoggerBridgeCore(log::StandardLogger().NewEntry());
  auto with = core->With(std::vector{typed::String("a", "1"), typed::String("b", "with")});
  typed::Entry e{typed::Level::kError, t, "", "m"};
  std::vector<typed::Field> fields{typed::String("b", "call"), typed::Err(Error("bad thing")),
                                   typed::Uint64("n", 7), typed::Strings("l", {"x", "y"})};
  ASSERT_TRUE(with->Write(e, fields));
  EXPECT_NE(out_.find("level=error msg=m a=1 b=call error=\"bad thing\" l=\"[x y]\" n=7\n"), std::string::npos) << out_;
}

TEST(ProxyEnvTest, FieldsAndMasking) {
  setenv("HTTP_PROXY", "http://bob:s3cret@proxy:3128", 1);
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "proxy2:8080", 1);
  setenv("NO_PROXY", "", 1);
  unsetenv("no_proxy");
  log::Fields f;
  WithProxyEnv(f);
  EXPECT_EQ(f["env_http_proxy"].Text(), "http://bob:xxxxx@proxy:3128");
  EXPECT_EQ(f["env_https_proxy"].Text(), "proxy2:8080");
  EXPECT_FALSE(f.contains("env_no_proxy"));
  unsetenv("HTTP_PROXY");
  unsetenv("https_proxy");
  unsetenv("NO_PROXY");
}

}  // namespace
}  // namespace kx::loghooks
