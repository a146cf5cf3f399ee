#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "appdir/appdir.h"
#include "base/filelock.h"
#include "lib/winsim/testing.h"
#include "lib/winsim/eventlog.h"
#include "lib/winsim/registry.h"
#include "loghooks/bridge.h"
#include "loghooks/eventlog.h"
#include "loghooks/rotatedfile.h"
#include "loghooks/setup.h"

namespace kx::loghooks {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

class FakeEventLog : public EventLogWriter {
 public:
  struct Ev {
    uint32_t type, id;
    std::string text;
  };
  Result<void> RegisterSource(std::string_view, uint32_t types) override {
    registered_types = types;
    return register_result;
  }
  Result<void> OpenSource(std::string_view) override { return Ok(); }
  Result<void> Report(std::string_view, uint32_t type, uint16_t, uint32_t id, std::string_view text) override {
    events.push_back({type, id, std::string(text)});
    if (fail_reports) return Error("event log full");
    return Ok();
  }
  Result<void> register_result = Ok();
  uint32_t registered_types = 0;
  bool fail_reports = false;
  std::vector<Ev> events;
};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = fs::temp_directory_path() / ("loghooks_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    logger_.SetOutput([this](std::string_view l) { out_ += l; });
    logger_.SetClock(&clock_);
    logger_.SetLevel(log::Level::kTrace);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv("TZ");
    tzset();
  }
  fs::path dir_;
  FakeClock clock_{SystemTime(seconds(1765640112))};  // 2025-12-13T15:35:12Z
  log::Logger logger_;
  std::string out_;
};

TEST_F(HooksTest, EventLogTypesIdsAndRegistration) {
  auto ev = std::make_shared<FakeEventLog>();
  ev->register_result = Error("SYSTEM\\...\\Kestrix registry key already exists");
  auto hook = NewEventLogHook({log::Level::kPanic, log::Level::kFatal, log::Level::kError, log::Level::kWarning,
                               log::Level::kInfo, log::Level::kTrace},
                              "Kestrix", ev);
  ASSERT_TRUE(hook) << hook.error().Message();
  EXPECT_EQ(ev->registered_types, 7u);
  logger_.AddHook(*hook);
  logger_.NewEntry().Error("e");
  logger_.NewEntry().Warn("w");
  logger_.WithField("k", "v").Info("i");
  logger_.NewEntry().Debug("not registered for debug");
  ASSERT_EQ(ev->events.size(), 3u);
  EXPECT_EQ(ev->events[0].type, kEventError);
  EXPECT_EQ(ev->events[1].type, kEventWarning);
  EXPECT_EQ(ev->events[2].type, kEventInformation);
  EXPECT_EQ(ev->events[2].id, 3u);
  EXPECT_EQ(ev->events[2].text, "time=\"2025-12-13T15:35:12Z\" level=info msg=i k=v\n");
  logger_.NewEntry().Trace("t");  // uses an id, reports nothing
  EXPECT_EQ(ev->events.size(), 3u);
  for (int i = 0; i < 996; ++i) logger_.NewEntry().Info("x");
  EXPECT_EQ(ev->events.back().id, 1000u);
  logger_.NewEntry().Info("x");
  EXPECT_EQ(ev->events.back().id, 1u);

  auto other = std::make_shared<FakeEventLog>();
  other->register_result = Error("Access is denied.");
  testing::internal::CaptureStderr();
  auto bad = NewEventLogHook({log::Level::kInfo}, "Kestrix", other);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Access is denied.");
  EXPECT_NE(err.find("Access is denied."), std::string::npos);
  EXPECT_EQ(other->registered_types, kEventInformation);
}

