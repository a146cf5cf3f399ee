/*
 * Drives suppression cores through the standard logger. SetUp collects its output in out_ and sets
 * the bridge level to info, and TearDown restores stderr output and resets the typed globals.
 * Suppressed wraps the current global typed core with one token per hour and a burst of 100 on a
 * fake clock, so buckets refill only when a test advances that clock.
 */
#include "logsupp/logsupp.h"

#include <gtest/gtest.h>

#include "lib/log/logger.h"
#include "loghooks/bridge.h"

namespace kx::logsupp {
namespace {

namespace typed = log::typed;
using std::chrono::seconds;

int Count(const std::string& s, const std::string& sub) {
  int n = 0;
  // Restarting one past each hit counts overlapping matches too.
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) ++n;
  return n;
}

class LogsuppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::StandardLogger().SetOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      out_ += l;
    });
    loghooks::InitBridgeLogging(log::StandardLogger().NewEntry());
    loghooks::SetLevel(log::Level::kInfo);
  }
  void TearDown() override {
    log::StandardLogger().SetOutput(log::StderrOutput());
    typed::ReplaceGlobals(typed::Logger());
  }
  typed::Logger Suppressed() {
    return typed::Logger(newN(typed::L().core(), 1.0 / 3600, 100, [this] { return clock_.Now(); }), &clock_);
  }
  std::mutex mu_;
  std::string out_;
  FakeClock clock_;
};

TEST_F(LogsuppTest, BurstThenSuppressedThenCounted) {
  typed::Logger l = Suppressed();
  // 100 entries use the burst; the 101st is the first drop and brings the single warning.
  for (int i = 0; i < 101; ++i) l.Info("sync done", {typed::Int("i", i)});
  EXPECT_EQ(Count(out_, "msg=\"sync done\""), 100);
  EXPECT_EQ(Count(out_, "msg=\"WARNING: Logging suppression activated. Future logs are rate limited\""), 1);
  EXPECT_NE(out_.find("level=warning msg=\"WARNING: Logging suppression activated"), std::string::npos);
  EXPECT_TRUE(Activated());
  for (int i = 0; i < 4; ++i) l.Info("sync done");  // 5 dropped in all

  // Other texts have their own buckets, whatever their fields; derived
  // loggers share the parent's buckets.
  out_.clear();
  l.Info("other", {typed::Int("i", 1)});
  // Drop number 6, which the suppression_count=6 line below reports.
  l.With({typed::String("task", "t")}).Info("sync done");
  EXPECT_EQ(Count(out_, "msg=other"), 1);
  EXPECT_EQ(Count(out_, "sync done"), 0);

  out_.clear();
  clock_.Advance(seconds(3600));
  // One hour refills one token: this entry passes carrying count 6, the next is dropped and
  // counted 1, and the entry after another hour carries that 1.
  l.Info("sync done");
  l.Info("sync done");  // the bucket is empty again
  clock_.Advance(seconds(3600));
  l.Info("sync done");
  EXPECT_EQ(Count(out_, "msg=\"sync done\""), 2);
  EXPECT_NE(out_.find("msg=\"sync done\" suppression_active=\"WARNING: Similar messages are being rate limited\" suppression_count=6\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("msg=\"sync done\" suppression_active=\"WARNING: Similar messages are being rate limited\" suppression_count=1\n"),
            std::string::npos)
      << out_;

  // A second suppression core that starts dropping does not warn again.
  out_.clear();
  typed::Logger l2 = Suppressed();
  // A fresh core has fresh buckets, so 100 pass and 50 drop, but the process-wide once flag has
  // already fired.
  for (int i = 0; i < 150; ++i) l2.Info("x");
  EXPECT_EQ(Count(out_, "Logging suppression activated"), 0);
  EXPECT_TRUE(Activated());
}

TEST_F(LogsuppTest, EntriesBelowTheLevelTakeNoTokens) {
  typed::Logger l = Suppressed();
  // Debug is below the info level set in SetUp, so these take no tokens and the 100 info entries
  // exactly fill the burst.
  for (int i = 0; i < 500; ++i) l.Debug("quiet");
  for (int i = 0; i < 100; ++i) l.Info("quiet");
  EXPECT_EQ(Count(out_, "msg=quiet"), 100);
  EXPECT_EQ(out_.find("suppression_count"), std::string::npos);
}

}  // namespace
}  // namespace kx::logsupp
