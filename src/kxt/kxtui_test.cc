#include "kxt/kxtui.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "appdir/appdir.h"
#include "base/filelock.h"
#include "base/random.h"
#include "keyring/keyring.h"
#include "kxt/cli.h"
#include "lib/winsim/testing.h"
#include "xbackoff/xbackoff.h"

namespace kx::kxt {
namespace {

using localkx::state::State;
using localkx::state::TeamPtr;
using localkx::state::TeamState;

class KxtuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/kxtui-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    saved_ = appdir::Current;
    appdir::Current.Data = dir_;
    appdir::Current.Config = dir_;
    ctx_ = keyring::WithKeyring(appdir::WithContext(Context::Background(), appdir::Current),
                                keyring::InsecureNoopKeyring());
  }
  void TearDown() override {
    appdir::Current = saved_;
    std::filesystem::remove_all(dir_);
  }
  TeamPtr AddTeam(State& st, std::string id, std::string name) {
    auto t = std::make_shared<TeamState>();
    t->ID = std::move(id);
    t->Name = std::move(name);
    t->Url = "https://127.0.0.1:1/v1";
    EXPECT_TRUE(st.AddTeam(t, false));
    return t;
  }
  winsim::ScopedHost sim_;
  std::string dir_;
  appdir::Appdir saved_;
  Context ctx_;
  flag::CliContext cli_{"test", {}};
};

TEST_F(KxtuiTest, NoTeamsFailsClientGettersButNotState) {
  kxtui ui(cli_, ctx_);
  ASSERT_TRUE(ui.State());
  for (auto r : {ui.DeviceClient().error(), ui.Client().error(), ui.TeamClient(false).error()}) {
    EXPECT_TRUE(Is(r, errNoEnrolledTeam)) << r.Message();
  }
}

TEST_F(KxtuiTest, UnknownTeamHintIsExitCoded) {
  {
    auto st = State::LoadState(ctx_, "");
    AddTeam(*st, "t1", "alpha");
    ASSERT_TRUE(st->Save(ctx_));
  }
  flag::CliContext c("login", {});
  c.SetValues("team", {"nosuch"}, true);
  kxtui ui(c, ctx_);
  auto r = ui.State();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<ExitCode>(), nullptr);
  EXPECT_EQ(r.error().Message(), "error: unable to find matching team for 'nosuch'\n");
  EXPECT_FALSE(ui.StateIgnoreOptions());  // one load per session
}

TEST_F(KxtuiTest, LockWaitsWithGrowingBackOffThenTimesOut) {
  TeamPtr team;
  {
    auto st = State::LoadState(ctx_, "");
    team = AddTeam(*st, "t1", "alpha");
    ASSERT_TRUE(st->Save(ctx_));
  }
  auto held = FileLock::Open(dir_ + "/state.lockfile");
  ASSERT_TRUE(held && *held->TryLock());
  FakeClock clock;
  clock.SetAutoAdvance(true);
  PseudoRandom rand(1);
  kxtui ui(cli_, ctx_);
  ui.clock = &clock;
  ui.lockBackOff = [&] { return xbackoff::Profile(std::chrono::milliseconds(100), std::chrono::seconds(10), clock, rand); };
  const SystemTime start = clock.Now();
  bool ran = false;
  testing::internal::CaptureStderr();
  auto r = ui.withStateLock(team, [&](State&, TeamState&) {
    ran = true;
    return Ok();
  });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout waiting for lock on " + dir_ + "/state.lockfile");
  EXPECT_FALSE(ran);
  EXPECT_EQ(err, "Waiting on existing Login process...\n");
  EXPECT_GT(clock.Now() - start, std::chrono::seconds(900));
  auto log = clock.SleepLog();
  ASSERT_GT(log.size(), 10u);
  EXPECT_GE(log[0], std::chrono::milliseconds(50));
  EXPECT_LE(log[0], std::chrono::milliseconds(150));
  for (Duration d : log) EXPECT_LE(d, std::chrono::seconds(15));
}

TEST_F(KxtuiTest, LockedSectionSeesWhatAnotherProcessSaved) {
  TeamPtr team;
  {
    auto st = State::LoadState(ctx_, "");
    team = AddTeam(*st, "t1", "alpha");
    ASSERT_TRUE(st->Save(ctx_));
  }
  kxtui ui(cli_, ctx_);
  auto st = ui.State();
  ASSERT_TRUE(st);
  TeamPtr mine = *(*st)->Current();
  {
    // Another process logs in meanwhile.
    auto other = State::LoadState(ctx_, "");
    TeamPtr t = other->FindTeamStateByID("t1");
    ASSERT_TRUE(t->SetClientToken(ctx_, "fresh-token"));
    t->ClientTokenExpires = localkx::state::Time::At(SystemClock().Now() + std::chrono::hours(1));
    ASSERT_TRUE(other->Save(ctx_));
  }
  std::string seen;
  ASSERT_TRUE(ui.withStateLock(mine, [&](State&, TeamState& t) {
    seen = *t.GetDecryptedClientToken(ctx_);
    return Ok();
  }));
  EXPECT_EQ(seen, "fresh-token");
  EXPECT_EQ(*mine->GetDecryptedClientToken(ctx_), "fresh-token");  // taken into the session
}

TEST(Kxtui, RoundedMinutes) {
  using namespace std::chrono;
  EXPECT_EQ(RoundedMinutes(hours(9) - seconds(31)), "8h59m0s");
  EXPECT_EQ(RoundedMinutes(minutes(3) + seconds(30)), "4m0s");
  EXPECT_EQ(RoundedMinutes(seconds(29)), "0s");
}

}  // namespace
}  // namespace kx::kxt
