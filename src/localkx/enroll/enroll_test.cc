#include "localkx/enroll/enroll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "appdir/appdir.h"
#include "base/process.h"
#include "base/threads.h"
#include "keyring/keyring.h"
#include "lib/winsim/testing.h"
#include "standin.h"
#include "support/standin_env.h"
#include "svc/helper/helper.pb.h"

namespace kx::localkx::enroll {
namespace {

namespace sdk = client::sdk;
using state::State;
using testsupport::StandInEnv;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandInEnv);

// The local progress values are sent as the helper protocol's enum, so the two must keep the same
// numbers.
static_assert(int(AA_GATHER_DEVICE_INFO) == int(helper::AA_GATHER_DEVICE_INFO) &&
              int(AA_CONTACT_PLATFORM) == int(helper::AA_CONTACT_PLATFORM) &&
              int(AA_BROWSER_WAIT) == int(helper::AA_BROWSER_WAIT) && int(AA_SAVING) == int(helper::AA_SAVING) &&
              int(AA_COMPLETED) == int(helper::AA_COMPLETED));

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One team "acme" whose browser enrollment signs in as "alice", and one valid enrollment token
// secret.
constexpr const char* kScenario = R"({
  "team": "acme",
  "client_enrollment": {"user": "alice"},
  "client_enrollment_tokens": [{"secret": "s3cret"}]
})";

// The command's side: records progress and opened URLs; "opening" the URL
// completes the enrollment through the stand-in's admin side, as the user's
// browser would.
class FakeUI : public UI {
 public:
  explicit FakeUI(standin::StandIn* s) : standin_(s) {}
  void AddAccountUpdateState(AddAccountStatus status) override { progress.push_back(status); }
  Result<sdk::Options> ClientOptions(const Context&) override { return sdk::Options{}; }
  Result<std::shared_ptr<sdk::DeviceEnrollmentClient>> EnrollmentClient(const std::string& url) override {
    sdk::Options o;
    o.DisconnectedMode = true;
    return sdk::NewClientEnrollmentClient(url, o);
  }
  void OpenUrl(const std::string& url, const std::string& purpose) override {
    opened.push_back(purpose + " " + url);
    browser_opened = true;
    // The enrollment ID is the last path segment of the opened URL, such as "cenr-…". With
    // complete false the wait never ends unless the context does.
    if (complete) EXPECT_TRUE(standin_->CompleteEnrollment(url.substr(url.rfind('/') + 1)));
  }
  // An empty path loads the state file from the fixture's redirected data directory.
  Result<State> StateIgnoreOptions() override { return State::LoadState(""); }

  std::vector<AddAccountStatus> progress;
  std::vector<std::string> opened;
  bool complete = true;
  // Atomic because the cancelling thread polls it while Exec runs on the test thread.
  std::atomic<bool> browser_opened = false;

 private:
  standin::StandIn* standin_;
};

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
    char tmpl[] = "/tmp/enroll-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // appdir::Current is global, so SetUp saves it and TearDown restores it.
    saved_ = appdir::Current;
    appdir::Current.Data = dir_ + "/data";
    auto s = standin::StandIn::New(kScenario, StandInEnv::pki);
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    ASSERT_TRUE(standin_->Start());
    url_ = standin_->BaseURL() + "/v1";
    auto k = keyring::KeyringByName("wincred");
    ASSERT_TRUE(k) << k.error().Message();
    // Every test that seals or unseals tokens must use ctx_ so it sees this keyring.
    ctx_ = keyring::WithKeyring(Context::Background(), *k);
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
    appdir::Current = saved_;
    std::filesystem::remove_all(dir_);
  }

  winsim::ScopedHost sim_;
  std::string dir_;
  appdir::Appdir saved_;
  std::unique_ptr<standin::StandIn> standin_;
  std::string url_;
  Context ctx_;
};

