/*
 * Exercises the structured logger end to end. Each test gets a fresh logger that appends lines to
 * a string, reads a fixed clock and passes every level, so whole lines can be compared exactly.
 * The tests cover the line format, the zone offset, level filtering, hooks, the fatal exit and
 * level parsing.
 */
#include "lib/log/logger.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/log/text.h"

namespace kx::log {
namespace {

using std::chrono::seconds;

class LoggerTest : public ::testing::Test {
 protected:
  // The zone is forced to UTC so the time ends in "Z" on any machine; TearDown unsets it again.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    logger_.SetOutput([this](std::string_view l) { out_ += l; });
    logger_.SetClock(&clock_);
    logger_.SetLevel(Level::kTrace);
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  FakeClock clock_{SystemTime(seconds(1765640112))};  // 2025-12-13T15:35:12Z
  Logger logger_;
  std::string out_;
};

// Keys sort by byte, so "B" precedes "a" and its empty value is written bare as "B=". The names
// "msg" and "level" gain a "fields." prefix, and 65 minutes prints as 1h5m0s. Spaces, quotes,
// backslashes and control bytes force quoting with escapes, while - . _ / @ ^ + do not. An empty
// message drops the msg column.
TEST_F(LoggerTest, TextLine) {
  struct Case {
    Fields fields;
    std::string msg;
    std::string want;
  } cases[] = {
      {{}, "plain", "time=\"2025-12-13T15:35:12Z\" level=info msg=plain\n"},
      {{}, "", "time=\"2025-12-13T15:35:12Z\" level=info\n"},
      {{{"b", "x y"}, {"a", 1}, {"B", ""}}, "two words",
       "time=\"2025-12-13T15:35:12Z\" level=info msg=\"two words\" B= a=1 b=\"x y\"\n"},
      {{{"msg", "m"}, {"level", "l"}, {"z", true}}, "hi",
       "time=\"2025-12-13T15:35:12Z\" level=info msg=hi fields.level=l fields.msg=m z=true\n"},
      {{{"path", "C:\\x\\\"q\""}, {"ok", "a-b.c_d/e@f^g+h"}}, "m",
       "time=\"2025-12-13T15:35:12Z\" level=info msg=m ok=a-b.c_d/e@f^g+h path=\"C:\\\\x\\\\\\\"q\\\"\"\n"},
      {{{"d", std::chrono::minutes(65)}, {"err", kx::Error("boom: x")}, {"t", "\x01\n"}}, "m",
       "time=\"2025-12-13T15:35:12Z\" level=info msg=m d=1h5m0s err=\"boom: x\" t=\"\\x01\\n\"\n"},
  };
  for (auto& c : cases) {
    out_.clear();
    logger_.WithFields(c.fields).Info(c.msg);
    EXPECT_EQ(out_, c.want);
  }
}

TEST_F(LoggerTest, ZoneOffset) {
  // A POSIX TZ sign is inverted, so "CET-1" is one hour east of UTC and the same instant reads an
  // hour later.
  setenv("TZ", "CET-1", 1);
  tzset();
  logger_.NewEntry().Warn("x");
  EXPECT_EQ(out_, "time=\"2025-12-13T16:35:12+01:00\" level=warning msg=x\n");
}

TEST_F(LoggerTest, LevelFilter) {
  logger_.SetLevel(Level::kInfo);
  logger_.NewEntry().Debug("no");
  // Debugf checks Enabled before formatting, so a filtered call neither formats nor writes.
  logger_.NewEntry().Debugf("no {}", 1);
  logger_.NewEntry().Error("yes");
  EXPECT_EQ(out_, "time=\"2025-12-13T15:35:12Z\" level=error msg=yes\n");
}

class RecordingHook : public Hook {
 public:
  RecordingHook(std::vector<Level> levels, std::vector<std::string>* seen, std::string name,
                bool fail = false, Logger* relog = nullptr)
      : levels_(std::move(levels)), seen_(seen), name_(std::move(name)), fail_(fail), relog_(relog) {}
  std::vector<Level> Levels() const override { return levels_; }
  Result<void> Fire(const Entry& e) override {
    seen_->push_back(name_ + ":" + e.message());
    if (relog_) relog_->NewEntry().Info("from hook");
    if (fail_) return kx::Error("refused");
    return Ok();
  }

 private:
  std::vector<Level> levels_;
  std::vector<std::string>* seen_;
  std::string name_;
  bool fail_;
  Logger* relog_;
};

// Only "ev" takes info, and it fails; the failure goes to standard error and "file" still runs.
// "b" is debug, so only "file" sees it, and both lines are still written.
TEST_F(LoggerTest, HooksRunInOrderAndAFailureStopsNoOne) {
  std::vector<std::string> seen;
  logger_.AddHook(std::make_shared<RecordingHook>(std::vector{Level::kError, Level::kInfo}, &seen, "ev", true));
  logger_.AddHook(std::make_shared<RecordingHook>(std::vector<Level>(std::begin(kAllLevels), std::end(kAllLevels)), &seen, "file"));
  testing::internal::CaptureStderr();
  logger_.NewEntry().Info("a");
  logger_.NewEntry().Debug("b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to fire hook: refused\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"ev:a", "file:a", "file:b"}));
  EXPECT_NE(out_.find("msg=a"), std::string::npos);
  EXPECT_NE(out_.find("msg=b"), std::string::npos);
}

// The inner entry must reach standard error instead of blocking, and the hook must fire once.
TEST_F(LoggerTest, LoggingFromAHookDoesNotDeadlock) {
  std::vector<std::string> seen;
  logger_.AddHook(std::make_shared<RecordingHook>(std::vector{Level::kInfo}, &seen, "h", false, &logger_));
  testing::internal::CaptureStderr();
  logger_.NewEntry().Info("outer");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("msg=\"from hook\""), std::string::npos);
  EXPECT_EQ(seen, std::vector<std::string>{"h:outer"});
}

TEST_F(LoggerTest, FatalWritesThenExits) {
  int code = -1;
  // The replaced exit function lets the process survive, and it must receive status 1.
  logger_.SetExitFunc([&](int c) { code = c; });
  logger_.NewEntry().Fatal("bye");
  EXPECT_EQ(code, 1);
  EXPECT_NE(out_.find("level=fatal msg=bye"), std::string::npos);
}

TEST(LogLevelTest, Parse) {
  // Case is ignored, "warn" is accepted and an unknown name gives an error result.
  EXPECT_EQ(*ParseLevel("WARN"), Level::kWarning);
  EXPECT_EQ(*ParseLevel("trace"), Level::kTrace);
  EXPECT_FALSE(ParseLevel("loud"));
}

}  // namespace
}  // namespace kx::log
