/*
 * Exercises the editor from NewEditor with a collector that counts cycles, a fake clock and a hook
 * directory under the temp directory, and runs two tests against the winsim host with the real
 * goals::Collect. FakeGoal appends "name:kind" to a vector the test owns for each call it
 * receives, so a test can check the order in which the editor drives execute, state and events.
 * The fixture's Editor passes each collection cycle its number, so a plan can give different goals
 * in different cycles. A hook is a script that appends "event username" to the file "fired", which
 * Fired reads back. The tests cover the cycle limit, a collector error, rescanning hooks, retry
 * back-off across syncs, goals whose change is made already, and logging a conflict once.
 */
#include "osedit/editor/editor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/winsim/accounts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/testing.h"
#include "osedit/testutil.h"

namespace kx::osedit {
namespace {

namespace fs = std::filesystem;
using goals::Goals;

// A goal that fires `event` and may fail.
class FakeGoal final : public goals::Goal {
 public:
  // `calls` must outlive the goal, since every method appends to it; `needed` false makes Needed
  // answer that the change is made already.
  FakeGoal(std::string name, models::Event event, bool fails, std::vector<std::string>* calls, bool needed = true)
      : name_(std::move(name)), desc_("doing " + name_), event_(event), fails_(fails), needed_(needed), calls_(calls) {}
  bool BlocksFutureGoals() const override { return false; }
  const std::string& Description() const override { return desc_; }
  // Hands the editor the goal's event with USERNAME set to its name; HooksAreRescannedEveryCycle
  // expects that value to reach the hook script as KXT_HOOK_USERNAME.
  Result<void> EventTriggers(const actions::EventCallback& cb) override {
    calls_->push_back(name_ + ":events");
    actions::Variables vars{{"USERNAME", name_}};
    return cb(event_, vars);
  }
  Result<void> Execute(const Context&) override {
    calls_->push_back(name_ + ":execute");
    // A failure here is what the editor logs as "osedit: goal failed" and, across syncs, holds
    // back until its retry time.
    if (fails_) return Error("it failed");
    return Ok();
  }
  Result<void> ModifyState(const Context&, actions::AccountStateManager*) override {
    calls_->push_back(name_ + ":state");
    return Ok();
  }
  const std::string& Name() const override { return name_; }
  // False makes the editor drop the goal before any other call, as
  // GoalWhoseChangeIsMadeAlreadyIsLeftOut checks.
  Result<bool> Needed(const Context&) override { return needed_; }

 private:
  std::string name_, desc_;
  models::Event event_;
  bool fails_;
  bool needed_;
  std::vector<std::string>* calls_;
};

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from sharing one hook directory.
    dir_ = fs::temp_directory_path() / ("editor_test_" + std::to_string(::getpid()));
    // Clears anything an earlier run with the same process id left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "hooks");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An editor whose collection cycle n (from 1) gives what `plan` returns.
  std::unique_ptr<Syncer> Editor(std::function<Result<Goals>(int)> plan) {
    EditorDeps deps;
    // cycles_ is incremented before plan runs, so the first cycle sees 1; it is never reset, so it
    // keeps counting across several syncs on one editor.
    deps.collect = [this, plan](const Context&, models::OS&, std::shared_ptr<localstore::LocalStore>,
                                const std::string&, const std::string&) { return plan(++cycles_); };
    deps.hooks_dir = [this]() -> Result<std::string> { return (dir_ / "hooks").string(); };
    // Every retry time the editor computes comes from clock_, which only moves when a test calls
    // Advance.
    deps.clock = &clock_;
    // A null options pointer means no authorized-principals file.
    return NewEditor(log::typed::Logger(core_), nullptr, std::move(deps));
  }

  void AddHook(const std::string& event) {
    fs::create_directories(dir_ / "hooks" / (event + ".d"));
    // An empty `event` gives the directory ".d", the one HooksAreRescannedEveryCycle uses for "no
    // event".
    fs::path hook = dir_ / "hooks" / (event + ".d") / "10-log.bat";
    // ">>" appends, so each firing adds one line of the form "<event> <username>".
    std::ofstream(hook) << "#!/bin/sh\necho \"$KXT_HOOK_EVENT $KXT_HOOK_USERNAME\" >>" << (dir_ / "fired").string()
                        << "\n";
    // The owner needs execute permission for the script to run.
    fs::permissions(hook, fs::perms::owner_all);
  }