TEST(MungePlatformURLTest, Cases) {
  struct Case {
    const char* in;
    const char* want;  // null: an error
  } cases[] = {
      {"app.example.com", "https://app.example.com/v1"},
      {"https://app.example.com", "https://app.example.com/v1"},
      {"https://app.example.com/", "https://app.example.com/v1"},
      {"https://app.example.com/v1", "https://app.example.com/v1"},
      {"https://app.example.com/api/v1", "https://app.example.com/api/v1"},
      {"https://app.example.com/api", "https://app.example.com/api"},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443/v1"},
      {"https://app.example.com:x/", nullptr},
      {"app.example.com/%zz", nullptr},
      {"https://app\x7f.example.com", nullptr},
      {":foo", nullptr},
      // Nothing that could name a host: "/v1" alone would read back as one.
      {"", nullptr},
      {"?x", nullptr},
      {"#f", nullptr},
  };
  for (const auto& c : cases) {
    auto r = MungePlatformURL(c.in);
    if (!c.want) {
      // *r is printed only when the call succeeded, which is the case being reported as wrong.
      EXPECT_FALSE(r) << c.in << " gave " << *r;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
    // A normalised URL normalises to itself.
    EXPECT_EQ(MungePlatformURL(*r).value_or(""), *r) << c.in;
  }
}

TEST_F(EnrollTest, BrowserEnrollmentSavesTheTeamSealed) {
  FakeUI ui(standin_.get());
  auto team = Exec(ctx_, ui, Options{"acme", url_, false, false});
  ASSERT_TRUE(team) << team.error().Message();
  EXPECT_EQ(ui.progress, (std::vector<AddAccountStatus>{AA_GATHER_DEVICE_INFO, AA_CONTACT_PLATFORM, AA_BROWSER_WAIT,
                                                         AA_SAVING, AA_COMPLETED}));
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_TRUE(ui.opened[0].starts_with("complete enrollment " + standin_->BaseURL() + "/enroll/cenr-"));
  EXPECT_EQ((*team)->Name, "acme");
  EXPECT_EQ((*team)->User, "alice");

  auto enroll = standin_->RequestsTo("/v1/client_enrollment");
  ASSERT_EQ(enroll.size(), 1u);
  auto body = nlohmann::json::parse(enroll[0].body);
  EXPECT_EQ(body["type"], "client");
  EXPECT_EQ(body["team_hint"], "acme");
  EXPECT_TRUE(body["info"].is_object());

  auto loaded = State::LoadState("");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->Teams.size(), 1u);
  const auto& t = *loaded->Teams[0];
  // SetDefault was false, yet the team became the default because it is the only one.
  EXPECT_EQ(loaded->DefaultTeamID, t.ID);  // the first team is the default
  // A "v1::" prefix marks sealed values, and the raw key and token text must not appear in the
  // file.
  EXPECT_TRUE(t.RawToken.starts_with("v1::"));
  ASSERT_EQ(t.DMCredentials.size(), 1u);
  EXPECT_TRUE(t.DMCredentials[0].RawPrivateKey.starts_with("v1::"));
  EXPECT_EQ(*t.DMCredentials[0].GetDecryptedPrivateKey(ctx_), "DM-PRIVATE-KEY");
  std::string file = ReadAll(dir_ + "/data/state.json");
  EXPECT_EQ(file.find("DM-PRIVATE-KEY"), std::string::npos);
  EXPECT_EQ(file.find(*t.GetDecryptedToken(ctx_)), std::string::npos);
  // ID is copied because the reload below replaces the Teams that t points into.
  const std::string first_id = t.ID;  // `t` goes with the next load

  // The same account again: refused unless forced; forced, it gets a new ID.
  FakeUI again(standin_.get());
  // An empty TeamHint still reaches acme/alice, so this counts as the same account.
  auto dup = Exec(ctx_, again, Options{"", url_, false, false});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "an account with team=acme, user=alice, and url=" + url_ + " already exists");
  EXPECT_EQ(again.progress.back(), AA_SAVING);
  // Force replaces the entry and gives it a new ID, and SetDefault is set as well.
  auto forced = Exec(ctx_, again, Options{"", url_, true, true});
  ASSERT_TRUE(forced) << forced.error().Message();
  loaded = State::LoadState("");
  ASSERT_EQ(loaded->Teams.size(), 1u);
  EXPECT_EQ(loaded->Teams[0]->ID, (*forced)->ID);
  EXPECT_NE((*forced)->ID, first_id);
}

