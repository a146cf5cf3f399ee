/*
 * Tests drive the task that New builds, using a fake platform client that answers from a queue and
 * a fake host that is both the password changer and the OS scanner, so every password, fingerprint
 * and request can be inspected. The fixture starts the task's Run thread and switches the loop on.
 * Tests then run passes by hand with maybeExecAccountEventLoop, run verifications with
 * UpdateServerAccountState and read state through StateForTest, which waits for the token. The
 * cases cover applying and reporting policies, refresh and removal, failed platform calls, drift,
 * stopping mid-pass, lock ordering with the OS sync, ticker timing and the stored JSON form.
 */
#include "tasks/account_event_loop/account_event_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "osedit/testutil.h"
#include "xsys/xwin/log_capture_test.h"

namespace kx::tasks::account_event_loop {
namespace {

namespace sdk = client::sdk;
using namespace std::chrono_literals;

// Answers from a queue (204 when empty) and keeps every request.
class FakeClient final : public sdk::ServerAccountStateClient {
 public:
  // Each call is recorded before an answer is chosen, so Requests also counts calls answered with
  // an error. An empty queue yields a response marked PolicyIsCorrect that carries no policies.
  Result<sdk::ServerAccountStateResponse> ServerAccountState(const Context&,
                                                             const sdk::ServerAccountStateRequest& r) override {
    MutexLock l(mu_);
    requests.push_back(r);
    if (answers.empty()) return sdk::ServerAccountStateResponse{.PolicyIsCorrect = true};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  void Answer(Result<sdk::ServerAccountStateResponse> a) {
    MutexLock l(mu_);
    answers.push_back(std::move(a));
  }
  std::vector<sdk::ServerAccountStateRequest> Requests() {
    MutexLock l(mu_);
    return requests;
  }

 private:
  Mutex mu_;
  std::deque<Result<sdk::ServerAccountStateResponse>> answers KX_GUARDED_BY(mu_);
  std::vector<sdk::ServerAccountStateRequest> requests KX_GUARDED_BY(mu_);
};

// Passwords travel as crypt entries here: the changer's own tests cover the
// envelope. Fingerprints follow each change; `gate`, when set, holds a change
// until it is opened.
class FakeHost final : public osedit::sas::PasswordChanger, public osedit::scan::OS {
 public:
  // The change is counted and `entered` is signalled before the gate is waited on, so a test can
  // tell that a change has begun while it is still held. The gate is copied under mu_ and waited
  // on outside it, which lets the test lock mu_ in the meantime.
  Result<void> ChangeUserPassword(const Context&, const std::string& user,
                                  const sdk::ServerAccountPassword& pw) override {
    std::shared_future<void> g;
    {
      MutexLock l(mu_);
      ++changes;
      g = gate;
    }
    entered.SignalAll();
    if (g.valid()) g.wait();
    MutexLock l(mu_);
    // A change is refused, and still counted, when the password is not a crypt entry, the user was
    // marked failing, or the user has no fingerprint. A refused change leaves password and
    // fingerprint unchanged.
    const auto* c = dynamic_cast<const sdk::CryptFormattedPassword*>(pw.FormattedPassword.get());
    if (!c || failing.contains(user) || !fingerprints.contains(user)) return Error("refused");
    passwords[user] = c->crypt_entry;
    // The serial makes every change produce a new fingerprint even when the password repeats: a
    // first change to "A1" gives "fp-A1-1", and a second gives "fp-A1-2".
    fingerprints[user] = "fp-" + c->crypt_entry + "-" + std::to_string(++serial);
    return {};
  }
  // Returns the user's current fingerprint, so after a change the hash the task keeps equals
  // Fingerprint(user).
  Result<std::string> CreatePasswordHash(const sdk::ServerAccountPolicy* p) override {
    MutexLock l(mu_);
    auto it = fingerprints.find(p->username);
    if (it == fingerprints.end()) return Error("no such user");
    return it->second;
  }
  std::shared_ptr<const sdk::RevealFormatOptions> CreateRevealFormatOptions() override { return nullptr; }