TEST_F(HooksTest, RotatesBySizeAndAgeKeepsNewestAndForeignFiles) {
  fs::create_directories(dir_);
  for (std::string n : {"notes.txt", "logfile-garbage.txt", "logfile-2020-01-01T00_00_00Z_00.log"}) {
    std::ofstream(dir_ / n) << "x";
  }
  RotatedLogFileOptions o;
  o.LogDir = (dir_ / "sub").string();
  o.MaxFileSize = 200;
  o.FilesToKeep = 3;
  o.clock = &clock_;
  // Old files in the real directory: ours, foreign, and one with a bad time.
  fs::create_directories(o.LogDir);
  for (std::string n : {"logfile-2020-01-01T00_00_00Z_00.txt", "logfile-2021-01-01T00_00_00+02_00.txt",
                        "logfile-bad.txt", "other.txt"}) {
    std::ofstream(fs::path(o.LogDir) / n) << "old";
  }
  auto hook = NewRotatedFileLogHook({log::Level::kInfo, log::Level::kDebug}, o);
  ASSERT_TRUE(hook) << hook.error().Message();
  // The bad name went first; 3 of ours remain counting the new one.
  EXPECT_EQ(Names(o.LogDir), (std::vector<std::string>{"logfile-2020-01-01T00_00_00Z_00.txt",
                                                       "logfile-2021-01-01T00_00_00+02_00.txt",
                                                       "logfile-2025-12-13T15_35_12Z_00.txt", "other.txt"}));
  logger_.AddHook(*hook);
  std::string big(250, 'a');
  logger_.NewEntry().Info(big);  // crosses 200 bytes: still in the first file
  clock_.Advance(seconds(1));
  logger_.NewEntry().Info("second");
  clock_.Advance(seconds(1));
  logger_.NewEntry().Debug("third");
  EXPECT_NE(Slurp(fs::path(o.LogDir) / "logfile-2025-12-13T15_35_12Z_00.txt").find(big), std::string::npos);
  EXPECT_NE(Slurp(fs::path(o.LogDir) / "logfile-2025-12-13T15_35_13Z_00.txt").find("msg=second"), std::string::npos);
  EXPECT_NE(Slurp(fs::path(o.LogDir) / "logfile-2025-12-13T15_35_13Z_00.txt").find("msg=third"), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(seconds(1));
    logger_.NewEntry().Info(big);
  }
  auto names = Names(o.LogDir);
  // 15 still fits into file 13; 16, 17 and 18 each start one.
  EXPECT_EQ(names, (std::vector<std::string>{"logfile-2025-12-13T15_35_16Z_00.txt", "logfile-2025-12-13T15_35_17Z_00.txt",
                                             "logfile-2025-12-13T15_35_18Z_00.txt", "other.txt"}));
  // 72 hours open: the next entry starts a new file even though it is small.
  clock_.Advance(hours(72));
  logger_.NewEntry().Info("late");
  EXPECT_EQ((*hook)->CurrentPath(), (fs::path(o.LogDir) / "logfile-2025-12-16T15_35_18Z_00.txt").string());
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"logfile-2020-01-01T00_00_00Z_00.log", "logfile-garbage.txt",
                                                   "notes.txt", "sub"}));
}

TEST_F(HooksTest, TwoRolloversInOneSecondShareAFile) {
  RotatedLogFileOptions o;
  o.LogDir = dir_.string();
  o.MaxFileSize = 10;
  o.clock = &clock_;
  auto hook = NewRotatedFileLogHook({log::Level::kInfo}, o);
  ASSERT_TRUE(hook);
  logger_.AddHook(*hook);
  logger_.NewEntry().Info("one");
  logger_.NewEntry().Info("two");
  logger_.NewEntry().Info("three");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"logfile-2025-12-13T15_35_12Z_00.txt"});
  std::string body = Slurp(dir_ / "logfile-2025-12-13T15_35_12Z_00.txt");
  EXPECT_NE(body.find("msg=one"), std::string::npos);
  EXPECT_NE(body.find("msg=three"), std::string::npos);
}

TEST_F(HooksTest, ZoneInFileName) {
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(LogFileTime(clock_.Now()), "2025-12-13T16_35_12+01_00");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(LogFileTime(clock_.Now()), "2025-12-13T10_35_12-05_00");
}

TEST_F(HooksTest, RefusedEventStillReachesTheFile) {
  auto ev = std::make_shared<FakeEventLog>();
  ev->fail_reports = true;
  auto evhook = NewEventLogHook({log::Level::kInfo}, "Kestrix", ev);
  RotatedLogFileOptions o;
  o.LogDir = dir_.string();
  o.clock = &clock_;
  auto file = NewRotatedFileLogHook({log::Level::kInfo}, o);
  ASSERT_TRUE(evhook);
  ASSERT_TRUE(file);
  logger_.AddHook(*evhook);
  logger_.AddHook(*file);
  testing::internal::CaptureStderr();
  logger_.NewEntry().Info("kept");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to fire hook: event log full\n");
  EXPECT_NE(Slurp((*file)->CurrentPath()).find("msg=kept"), std::string::npos);
  EXPECT_NE(out_.find("msg=kept"), std::string::npos);
}