TEST_F(EnrollTest, AnswerWithoutCompletionURLOpensNothing) {
  // A canned answer with an empty completion URL stands in for the platform's reply.
  ASSERT_TRUE(standin_->ReplaceScenario(R"({"team": "acme", "rest_answers": [{"method": "POST",
      "path": "/v1/client_enrollment", "status": 200,
      "body": {"id": "x", "url": "u", "token_url": "t", "complete_enrollment_url": "", "completed": false}}]})"));
  FakeUI ui(standin_.get());
  auto team = Exec(ctx_, ui, Options{"", url_, false, false});
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().Message(), "client device enrollment: complete_enrollment_url missing.");
  EXPECT_EQ(ui.progress, (std::vector<AddAccountStatus>{AA_GATHER_DEVICE_INFO, AA_CONTACT_PLATFORM}));
  EXPECT_TRUE(ui.opened.empty());
  // The flow failed before its only Save, so no state file exists.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/state.json"));
}

TEST_F(EnrollTest, CancelledWhileWaitingForTheBrowser) {
  FakeUI ui(standin_.get());
  ui.complete = false;
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread t([&, cancel = cancel] {
    // Waits up to 3000 × 10 ms = 30 s for the browser step, then cancels whether or not it came.
    for (int i = 0; i < 3000 && !ui.browser_opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto team = Exec(ctx, ui, Options{"", url_, false, false});
  t.join();
  ASSERT_FALSE(team);
  // The cancel comes through WaitForCompleted as kErrCanceled.
  EXPECT_TRUE(team.error().Is(kErrCanceled)) << team.error().Message();
  EXPECT_EQ(ui.progress.back(), AA_BROWSER_WAIT);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data/state.json"));
}

TEST_F(EnrollTest, TokenEnrollment) {
  FakeUI ui(standin_.get());
  ASSERT_TRUE(ExecToken(ctx_, ui, TokenOptions{"acme", url_, false, "s3cret"}));
  // The token flow reports no progress states.
  EXPECT_TRUE(ui.progress.empty());
  auto body = nlohmann::json::parse(standin_->RequestsTo("/v1/unbound_client_enrollment").at(0).body);
  EXPECT_EQ(body["type"], "client");
  EXPECT_EQ(body["team_name"], "acme");
  EXPECT_EQ(body["token_secret"], "s3cret");
  EXPECT_TRUE(body["info"].is_object());

  // A user-less entry for the same team and URL is a duplicate; one with a
  // user is not.
  auto dup = ExecToken(ctx_, ui, TokenOptions{"acme", url_, false, "s3cret"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "an account with team=acme and url=" + url_ + " already exists");
  // A wrong secret fails at the platform.
  auto bad = ExecToken(ctx_, ui, TokenOptions{"acme", url_, false, "wrong"});
  ASSERT_FALSE(bad);

  // The same team with user alice is a different account, so it is added.
  ASSERT_TRUE(Exec(ctx_, ui, Options{"", url_, false, false}));
  auto st = State::LoadState("");
  ASSERT_EQ(st->Teams.size(), 2u);
  EXPECT_EQ(st->Teams[0]->User, "");
  // The earlier token team stays the default because this Exec passed SetDefault false.
  EXPECT_EQ(st->DefaultTeamID, st->Teams[0]->ID);
  // SetDefault true makes beta, the third team, the default.
  ASSERT_TRUE(ExecToken(ctx_, ui, TokenOptions{"beta", url_, true, "s3cret"}));
  st = State::LoadState("");
  ASSERT_EQ(st->Teams.size(), 3u);
  EXPECT_EQ(st->DefaultTeamID, st->Teams[2]->ID);
}

// Two client processes enrolling at once: both teams are saved.
TEST_F(EnrollTest, ConcurrentTokenEnrollmentsKeepBothTeams) {
  // The child processes read KXT_KEYRING, which makes them use the same simulated keyring as the
  // test.
  setenv("KXT_KEYRING", "wincred", 1);
  std::vector<std::unique_ptr<Process>> procs;
  for (const char* team : {"acme", "beta"}) {
    // Both processes start before either is waited on, so their saves to the same data directory
    // can overlap.
    auto p = Process::Start(Context::Background(),
                            {.argv = {KX_STOREDRIVER, "token-enroll", dir_ + "/data", url_, team, "s3cret"},
                             .out = Stdio::kNull, .err = Stdio::kInherit});
    ASSERT_TRUE(p) << p.error().Message();
    procs.push_back(std::move(*p));
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait().code, 0);
  unsetenv("KXT_KEYRING");
  auto st = State::LoadState("");
  ASSERT_TRUE(st);
  std::set<std::string> names;
  for (const auto& t : st->Teams) {
    names.insert(t->Name);
    // Each saved token must be sealed, in whichever order the two saves landed.
    EXPECT_TRUE(t->RawToken.starts_with("v1::")) << t->RawToken;
  }
  EXPECT_EQ(names, (std::set<std::string>{"acme", "beta"}));
}

// Answers the question from another thread, as the console's task does.
class FakeConfirmer : public UnenrollConfirmer {
 public:
  std::shared_ptr<ConfirmSlot> ConfirmUnenrollFromTeam(const Context&, const std::string& description) override {
    asked.push_back(description);
    auto slot = std::make_shared<ConfirmSlot>();
    // The answer is copied into the task. With no answer set, no task starts and the slot is never
    // filled.
    if (answer) answerers_.Go([slot, a = *answer](const Context&) { slot->Put(a); });
    return slot;
  }
  std::optional<ConfirmResult> answer;
  std::vector<std::string> asked;

 private:
  ThreadGroup answerers_;
};

TEST_F(EnrollTest, RemoveByIDAsksAndGivesEachCancelMessage) {
  FakeUI ui(standin_.get());
  auto team = Exec(ctx_, ui, Options{"", url_, false, false});
  ASSERT_TRUE(team);
  const std::string id = (*team)->ID;
  auto st = State::LoadState("");
  FakeConfirmer ask;

  // Quote escapes the embedded double quote, and no question is asked for an unknown ID.
  EXPECT_EQ(RemoveByID(ctx_, *st, "nope\"", false, ask).error().Message(), R"(no team with ID "nope\"" found)");
  EXPECT_TRUE(ask.asked.empty());

  struct Case {
    const char* error;  // null: the answer "no"; "canceled": a cancelled prompt
    const char* want;
  } cases[] = {
      {nullptr, "unenrollment cancelled by user"},
      {"canceled", "unenrollment cancelled"},
      {"tty gone", "unenrollment cancelled: tty gone"},
  };
  for (const auto& c : cases) {
    ask.answer = ConfirmResult{};
    // Only the "canceled" case wraps kErrCanceled, and it checks the message without the ":
    // prompt" suffix.
    if (c.error) ask.answer->Err = std::string(c.error) == "canceled" ? kErrCanceled.Wrap("prompt") : Error(c.error);
    auto r = RemoveByID(ctx_, *st, id, false, ask);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(ask.asked.size(), 3u);
  // The description from DescribeTeam lists the team's ID on an aligned "Id" row.
  EXPECT_NE(ask.asked[0].find("Id       " + id), std::string::npos);

  ask.answer.reset();  // never answered: the context ends the wait
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto r = RemoveByID(ctx, *st, id, false, ask);
  t.join();
  ASSERT_FALSE(r);
  // With no answerer the 50 ms cancel ends the wait, and the team is still saved.
  EXPECT_EQ(r.error().Message(), "unenrollment cancelled: context canceled");
  EXPECT_EQ(State::LoadState("")->Teams.size(), 1u);

  // A yes answer with no error removes the team and saves.
  ask.answer = ConfirmResult{std::nullopt, true};
  ASSERT_TRUE(RemoveByID(ctx_, *st, id, false, ask));
  EXPECT_TRUE(State::LoadState("")->Teams.empty());

  // Force is set so this enrollment replaces nothing, and the next removal can skip the question
  // with forceYes.
  ASSERT_TRUE(Exec(ctx_, ui, Options{"", url_, false, true}));
  st = State::LoadState("");
  size_t asked = ask.asked.size();
  ASSERT_TRUE(RemoveByID(ctx_, *st, st->Teams[0]->ID, true, ask));
  // With forceYes the confirmer is never asked.
  EXPECT_EQ(ask.asked.size(), asked);
  EXPECT_TRUE(State::LoadState("")->Teams.empty());
}

}  // namespace
}  // namespace kx::localkx::enroll