  // The scan reports the fingerprint map as the set of local accounts. scanFails makes the scan
  // fail so a test can exercise the hook's error path.
  Result<osedit::scan::ServerAccountState> GatherServerAccountStateForAccountEventLoop(const Context&) override {
    MutexLock l(mu_);
    if (scanFails) return Error("scan failed");
    return osedit::scan::ServerAccountState{fingerprints};
  }
  // The remaining OS queries are not used by these tests and all fail.
  Result<bool> FileEquals(const Context&, const std::string&, std::string_view) override { return false; }
  Result<osedit::scan::GroupInfo> GetGroupInfo(const Context&) override { return Error("no"); }
  Result<std::vector<std::string>> Glob(const Context&, const std::string&) override { return Error("no"); }
  Result<std::vector<std::string>> GroupsForUser(const Context&, const osedit::scan::User&) override {
    return Error("no");
  }
  Result<osedit::scan::Group> LookupGroup(const Context&, std::string_view) override { return Error("no"); }
  Result<osedit::scan::Group> LookupGroupId(const Context&, std::string_view) override { return Error("no"); }
  Result<osedit::scan::User> LookupUser(const Context&, std::string_view) override { return Error("no"); }
  Result<std::string> LookupUserGecosField(const Context&, std::string_view) override { return Error("no"); }
  Result<osedit::scan::User> LookupUserId(const Context&, std::string_view) override { return Error("no"); }
  Result<osedit::scan::PasswordPolicy> LookupUserPasswordPolicy(const Context&, std::string_view) override {
    return Error("no");
  }
  Result<std::string> LookupUserShell(const Context&, std::string_view) override { return Error("no"); }
  Result<osedit::scan::FileInfo> Stat(const Context&, const std::string&) override { return Error("no"); }

  int Changes() {
    MutexLock l(mu_);
    return changes;
  }
  std::string Password(const std::string& user) {
    MutexLock l(mu_);
    return passwords[user];
  }
  std::string Fingerprint(const std::string& user) {
    MutexLock l(mu_);
    return fingerprints[user];
  }
  void Fail(const std::string& user) {
    MutexLock l(mu_);
    failing.insert(user);
  }

  // Members are public so tests can seed or alter the host directly while holding mu_.
  Mutex mu_;
  std::map<std::string, std::string> fingerprints KX_GUARDED_BY(mu_);
  std::map<std::string, std::string> passwords KX_GUARDED_BY(mu_);
  std::set<std::string> failing KX_GUARDED_BY(mu_);
  bool scanFails KX_GUARDED_BY(mu_) = false;
  int changes KX_GUARDED_BY(mu_) = 0;
  int serial KX_GUARDED_BY(mu_) = 0;
  std::shared_future<void> gate KX_GUARDED_BY(mu_);
  // Waited on together with mu_; ChangeUserPassword signals it once a change has been counted.
  CondVar entered;
};

// Wraps the plain text as a crypt entry under the "envelope" format name; FakeHost reads
// crypt_entry back as the new password.
sdk::ServerAccountPassword Sealed(const std::string& plain) {
  auto c = std::make_shared<sdk::CryptFormattedPassword>();
  c->crypt_entry = plain;
  return {"envelope", c};
}

sdk::ServerAccountPolicy Policy(std::string id, std::string user, std::string pwid, std::string plain) {
  return {.account_id = std::move(id), .username = std::move(user), .password = Sealed(plain),
          .password_id = std::move(pwid)};
}

sdk::ServerAccountStateResponse Policies(std::vector<sdk::ServerAccountPolicy> p) {
  return {.server_account_policies = std::move(p)};
}

// Fault types in report order, which keeps assertions short.
std::vector<std::string> Faults(const sdk::PasswordActionReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.password_faults) out.push_back(f.fault_type);
  return out;
}

// A task on a fake clock with its Run thread (so the control thread takes
// start and stop); passes are run by hand.
class LoopTest : public ::testing::Test {
 protected:
  // Four local accounts exist before any test runs; alice is the one later named as a principal.
  void SetUp() override {
    MutexLock l(host_->mu_);
    host_->fingerprints = {{"svc-a", "fp-a0"}, {"svc-b", "fp-b0"}, {"alice", "fp-alice"}, {"guest", "fp-g"}};
  }
  // Cancels the task's context and joins Run, so no task thread outlives the fixture.
  void TearDown() override { Stop(); }