TEST_F(HooksTest, UnwritableDirectoryFailsSetUp) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  RotatedLogFileOptions o;
  o.LogDir = (dir_ / "file" / "logs").string();
  EXPECT_FALSE(NewRotatedFileLogHook({log::Level::kInfo}, o));
}

// The event-log hook waits for the host's lock; another thread's entry at a
// level without that hook is written meanwhile.
TEST_F(HooksTest, HookWaitingForTheHostLockDoesNotHoldUpOtherLines) {
  winsim::ScopedHost sim;
  auto hook = NewEventLogHook({log::Level::kWarning}, "Kestrix");
  ASSERT_TRUE(hook) << hook.error().Message();
  log::Logger logger;
  std::mutex mu;
  std::string lines;
  logger.SetOutput([&](std::string_view l) {
    std::lock_guard g(mu);
    lines += l;
  });
  logger.AddHook(*hook);
  auto held = FileLock::Acquire(Context::Background(), (sim.root() / ".lock").string(), std::chrono::seconds(5));
  ASSERT_TRUE(held);
  std::thread warner([&] { logger.NewEntry().Warn("to the event log"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the warner is now in the hook
  auto start = std::chrono::steady_clock::now();
  logger.NewEntry().Info("meanwhile");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  {
    std::lock_guard g(mu);
    EXPECT_NE(lines.find("meanwhile"), std::string::npos);
    EXPECT_EQ(lines.find("to the event log"), std::string::npos);  // still waiting for the lock
  }
  held->Unlock();
  warner.join();
  std::lock_guard g(mu);
  EXPECT_NE(lines.find("to the event log"), std::string::npos);
}

TEST_F(HooksTest, AgentSetUpOnSimulatedHost) {
  std::string root = (dir_ / "host").string();
  setenv("KXSIM_ROOT", root.c_str(), 1);
  setenv("KXTD_SERVICE_INCEPTION", "1", 1);
  unsetenv("LOCALAPPDATA");
  appdir::ResetHostProbe();
  appdir::Current = appdir::New("Kestrix");
  log::Logger& std_logger = log::StandardLogger();
  std::string console;
  std_logger.SetOutput([&](std::string_view l) { console += l; });
  ASSERT_TRUE(OsLoggingHook(Context::Background(), false, "kxtd"));
  log::WithField("path", "C:\\x").Warn("hello event log");
  std_logger.ClearHooks();
  std_logger.SetOutput(log::StderrOutput());
  unsetenv("KXTD_SERVICE_INCEPTION");

  // The console got only the start line; the rest went to the hooks.
  EXPECT_NE(console.find("msg=\"Started file logging...\""), std::string::npos);
  EXPECT_EQ(console.find("hello event log"), std::string::npos);
  fs::path logdir = fs::path(appdir::Current.Logs) / "kxtd";
  EXPECT_NE(logdir.string().find("AppData/Local/Kestrix/Logs/kxtd"), std::string::npos) << logdir;
  auto names = Names(logdir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("logfile-")) << names[0];
  std::string body = Slurp(logdir / names[0]);
  EXPECT_NE(body.find("level=info msg=\"Started file logging...\" logDir="), std::string::npos) << body;
  EXPECT_NE(body.find("level=warning msg=\"hello event log\" path=\"C:\\\\x\"\n"), std::string::npos) << body;

  auto events = winsim::EventLog().Read();
  ASSERT_TRUE(events);
  bool found = false;
  for (auto& e : *events) {
    if (e.source == "Kestrix" && e.text.find("msg=\"hello event log\"") != std::string::npos) {
      found = true;
      EXPECT_EQ(e.type, winsim::EVENTLOG_WARNING_TYPE);
      EXPECT_EQ(e.id, 2u);
    }
  }
  EXPECT_TRUE(found);
  auto types = winsim::Registry().GetValue(winsim::HKEY_LOCAL_MACHINE,
                                           std::string(winsim::kEventLogApplicationKey) + "\\Kestrix", "TypesSupported");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->Integer(), 7u);
  // Registering again finds the key and goes on.
  EXPECT_TRUE(NewEventLogHook({log::Level::kInfo}, "Kestrix"));
  unsetenv("KXSIM_ROOT");
  appdir::Current = appdir::Appdir{};
  log::typed::ReplaceGlobals(log::typed::Logger());
}

}  // namespace
}  // namespace kx::loghooks
