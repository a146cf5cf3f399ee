/*
 * Tests Resolve against a FakePlatform that records the options it was sent and replies with a
 * preset connection or error. The fixture raises the standard logger to debug and captures its
 * output into a string, so tests can check which messages, and at which level, each path writes.
 * TearDown restores the level and sends output to stderr again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "lib/log/logger.h"
#include "localkx/resolver/fake_client_test.h"
#include "localkx/sshto/sshto.h"

namespace kx::localkx::sshto {
namespace {

namespace sdk = client::sdk;
using ::testing::HasSubstr;
using ::testing::Not;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger may call this from other threads, so the captured text is guarded by mu_.
    log::StandardLogger().SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      logged_ += line;
    });
    level_ = log::StandardLogger().GetLevel();
    log::StandardLogger().SetLevel(log::Level::kDebug);
  }
  // Output is reset to stderr, not to whatever it was before SetUp.
  void TearDown() override {
    log::StandardLogger().SetLevel(level_);
    log::StandardLogger().SetOutput(log::StderrOutput());
  }
  std::string Logged() {
    std::lock_guard<std::mutex> l(mu_);
    return logged_;
  }
  testing::TempData data_;
  std::shared_ptr<testing::FakePlatform> p_ = std::make_shared<testing::FakePlatform>();
  std::mutex mu_;
  std::string logged_;
  log::Level level_;
};

// "web01" is known to the platform and "jump" is not, so the sent targets are an id and a
// hostname, in bastion-then-destination order. Each typed user lands on its own hop.
TEST_F(ResolveTest, AsksForSSHConnectionInformationAndWritesUserNames) {
  p_->Known("web01", testing::FakePlatform::MakeServer("srv-web", "web01"));
  sdk::ConnectionInfo ci;
  sdk::SSHConnectionHop b, d;
  b.Address = "10.0.0.1";
  d.Address = "10.0.0.2";
  ci.Hops = {{"ssh", b}, {"ssh", d}};
  p_->connection = ci;
  auto r = Resolve(data_.ctx, p_, "alice@web01", {"bob@jump"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::get<sdk::SSHConnectionHop>(r->Hops[0].Details).Address, "bob@10.0.0.1");
  EXPECT_EQ(std::get<sdk::SSHConnectionHop>(r->Hops[1].Details).Address, "alice@10.0.0.2");
  EXPECT_EQ(p_->sent.ConnectionType, "ssh");
  ASSERT_EQ(p_->sent.Targets.size(), 2u);
  EXPECT_EQ(p_->sent.Targets[0].key(), "hostname");
  EXPECT_EQ(p_->sent.Targets[0].value(), "jump");
  EXPECT_EQ(p_->sent.Targets[1].key(), "id");
  EXPECT_EQ(p_->sent.Targets[1].value(), "srv-web");
  EXPECT_EQ(p_->sent.ClientFeatures, sdk::AllReleasedClientFeatures());
  // No access method was chosen, so none is sent.
  EXPECT_TRUE(p_->sent.UserAccessMethods.empty());
}

// Runs three replies through one fixture: a wrapped pending access request, a plain error and an
// empty connection.
TEST_F(ResolveTest, PendingAccessRequestIsNoFatalError) {
  p_->connection = sdk::MakeConditionalError({"access request sent", {"In Progress", "ar-1"}}).Wrap("connection info");
  auto r = Resolve(data_.ctx, p_, "web01", {});
  ASSERT_FALSE(r);
  // The ConditionalError is still found through the "connection info" wrapping.
  ASSERT_NE(r.error().As<sdk::ConditionalError>(), nullptr);
  EXPECT_THAT(Logged(), HasSubstr("Resolve: access request sent"));
  // The pending request logs only at debug level, so no error-level line may appear.
  EXPECT_THAT(Logged(), Not(HasSubstr("level=error")));

  p_->connection = Error("boom");
  ASSERT_FALSE(Resolve(data_.ctx, p_, "web01", {}));
  EXPECT_THAT(Logged(), HasSubstr("Fatal error resolving hosts"));

  // An empty ConnectionInfo succeeds at the platform but has no hops.
  p_->connection = sdk::ConnectionInfo{};
  auto empty = Resolve(data_.ctx, p_, "web01", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "resolved.Hops contained zero entries");
}

}  // namespace
}  // namespace kx::localkx::sshto