  // A null ticker gives the default 60 s ticker, driven here by clock_. The Run thread has to
  // exist before StartAccountEventLoop, because that call returns only once the control thread has
  // taken the command.
  void Start(std::shared_ptr<localstore::LocalStore> store = nullptr) {
    if (!store) store = stores_.New();
    store_ = store;
    task_ = New(&client_, host_, nullptr, store_, Deps{.clock = &clock_});
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    ASSERT_TRUE(task_->Init(ctx_));
    run_ = std::thread([this] { task_->Run(); });
    task_->StartAccountEventLoop();
    ASSERT_TRUE(task_->IsRunning());
  }
  void Stop() {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
  }
  // Runs a verification with the host's current fingerprints, as an OS sync would.
  void Verify() {
    ASSERT_TRUE(task_->UpdateServerAccountState(Context::Background(), host_));
    (void)task_->StateForTest();  // waits for the verification to return the token
  }
  // Reads the persisted state as JSON; a missing or empty entry reads as JSON null.
  nlohmann::json Stored() {
    auto t = store_->Get(kStoreBucket, kStoreKey);
    return t && !t->empty() ? nlohmann::json::parse(*t) : nlohmann::json();
  }

  FakeClock clock_;
  FakeClient client_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  osedit::testutil::TempStores stores_{"account_event_loop_test"};
  std::shared_ptr<localstore::LocalStore> store_;
  std::shared_ptr<AccountEventLoopTask> task_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread run_;
};

TEST_F(LoopTest, PassAppliesPoliciesAndReportsThem) {
  Start();
  Verify();  // every local user is known
  // svc-b's change will be refused, so one policy succeeds and one fails in the same pass.
  host_->Fail("svc-b");
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1"), Policy("acc-b", "svc-b", "pw-1", "B1")}));
  task_->maybeExecAccountEventLoop();

  // The first request lists all four local accounts, none of them managed yet.
  auto first = client_.Requests().at(0);
  ASSERT_EQ(first.server_account_state.size(), 4u);  // nothing managed yet
  for (const auto& a : first.server_account_state) {
    EXPECT_FALSE(a.password_managed);
    EXPECT_TRUE(a.account_id.empty());
  }
  EXPECT_EQ(host_->Password("svc-a"), "A1");
  auto st = task_->StateForTest();
  ASSERT_EQ(st.ManagedAccounts.size(), 1u);  // the failed change left no record
  EXPECT_EQ(st.ManagedAccounts.at("acc-a").PasswordHash, host_->Fingerprint("svc-a"));
  ASSERT_EQ(st.LastLoopPasswordActions.size(), 2u);
  EXPECT_TRUE(st.LastLoopPasswordActions[0].password_rotated);
  // A refused change is reported with the fault UNKNOWN and no rotation.
  EXPECT_EQ(Faults(st.LastLoopPasswordActions[1]), std::vector<std::string>{"UNKNOWN"});
  EXPECT_FALSE(st.LastLoopPasswordActions[1].password_rotated);

  // The next request carries both reports, the managed account first; a
  // principal name is never listed.
  struct Tracker : ossync::PrincipalAccountTracker {
    // Naming alice as a principal drops her from the next request, leaving acc-a followed by svc-b
    // and guest.
    Result<std::vector<std::string>> GetPrincipalAccountUsernames() override {
      return std::vector<std::string>{"alice"};
    }
  } tracker;
  task_->SetPrincipalAccountTracker(&tracker);
  task_->maybeExecAccountEventLoop();
  auto second = client_.Requests().at(1);
  ASSERT_EQ(second.password_action_reports.size(), 2u);
  ASSERT_EQ(second.server_account_state.size(), 3u);
  EXPECT_EQ(second.server_account_state[0].account_id, "acc-a");
  EXPECT_TRUE(second.server_account_state[0].password_managed);
  EXPECT_EQ(second.server_account_state[0].password_id, "pw-1");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_NE(second.server_account_state[i].username, "alice");
    EXPECT_NE(second.server_account_state[i].username, "svc-a");
  }
  // Delivered: cleared and written without them.
  EXPECT_TRUE(task_->StateForTest().LastLoopPasswordActions.empty());
  // The key is read under the exact spelling the stored form uses.
  EXPECT_TRUE(Stored()["last_loop_password_acitons"].is_null());
  // Detached because the tracker lives on this test's stack.
  task_->SetPrincipalAccountTracker(nullptr);
}

// A policy that repeats the recorded password_id does not set the password again. It only
// refreshes the stored hash. A policy marked password_unmanaged drops the record, with no change
// and no report.
TEST_F(LoopTest, SamePasswordIdRefreshesAndUnmanagedRemoves) {
  Start();
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1")}));
  task_->maybeExecAccountEventLoop();
  ASSERT_EQ(host_->Changes(), 1);
  {
    MutexLock l(host_->mu_);
    // The fingerprint moves without any change by the task; the next pass should adopt it as the
    // hash.
    host_->fingerprints["svc-a"] = "fp-touched";
  }
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1")}));
  task_->maybeExecAccountEventLoop();
  EXPECT_EQ(host_->Changes(), 1);  // no change, fingerprint refreshed, no report
  auto st = task_->StateForTest();
  EXPECT_EQ(st.ManagedAccounts.at("acc-a").PasswordHash, "fp-touched");
  EXPECT_TRUE(st.LastLoopPasswordActions.empty());

  sdk::ServerAccountPolicy off{.account_id = "acc-a", .username = "svc-a", .password_unmanaged = true};
  client_.Answer(Policies({off}));
  task_->maybeExecAccountEventLoop();
  st = task_->StateForTest();
  EXPECT_TRUE(st.ManagedAccounts.empty());
  EXPECT_TRUE(st.LastLoopPasswordActions.empty());
  EXPECT_EQ(host_->Changes(), 1);
}

// A failed platform call is logged with the retry interval, which is the default 60 s here. The
// pass's pending report stays queued and the store keeps its previous text; the next successful
// pass sends that report.
TEST_F(LoopTest, FailedStateCallKeepsReportsAndWritesNothing) {
  Start();
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1")}));
  task_->maybeExecAccountEventLoop();
  std::string before = *store_->Get(kStoreBucket, kStoreKey);
  testing::LogCapture logs;
  client_.Answer(Error("status 500"));
  task_->maybeExecAccountEventLoop();
  EXPECT_EQ(logs.Count("error retrieving server account state for password management:status 500, retrying in 60 "
                       "seconds"),
            1);
  EXPECT_EQ(task_->StateForTest().LastLoopPasswordActions.size(), 1u);
  EXPECT_EQ(*store_->Get(kStoreBucket, kStoreKey), before);
  task_->maybeExecAccountEventLoop();
  EXPECT_EQ(client_.Requests().back().password_action_reports.size(), 1u);
}

// After a pass manages svc-a and svc-b, svc-a's password is changed locally and svc-b disappears.
// The first verification reports both findings, and the second adds nothing because the drift is
// already recorded. The next pass then sets the kept password on svc-a again.
TEST_F(LoopTest, DriftIsReportedOnceAndCorrectedFromTheKeptEnvelope) {
  Start();
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1"), Policy("acc-b", "svc-b", "pw-1", "B1")}));
  task_->maybeExecAccountEventLoop();
  {
    MutexLock l(host_->mu_);
    host_->fingerprints["svc-a"] = "changed-behind-our-back";
    host_->passwords["svc-a"] = "other";
    host_->fingerprints.erase("svc-b");  // deleted locally
  }
  Verify();
  Verify();  // a second sync before the correction reports nothing new
  auto st = task_->StateForTest();
  // The two rotation reports from the first pass are still undelivered, so the two findings are
  // appended after them.
  ASSERT_EQ(st.LastLoopPasswordActions.size(), 4u);  // two rotations, then the two findings
  EXPECT_EQ(Faults(st.LastLoopPasswordActions[2]), std::vector<std::string>{"PASSWORD_UNDER_MANAGEMENT_CHANGED"});
  EXPECT_EQ(st.LastLoopPasswordActions[2].password_id, "pw-1");
  EXPECT_EQ(Faults(st.LastLoopPasswordActions[3]), std::vector<std::string>{"ACCOUNT_MISSING_ON_SYSTEM"});
  EXPECT_TRUE(st.PasswordCorrectionRequired);
  EXPECT_FALSE(st.ManagedAccounts.contains("acc-b"));
  // A missing account is removed from both the managed records and the known local usernames.
  EXPECT_FALSE(st.AllAccountUsernames->contains("svc-b"));

  // The platform says all is well: the drifted password is set again anyway.
  task_->maybeExecAccountEventLoop();
  EXPECT_EQ(host_->Password("svc-a"), "A1");
  st = task_->StateForTest();
  EXPECT_FALSE(st.PasswordCorrectionRequired);
  EXPECT_FALSE(st.ManagedAccounts.at("acc-a").PasswordResetRequired);
  EXPECT_EQ(st.ManagedAccounts.at("acc-a").PasswordHash, host_->Fingerprint("svc-a"));
  auto req = client_.Requests().back();
  EXPECT_EQ(req.password_action_reports.size(), 4u);
  ASSERT_FALSE(req.server_account_state.empty());
  EXPECT_EQ(req.server_account_state[0].account_id, "acc-a");
  for (const auto& a : req.server_account_state) EXPECT_NE(a.username, "svc-b");
}

// When the correction itself is refused, the pass reports UNKNOWN and still clears
// PasswordCorrectionRequired.
TEST_F(LoopTest, CorrectionThatCannotOpenReportsUnknownAndClearsTheFlag) {
  Start();
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1")}));
  task_->maybeExecAccountEventLoop();
  {
    MutexLock l(host_->mu_);
    host_->fingerprints["svc-a"] = "drifted";
    // Marking svc-a failing makes the correction attempt refused.
    host_->failing.insert("svc-a");  // as an envelope sealed to an earlier key
  }
  Verify();
  task_->maybeExecAccountEventLoop();
  auto st = task_->StateForTest();
  EXPECT_FALSE(st.PasswordCorrectionRequired);
  ASSERT_FALSE(st.LastLoopPasswordActions.empty());
  EXPECT_EQ(Faults(st.LastLoopPasswordActions.back()), std::vector<std::string>{"UNKNOWN"});
}

// Stopping resets the state; while stopped, passes send nothing and verifications succeed without
// doing anything.
TEST_F(LoopTest, StopResetsAndControlCallsReturnOnceTheTaskEnds) {
  Start();
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1")}));
  task_->maybeExecAccountEventLoop();
  task_->StopAccountEventLoop();
  EXPECT_FALSE(task_->IsRunning());
  task_->maybeExecAccountEventLoop();  // skipped: no request
  EXPECT_EQ(client_.Requests().size(), 1u);
  EXPECT_TRUE(task_->UpdateServerAccountState(Context::Background(), host_));  // no-op while stopped
  task_->StartAccountEventLoop();
  // After a restart there are no managed accounts, and the known usernames stay unset until a
  // verification fills them.
  auto st = task_->StateForTest();
  EXPECT_TRUE(st.ManagedAccounts.empty());
  EXPECT_FALSE(st.AllAccountUsernames.has_value());
  Verify();
  EXPECT_EQ(task_->StateForTest().AllAccountUsernames->size(), 4u);

  // With the context cancelled and Run joined, no control thread remains, yet both controller
  // calls must still return.
  Stop();
  auto done = std::async(std::launch::async, [&] {
    task_->StopAccountEventLoop();
    task_->StartAccountEventLoop();
  });
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << "a controller call hangs after the task ended";
}

// A pass is held inside the first of two changes while a stop is issued. The stop must flip
// IsRunning at once, and the pass must not start the second change.
TEST_F(LoopTest, StopDuringEnforcementEndsThePassAtTheNextPolicy) {
  Start();
  std::promise<void> open;
  {
    MutexLock l(host_->mu_);
    host_->gate = open.get_future().share();
  }
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1"), Policy("acc-b", "svc-b", "pw-1", "B1")}));
  // The pass runs on its own thread because it blocks inside the gated change.
  auto pass = std::async(std::launch::async, [&] { task_->maybeExecAccountEventLoop(); });
  {
    MutexLock l(host_->mu_);
    host_->entered.Wait(host_->mu_, [&] {
      host_->mu_.AssertHeld();
      return host_->changes == 1;
    });
  }
  // The stop waits for the token the pass holds; the running switch flips first.
  auto stop = std::async(std::launch::async, [&] { task_->StopAccountEventLoop(); });
  // Polls for up to about 20 s so a slow machine does not fail the test.
  for (int i = 0; i < 2000 && task_->IsRunning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(task_->IsRunning());
  // Releasing the gate lets the held change finish; the pass then sees the stop before svc-b.
  open.set_value();
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(host_->Changes(), 1);  // svc-b never reached
  // The reset follows on the control thread once the pass returned the token.
  bool reset = false;
  // The reset happens asynchronously after the stop returns, so the test polls for it.
  for (int i = 0; i < 2000 && !reset; ++i) {
    reset = task_->StateForTest().ManagedAccounts.empty();
    if (!reset) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reset);
}

// A pass holds the token, blocked in the platform call, while a sync holds
// its mutex and waits in the hook; the tracker takes the same mutex. Both
// finish once the call is released.
TEST_F(LoopTest, PassAndSyncDoNotDeadlock) {
  Start();
  // The tracker locks the same mutex that the sync thread below holds while it calls the hook.
  struct Sync : ossync::PrincipalAccountTracker {
    std::mutex mu;
    Result<std::vector<std::string>> GetPrincipalAccountUsernames() override {
      std::lock_guard l(mu);
      return std::vector<std::string>{};
    }
  } sync;
  task_->SetPrincipalAccountTracker(&sync);
  std::promise<void> open;
  {
    MutexLock l(host_->mu_);
    host_->gate = open.get_future().share();
  }
  client_.Answer(Policies({Policy("acc-a", "svc-a", "pw-1", "A1")}));
  auto pass = std::async(std::launch::async, [&] { task_->maybeExecAccountEventLoop(); });
  {
    MutexLock l(host_->mu_);
    host_->entered.Wait(host_->mu_, [&] {
      host_->mu_.AssertHeld();
      return host_->changes == 1;
    });
  }
  std::promise<void> inHook;
  // Holds sync.mu during the verification, as an OS sync holds its own lock while calling the
  // hook.
  auto syncing = std::async(std::launch::async, [&] {
    std::lock_guard l(sync.mu);
    inHook.set_value();
    return task_->UpdateServerAccountState(Context::Background(), host_);
  });
  inHook.get_future().wait();
  // The verification is blocked on the token held by the gated pass and not on anything the pass
  // needs, so releasing the gate unblocks both.
  EXPECT_EQ(syncing.wait_for(200ms), std::future_status::timeout);  // waits for the token
  open.set_value();
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready) << "pass deadlocked";
  ASSERT_EQ(syncing.wait_for(10s), std::future_status::ready) << "sync deadlocked";
  EXPECT_TRUE(syncing.get());
  // The next pass reads the names under the sync mutex, then goes on.
  auto next = std::async(std::launch::async, [&] { task_->maybeExecAccountEventLoop(); });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  task_->SetPrincipalAccountTracker(nullptr);
}

// The scan error is passed back to the caller, and the token must be released on that path as
// well.
TEST_F(LoopTest, HookScanFailureReturnsTheToken) {
  Start();
  {
    MutexLock l(host_->mu_);
    host_->scanFails = true;
  }
  auto st = task_->UpdateServerAccountState(Context::Background(), host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "scan failed");
  task_->maybeExecAccountEventLoop();  // would hang on a token still held
  // One request shows the pass got the token and ran.
  EXPECT_EQ(client_.Requests().size(), 1u);
}

// With the default 60 s ticker on the fake clock, a tick comes exactly 60 s after construction.
// Setting a period of zero or less leaves the ticker as it is. A positive period re-times it at
// once, and a long advance yields only one tick.
TEST_F(LoopTest, TickerDefaultsAndRetiming) {
  Start();
  auto requests = [&] { return client_.Requests().size(); };
  auto wait_requests = [&](size_t n) {
    // Polls for up to about 20 s for the ticker thread to issue the request.
    for (int i = 0; i < 4000 && requests() < n; ++i) std::this_thread::sleep_for(5ms);
    return requests();
  };
  // At 59 s no tick is due; the short sleep gives a wrong early tick time to show.
  clock_.Advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests(), 0u);
  clock_.Advance(1s);
  EXPECT_EQ(wait_requests(1), 1u);  // 60 s from construction