  // The file only exists once a hook has run; until then the stream fails and the result is empty.
  std::string Fired() {
    std::ifstream in(dir_ / "fired");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  FakeClock clock_;
  int cycles_ = 0;
  std::vector<std::string> calls_;
  std::shared_ptr<testutil::RecordingCore> core_ = std::make_shared<testutil::RecordingCore>();
  models::OS model_;
};

// An empty first collection ends the sync at once: one cycle, and Sync reports that nothing
// changed.
TEST_F(EditorTest, NothingToDo) {
  auto ed = Editor([](int) { return Goals{}; });
  auto changed = ed->Sync(Context::Background(), model_, nullptr, "srv", nullptr);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(cycles_, 1);
}

// The goal fails and is collected again in each cycle, so the sync runs all kMaxCollectionCycles
// cycles and logs one failure each; Sync still succeeds and reports a change, and the calls show
// ModifyState and then EventTriggers following even a failed Execute.
TEST_F(EditorTest, FailingGoalsRunFourCyclesAndStillFireEvents) {
  auto ed = Editor([this](int) {
    Goals g;
    g.push_back(std::make_unique<FakeGoal>("a", models::EventGroupUpdated, true, &calls_));
    return g;
  });
  auto changed = ed->Sync(Context::Background(), model_, nullptr, "srv", nullptr);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(cycles_, kMaxCollectionCycles);
  EXPECT_EQ(core_->Count("osedit: goal failed"), 4);
  ASSERT_GE(calls_.size(), 3u);
  EXPECT_EQ(calls_[0], "a:execute");
  EXPECT_EQ(calls_[1], "a:state");
  EXPECT_EQ(calls_[2], "a:events");
}

// Cycle 1 gives a goal and cycle 2 fails: Sync returns the collector's error unchanged and logs
// the failed collection once.
TEST_F(EditorTest, CollectorErrorInALaterCycle) {
  auto ed = Editor([this](int n) -> Result<Goals> {
    if (n == 2) return Error("scan failed");
    Goals g;
    g.push_back(std::make_unique<FakeGoal>("a", models::EventNone, false, &calls_));
    return g;
  });
  auto changed = ed->Sync(Context::Background(), model_, nullptr, "srv", nullptr);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "scan failed");
  EXPECT_EQ(core_->Count("osedit: goals collection failed"), 1);
}

// Hooks added while cycle 2 collects fire for that cycle's goals, so the hook directory is read
// each cycle and not once per sync.
TEST_F(EditorTest, HooksAreRescannedEveryCycle) {
  auto ed = Editor([this](int n) {
    Goals g;
    if (n == 1) {
      g.push_back(std::make_unique<FakeGoal>("u1", models::EventUserCreated, false, &calls_));
    } else if (n == 2) {
      // Cycle 1 already fired u1 with no hook present, so u1 never appears in "fired".
      AddHook("user-created");  // added between the two cycles
      // The goal with EventNone must run nothing even though a ".d" directory exists, or "fired"
      // would hold a second line.
      AddHook("");              // the directory of "no event"
      g.push_back(std::make_unique<FakeGoal>("u2", models::EventUserCreated, false, &calls_));
      g.push_back(std::make_unique<FakeGoal>("none", models::EventNone, false, &calls_));
    }
    return g;
  });
  auto changed = ed->Sync(Context::Background(), model_, nullptr, "srv", nullptr);
  ASSERT_TRUE(changed);
  // Cycle 3 returns no goals, which is what ends the sync.
  EXPECT_EQ(cycles_, 3);
  EXPECT_EQ(Fired(), "user-created u2\n");
}

// The membership add fails on the host every time: four cycles, no error.
TEST(EditorOnHost, FailingMembershipStopsAfterFourCycles) {
  winsim::ScopedHost sim;
  // Both carry "kxt-managed"; the test needs that to be actions::kManagedComment, since the group
  // and member collectors only touch accounts marked with it.
  ASSERT_TRUE(winsim::Accounts().AddGroup("devs", "kxt-managed"));
  ASSERT_TRUE(winsim::Accounts().AddUser({.name = "alice", .password = "Pw-12345678", .usr_comment = "kxt-managed"}));
  // Every call to NetLocalGroupAddMembers now fails, so alice never joins devs.
  ASSERT_TRUE(winsim::Faults().Add({.op = "NetLocalGroupAddMembers", .code = 5}));
  models::OS model;
  const nlohmann::json alice = {{"windows_user_name", "alice"}, {"user_status", "ACTIVE"}};
  // group_members lists model ids ("u-alice"), not Windows user names.
  const nlohmann::json devs = {{"windows_group_name", "devs"}, {"group_status", "ACTIVE"}, {"group_members", {"u-alice"}}};
  for (const auto& [k, v] : alice.items()) model.Users["u-alice"].attrs[k] = v;
  for (const auto& [k, v] : devs.items()) model.Groups["g-devs"].attrs[k] = v;
  int cycles = 0;
  EditorDeps deps;
  // Only wraps goals::Collect to count the cycles.
  deps.collect = [&](const Context& ctx, models::OS& m, std::shared_ptr<localstore::LocalStore> s,
                     const std::string& f, const std::string& id) {
    ++cycles;
    return goals::Collect(ctx, m, std::move(s), f, id);
  };
  // A hook directory that does not exist runs no hooks and does not fail the sync.
  deps.hooks_dir = []() -> Result<std::string> { return std::string("/nonexistent/hooks"); };
  auto core = std::make_shared<testutil::RecordingCore>();
  auto changed = NewEditor(log::typed::Logger(core), nullptr, deps)
                     ->Sync(Context::Background(), model, nullptr, "srv", nullptr);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  // The membership add is still wanted in every cycle, so the editor stops only at
  // kMaxCollectionCycles.
  EXPECT_EQ(cycles, 4);
  EXPECT_EQ(core->Count("osedit: goal failed"), 4);
}

// A change that failed waits for its retry time in the syncs that follow
// (kFirstRetry, then twice as long each time up to kLastRetry); within one
// sync the cycles try it as before. Once made it is forgotten.
TEST_F(EditorTest, FailedChangeIsRetriedWithBackOffAcrossSyncs) {
  // Captured by reference, so the plan sees the value the test sets later.
  bool fails = true;
  auto ed = Editor([&](int) {
    Goals g;
    g.push_back(std::make_unique<FakeGoal>("a", models::EventNone, fails, &calls_));
    return g;
  });
  auto executions = [&] { return std::ranges::count(calls_, std::string("a:execute")); };
  auto sync = [&] {
    calls_.clear();
    auto changed = ed->Sync(Context::Background(), model_, nullptr, "srv", nullptr);
    EXPECT_TRUE(changed);
    return executions();
  };
  // The first sync tries the change in each of its four cycles and it fails each time.
  EXPECT_EQ(sync(), kMaxCollectionCycles);
  // The next sync at the same clock time is before kFirstRetry, so the change is not executed at
  // all.
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(core_->Count("osedit: change held back after failing"), 1);
  Duration wait = kFirstRetry;
  // Waits run 15 s, 30, 60, 120, 240, 480, 960, 1920; the ninth would be 3840 s and is capped at
  // kLastRetry (3600 s), where it stays.
  for (int failures = 1; failures < 12; ++failures) {
    // One second short of the retry time the change is still held back.
    clock_.Advance(wait - std::chrono::seconds(1));
    EXPECT_EQ(sync(), 0) << failures;
    clock_.Advance(std::chrono::seconds(1));
    // At exactly the retry time it is tried in all four cycles, fails again and the wait doubles.
    EXPECT_EQ(sync(), kMaxCollectionCycles) << failures;
    wait = std::min<Duration>(wait * 2, kLastRetry);
  }
  EXPECT_EQ(wait, kLastRetry);
  fails = false;
  clock_.Advance(wait);
  // The plan keeps returning the goal and Needed stays true, so a successful change still runs
  // once per cycle.
  EXPECT_EQ(sync(), kMaxCollectionCycles);  // made: the editor forgets it
  fails = true;
  // After a success the failure record is gone, so a new failure is not held back by the old wait.
  EXPECT_EQ(sync(), kMaxCollectionCycles);
}

// A goal whose Needed is false gets no calls at all, not even events, and the editor logs no
// change for it.
TEST_F(EditorTest, GoalWhoseChangeIsMadeAlreadyIsLeftOut) {
  auto ed = Editor([this](int) {
    Goals g;
    g.push_back(std::make_unique<FakeGoal>("done", models::EventUserCreated, false, &calls_, false));
    return g;
  });
  auto changed = ed->Sync(Context::Background(), model_, nullptr, "srv", nullptr);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(cycles_, 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(core_->Count("osedit: applying change to system"), 0);
}

// A platform user naming the built-in Guest: one error line however many
// syncs, debug lines after it; the host keeps Guest and no hook runs.
TEST(EditorOnHost, BuiltinConflictIsLoggedOnceAcrossSyncs) {
  winsim::ScopedHost sim;
  models::OS model;
  // A DISABLED platform user named Guest would ask for a deletion, but Guest's SID is well known.
  const nlohmann::json guest = {{"windows_user_name", "Guest"}, {"user_status", "DISABLED"}};
  for (const auto& [k, v] : guest.items()) model.Users["u-guest"].attrs[k] = v;
  EditorDeps deps;
  deps.hooks_dir = []() -> Result<std::string> { return std::string("/nonexistent/hooks"); };
  auto core = std::make_shared<testutil::RecordingCore>();
  // One editor across all syncs, so its conflict memory carries from one sync to the next.
  auto ed = NewEditor(log::typed::Logger(core), nullptr, deps);
  for (int i = 0; i < 3; ++i) {
    auto changed = ed->Sync(Context::Background(), model, nullptr, "srv", nullptr);
    ASSERT_TRUE(changed) << changed.error().Message();
    // The conflict yields no goal, so no sync reports a change.
    EXPECT_FALSE(*changed);
  }
  int errors = 0, all = 0;
  for (const auto& r : core->Records())
    if (r.message == "user-goal: a built-in account is never changed") {
      ++all;
      errors += r.level == log::typed::Level::kError;
    }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(all, 3);
  EXPECT_TRUE(winsim::Accounts().GetUser("Guest"));
}

}  // namespace
}  // namespace kx::osedit