  // Half way, 0 and a negative period mean 60 s again: untouched, so the next
  // tick keeps its phase instead of coming 60 s from now.
  clock_.Advance(30s);
  task_->SetAccountEventLoopTicker(0s);
  task_->SetAccountEventLoopTicker(-5s);
  clock_.Advance(30s);
  // The zero and negative settings did not restart the period, so the tick still arrives at 120 s.
  EXPECT_EQ(wait_requests(2), 2u);

  task_->SetAccountEventLoopTicker(1s);  // re-timed in place
  clock_.Advance(1s);
  EXPECT_EQ(wait_requests(3), 3u);
  // Many periods at once give one tick.
  clock_.Advance(30s);
  EXPECT_EQ(wait_requests(4), 4u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests(), 4u);
}

// The encoded text keeps a fixed key order at the top level and within each account. A password is
// stored with its format name and its formatted fields. Decoding and encoding again gives
// identical text.
TEST(StateTest, StoredFormAndRestore) {
  auto envelope = std::make_shared<sdk::EnvelopeFormattedPassword>();
  envelope->envelope_format_type = "RSA_SHA256_WITH_AES256_GCM";
  envelope->B64EDK = "ZWRr";
  envelope->B64EncryptedSecret = "c2VjcmV0";
  TicketedAccountState s = NewState();
  s.LastLoopPasswordActions.push_back({.account_id = "a", .username = "u", .password_id = "p",
                                       .password_faults = {{"UNKNOWN"}}});
  s.ManagedAccounts["a"] = {.Username = "u", .PasswordId = "p", .PasswordResetRequired = true,
                            .EncryptedPassword = sdk::ServerAccountPassword{"envelope", envelope},
                            .PasswordHash = "h"};
  s.AllAccountUsernames = std::set<std::string>{"u", "v"};
  s.PasswordCorrectionRequired = true;
  auto text = EncodeState(s);
  ASSERT_TRUE(text);
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys, acc_keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  for (const auto& [k, v] : j["managed_accounts"]["a"].items()) acc_keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"last_loop_password_acitons", "managed_accounts",
                                            "all_account_usernames", "PasswordCorrectionRequired"}));
  EXPECT_EQ(acc_keys, (std::vector<std::string>{"username", "password_id", "passwordResetRequired",
                                                "encrypted_password", "password_hash"}));
  EXPECT_EQ(j["managed_accounts"]["a"]["encrypted_password"],
            nlohmann::ordered_json::parse(R"({"password_format": "envelope", "formatted_password": {
                "envelope_format_type": "RSA_SHA256_WITH_AES256_GCM", "edk": "ZWRr", "encrypted_secret": "c2VjcmV0"}})"));
  auto back = DecodeState(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*EncodeState(*back), *text);

  // Missing and null members read as empty.
  for (const char* t : {"{}", R"({"managed_accounts": null, "last_loop_password_acitons": null,
                                 "all_account_usernames": null})",
                        "null"}) {
    auto e = DecodeState(t);
    ASSERT_TRUE(e) << t;
    EXPECT_TRUE(e->ManagedAccounts.empty());
    EXPECT_TRUE(e->LastLoopPasswordActions.empty());
  }
  // A wrongly typed member and malformed text both make decoding fail.
  EXPECT_FALSE(DecodeState(R"({"managed_accounts": []})"));
  EXPECT_FALSE(DecodeState("{not json"));
}

// An empty store logs that no state exists. Text that cannot be decoded logs an error and leaves a
// fresh, empty state. A partial record with only some account fields still loads.
TEST(StateTest, NewFromStoreKeepsAFreshStateOnBadText) {
  osedit::testutil::TempStores stores("account_event_loop_state");
  FakeClient client;
  auto host = std::make_shared<FakeHost>();
  FakeClock clock;
  auto store = stores.New();
  {
    testing::LogCapture logs;
    NewFromStore(&client, host, nullptr, store, Deps{.clock = &clock});
    EXPECT_EQ(logs.Count("No server account state present in store"), 1);
  }
  ASSERT_TRUE(store->Set(kStoreBucket, kStoreKey, "{broken"));
  {
    testing::LogCapture logs;
    auto t = NewFromStore(&client, host, nullptr, store, Deps{.clock = &clock});
    EXPECT_EQ(logs.Count("Error deserizaliing server account state from local store"), 1);
    EXPECT_TRUE(t->StateForTest().ManagedAccounts.empty());
  }
  ASSERT_TRUE(store->Set(kStoreBucket, kStoreKey,
                         R"({"managed_accounts": {"a": {"username": "u", "password_id": "p"}}})"));
  auto t = NewFromStore(&client, host, nullptr, store, Deps{.clock = &clock});
  EXPECT_EQ(t->StateForTest().ManagedAccounts.at("a").Username, "u");
}

}  // namespace
}  // namespace kx::tasks::account_event_loop
