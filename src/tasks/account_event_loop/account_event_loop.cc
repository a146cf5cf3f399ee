/*
 * Runs a periodic loop that asks the platform which local server accounts should have managed
 * passwords, changes passwords to match and reports the outcomes with the next request. A ticker
 * drives maybeExecAccountEventLoop on the task thread. A control thread receives start and stop
 * commands through an unbuffered channel and flips the running flag before the sender returns.
 * Loop passes, background verifications from UpdateServerAccountState, restore, the reset on stop
 * and StateForTest each touch the account state only while holding a one-slot token, so they never
 * overlap. A pass that gets a platform response writes the state to the local store.
 */
#include "tasks/account_event_loop/account_event_loop.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/interval.h"
#include "base/mutex.h"
#include "base/threads.h"

namespace kx::tasks::account_event_loop {

namespace sdk = client::sdk;

namespace {

// Fault strings placed in a password action report: a failed change, a password that drifted from
// the one set, and a managed account no longer on the system.
constexpr const char* kFaultUnknown = "UNKNOWN";
constexpr const char* kFaultChanged = "PASSWORD_UNDER_MANAGEMENT_CHANGED";
constexpr const char* kFaultMissing = "ACCOUNT_MISSING_ON_SYSTEM";

// Fractional seconds, printed with {:.0f} in the log lines below.
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The one-slot token: free when nobody holds it.
class accountToken {
 public:
  explicit accountToken(log::Entry log) : log_(std::move(log)) {}

  // True once taken; false when either context ended first.
  bool Take(const Context& a, const Context& b) {
    // Each context's done callback takes mu_ before signalling, so a wake-up cannot slip in
    // between the predicate check and the wait.
    auto wake = [this] {
      MutexLock l(mu_);
      cv_.SignalAll();
    };
    DoneRegistration ra = a.OnDone(wake);
    DoneRegistration rb = b.OnDone(wake);
    MutexLock l(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return free_ || a.Done() || b.Done();
    });
    // An ended context wins even when the token is free, so a caller never proceeds under a
    // cancelled context.
    if (a.Done() || b.Done()) return false;
    free_ = false;
    return true;
  }

  void Return() {
    MutexLock l(mu_);
    if (free_) {
      // A second return would let two holders in at once; refuse it.
      log_.Error("attempted to return the same account ticket twice");
      return;
    }
    free_ = true;
    // Wakes every waiter; each rechecks free_, and the first to run sets it false, so only one of
    // them gets the token.
    cv_.SignalAll();
  }

 private:
  const log::Entry log_;
  Mutex mu_;
  CondVar cv_;
  bool free_ KX_GUARDED_BY(mu_) = true;
};

// Holds the token from a successful take until it goes; returns it once.
class tokenHold {
 public:
  tokenHold() = default;
  explicit tokenHold(accountToken* t) : t_(t) {}
  // A moved-from hold owns nothing, so only the new one returns the token.
  tokenHold(tokenHold&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  // Assignment is deleted so that a hold already owning a token can never be overwritten and drop
  // it.
  tokenHold& operator=(tokenHold&&) = delete;
  // Returning on destruction covers every early return in the holder.
  ~tokenHold() { Return(); }
  explicit operator bool() const { return t_ != nullptr; }
  // Clears t_ first, so a later call or the destructor does nothing.
  void Return() {
    if (t_) std::exchange(t_, nullptr)->Return();
  }

 private:
  accountToken* t_ = nullptr;
};

// An unbuffered channel of commands: a send waits until the receiver took it.
class controlChannel {
 public:
  // False when `ctx` ended before the receiver took `v` (then it never will).
  bool Send(const Context& ctx, bool v) {
    // Wakes both waits below on cancellation so they recheck ctx.Done().
    DoneRegistration r = ctx.OnDone([this] { wake(); });
    MutexLock l(mu_);
    // Waits while another sender's command still occupies the slot.
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return !slot_ || ctx.Done();
    });
    if (ctx.Done()) return false;
    slot_ = v;
    // Sequence number of this send, matched against the count of receives in taken_. Example: with
    // sent_ and taken_ both 2, this send gets 3 and returns once a receive lifts taken_ to 3.
    uint64_t mine = ++sent_;
    cv_.SignalAll();
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return taken_ >= mine || ctx.Done();
    });
    // A take wins over a context that ended at the same moment, because the receiver has already
    // acted on the command.
    if (taken_ >= mine) return true;
    slot_.reset();  // still ours: nobody took it
    // Lets a waiting sender fill the freed slot.
    cv_.SignalAll();
    return false;
  }

  // Takes the next command and applies `flip` to it before the sender is let
  // go, so a sender sees its command in effect; nullopt once `ctx` ended.
  template <typename Flip>
  std::optional<bool> Receive(const Context& ctx, Flip flip) {
    DoneRegistration r = ctx.OnDone([this] { wake(); });
    MutexLock l(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return slot_.has_value() || ctx.Done();
    });
    // The slot is checked rather than ctx, so a command already waiting is still received after
    // ctx has ended.
    if (!slot_) return std::nullopt;
    bool v = *slot_;
    slot_.reset();
    // flip runs under mu_ before taken_ moves, so Send returns only after flip's effect is in
    // place.
    flip(v);
    ++taken_;
    cv_.SignalAll();
    return v;
  }

 private:
  void wake() {
    MutexLock l(mu_);
    cv_.SignalAll();
  }

  Mutex mu_;
  CondVar cv_;
  std::optional<bool> slot_ KX_GUARDED_BY(mu_);
  uint64_t sent_ KX_GUARDED_BY(mu_) = 0;
  uint64_t taken_ KX_GUARDED_BY(mu_) = 0;
};

class accountEventLoop final : public TaskBase<AccountEventLoopTask> {
 public:
  accountEventLoop(sdk::ServerAccountStateClient* client, std::shared_ptr<osedit::sas::PasswordChanger> changer,
                   std::unique_ptr<utils::ticker::Ticker> ticker, std::shared_ptr<localstore::LocalStore> store,
                   Deps deps)
      : TaskBase("accountEventLoop", deps.clock, nullptr),
        client_(client),
        changer_(std::move(changer)),
        store_(std::move(store)),
        token_(log_),
        state_(NewState()) {
    // A supplied ticker is kept as is and interval_ stays zero. Otherwise
    // SetAccountEventLoopTicker builds one at the scaled default, so ticker_ is set once
    // construction ends.
    if (ticker) {
      MutexLock l(tickerMu_);
      ticker_ = std::move(ticker);
    } else {
      log_.Debugf("ticker is nil. setting a new ticker with default interval {} seconds",
                  std::chrono::duration_cast<std::chrono::seconds>(kDefaultInterval).count());
      SetAccountEventLoopTicker(ScaledInterval(kDefaultInterval));
    }
  }

  // Waits for a background verification that may still hold the token before the members it uses
  // are destroyed.
  ~accountEventLoop() override {
    MutexLock l(verifyMu_);
    if (verify_.joinable()) verify_.join();
  }

  // Restores the stored state; called before anyone else sees the task.
  void restore() {
    auto set = store_->IsSet(kStoreBucket, kStoreKey);
    // Each failure to check, read or decode the stored state is logged and leaves the state from
    // NewState().
    if (!set) {
      log_.WithField("error", set.error()).Warn("Unable to check server account state on local store");
      return;
    }
    if (!*set) {
      log_.Info("No server account state present in store");
      return;
    }
    auto text = store_->Get(kStoreBucket, kStoreKey);
    if (!text) {
      log_.WithField("error", text.error()).Error("Error retrieving state from local store");
      return;
    }
    auto st = DecodeState(*text);
    if (!st) {
      log_.WithField("error", st.error()).Error("Error deserizaliing server account state from local store");
      return;
    }
    // Counted before the move below takes the contents of st.
    size_t n = st->ManagedAccounts.size();
    {
      // The task is not shared yet, but state_ is still written only under the token, keeping the
      // rule on state_ without exceptions.
      tokenHold h = take(Context::Background(), Context::Background());
      state_ = std::move(*st);
    }
    log_.WithField("lenManagedAccounts", static_cast<int64_t>(n)).Debug("Loaded account loop state from disk");
  }

  // Stores the task context used by the ticker, the control thread, control sends and password
  // changes.
  Result<void> Init(const Context& ctx) override {
    MutexLock l(ctxMu_);
    ctx_ = ctx;
    return {};
  }

  void Run() override {
    if (!store_) {
      log_.Debug("Account event loop starting without a state store.  State will not persist between runs");
    }
    Context ctx = taskContext();
    ThreadGroup control;
    // Control thread: receives commands until ctx ends. changed is set by flipRunning inside
    // Receive and read once Receive returns, so afterRunningChanged runs outside the channel's
    // lock.
    control.Go([this, &ctx](const Context&) {
      bool changed = false;
      while (std::optional<bool> v = control_.Receive(ctx, [&](bool v) { changed = flipRunning(v); })) {
        if (changed) afterRunningChanged(*v, ctx);
      }
    });
    utils::ticker::Ticker* ticker;
    {
      MutexLock l(tickerMu_);
      ticker = ticker_.get();  // made at construction, never replaced
    }
    while (ticker->Wait(ctx)) maybeExecAccountEventLoop();
    // Joins the control thread, which leaves its loop once Receive sees ctx ended.
    control.Join();
  }

  bool IsRunning() override {
    MutexLock l(runMu_);
    return running_;
  }

  // The send waits until the control thread has applied the command, so IsRunning reflects it on
  // return unless the task context ended first; the result is ignored.
  void StartAccountEventLoop() override { (void)control_.Send(taskContext(), true); }
  void StopAccountEventLoop() override { (void)control_.Send(taskContext(), false); }

  void SetAccountEventLoopTicker(Duration interval) override {
    MutexLock l(tickerMu_);
    log_.Debugf("Account Event Loop: input interval for SetAccountEventLoopTicker: {:.0f}", Seconds(interval));
    // A zero or negative interval falls back to the scaled default. Example: Set(0) uses
    // ScaledInterval(kDefaultInterval).
    if (interval <= Duration::zero()) interval = ScaledInterval(kDefaultInterval);
    log_.Debugf("Account Event Loop: attempting to set accountEventLoopTicker with interval {:.0f}",
                Seconds(interval));
    // With a ticker already present and the same interval, there is nothing to change.
    if (ticker_ && interval == interval_) return;
    if (ticker_) {
      (void)ticker_->Reset(interval);  // positive here
    } else {
      // Reached only from the constructor when no ticker was supplied. After that, ticker_ is
      // reset in place, which lets Run keep its raw pointer.
      ticker_ = std::make_unique<utils::ticker::Ticker>(*clock_, interval);
    }
    interval_ = interval;
  }

  // Atomic because it is set from other threads and read by each pass without a lock.
  void SetPrincipalAccountTracker(ossync::PrincipalAccountTracker* tracker) override { tracker_.store(tracker); }

  Result<void> UpdateServerAccountState(const Context& ctx, std::shared_ptr<osedit::scan::OS> scanner) override {
    // Skips when stopped. take waits on both the caller's and the task's context and returns an
    // empty hold if either ends.
    if (!IsRunning()) return {};
    tokenHold hold = take(ctx, taskContext());
    if (!hold) return {};
    // The scan runs under the token, so no loop pass changes state_ meanwhile.
    KX_ASSIGN_OR_RETURN(osedit::scan::ServerAccountState fps,
                        scanner->GatherServerAccountStateForAccountEventLoop(ctx));
    MutexLock l(verifyMu_);
    // The earlier verification has returned the token, so it is ending.
    if (verify_.joinable()) verify_.join();
    // Hands the token to the thread, which verifies only if still running and returns the token at
    // the end. The caller gets its result before verification finishes.
    verify_ = std::thread([this, h = std::move(hold), fps = std::move(fps.PasswordHashesByUsername)]() mutable {
      if (IsRunning()) verifyServerAccountState(fps);
      h.Return();
    });
    return {};
  }

  void maybeExecAccountEventLoop() override {
    if (!IsRunning()) {
      log_.Debug("Account Event Loop is not running.  Skipping");
      return;
    }
    // Read before the token: the tracker takes the OS sync mutex, under which
    // a sync may be waiting for the token.
    std::vector<std::string> principals;
    if (ossync::PrincipalAccountTracker* t = tracker_.load()) {
      auto names = t->GetPrincipalAccountUsernames();
      if (names) {
        principals = std::move(*names);
      } else {
        log_.WithField("error", names.error()).Error("error while obtaining current principal accounts");
      }
    }
    Context ctx = taskContext();
    tokenHold hold = take(ctx, ctx);
    if (!hold) return;

    sdk::ServerAccountStateRequest req = serverAccountStateRequest(principals);
    auto resp = client_->ServerAccountState(ctx, req);
    // A failed call leaves LastLoopPasswordActions intact, so the same reports go out with the
    // next attempt.
    if (!resp) {
      Duration interval;
      {
        MutexLock l(tickerMu_);
        interval = interval_;
      }
      log_.Errorf(
          "Account Event Loop: error retrieving server account state for password management:{}, retrying in {:.0f} "
          "seconds",
          resp.error().Message(), Seconds(interval));
      return;
    }
    // The reports reached the platform, so they are dropped; this pass collects new ones.
    state_.LastLoopPasswordActions.clear();

    std::vector<sdk::ServerAccountPolicy> policies;
    // A correct policy needs work only when verification flagged drift. In that case each flagged
    // account is set again from its stored envelope and password id.
    if (resp->PolicyIsCorrect) {
      if (!state_.PasswordCorrectionRequired) {
        log_.Debug("Account Event Loop: account password policy has not changed since the last Account Event Loop");
        persist();
        return;
      }
      for (const auto& [id, acc] : state_.ManagedAccounts) {
        if (!acc.PasswordResetRequired) continue;
        policies.push_back(sdk::ServerAccountPolicy{.account_id = id,
                                                    .username = acc.Username,
                                                    .password = acc.EncryptedPassword,
                                                    .password_id = acc.PasswordId,
                                                    .password_unmanaged = false});
      }
    } else {
      // Otherwise the platform's policies are enforced as sent.
      policies = std::move(resp->server_account_policies);
    }
    enforceAccountPolicies(policies);
    persist();
  }

  TicketedAccountState StateForTest() override {
    tokenHold h = take(Context::Background(), Context::Background());
    return state_;
  }

 private:
  Context taskContext() {
    MutexLock l(ctxMu_);
    return ctx_;
  }

  // Returns an empty hold when Take fails, so callers test it with operator bool.
  tokenHold take(const Context& a, const Context& b) {
    return token_.Take(a, b) ? tokenHold(&token_) : tokenHold();
  }

  // On the control thread, while the sender waits; true when it changed.
  bool flipRunning(bool value) {
    MutexLock l(runMu_);
    if (running_ == value) return false;
    running_ = value;
    return true;
  }

  // On the control thread, after the sender went on. A stop resets the state
  // once the token is free; the next pass that reaches the platform writes it.
  void afterRunningChanged(bool value, const Context& ctx) {
    if (!value) {
      log_.Debug("account event loop disabled, resetting state");
      // If ctx ends before the token frees, the reset is skipped and the old state stays.
      tokenHold h = take(ctx, ctx);
      if (!h) return;
      state_ = TicketedAccountState{};
    }
    log_.Debugf("Account Event Loop: run mode set to {}", value);
  }

  // The steps below run while holding the token.

  sdk::ServerAccountStateRequest serverAccountStateRequest(const std::vector<std::string>& principals) {
    sdk::ServerAccountStateRequest req;
    req.reveal_format_options = changer_->CreateRevealFormatOptions();
    req.password_action_reports = state_.LastLoopPasswordActions;
    // Principal accounts and managed usernames are kept out of the unmanaged list; managed
    // accounts are sent with their password id.
    std::set<std::string> skip(principals.begin(), principals.end());
    for (const auto& [id, acc] : state_.ManagedAccounts) {
      req.server_account_state.push_back(sdk::ServerAccount{
          .account_id = id, .username = acc.Username, .password_managed = true, .password_id = acc.PasswordId});
      skip.insert(acc.Username);
    }
    // Usernames come from the last verification, so there are none before the first one.
    if (state_.AllAccountUsernames) {
      for (const auto& name : *state_.AllAccountUsernames) {
        if (!skip.contains(name)) req.server_account_state.push_back(sdk::ServerAccount{.username = name});
      }
    }
    return req;
  }

  void enforceAccountPolicies(const std::vector<sdk::ServerAccountPolicy>& policies) {
    for (const auto& p : policies) {
      // A stop mid-pass ends enforcement early and leaves PasswordCorrectionRequired as it was, so
      // a pending correction is tried again.
      if (!IsRunning()) {
        log_.Debug("Account Event Loop: loop terminated when attempting to enforce an account policy");
        return;
      }
      // Captured before enforcePolicy, which may erase the entry.
      std::optional<sdk::ServerAccountPassword> kept;
      if (auto it = state_.ManagedAccounts.find(p.account_id); it != state_.ManagedAccounts.end())
        kept = it->second.EncryptedPassword;
      if (auto st = enforcePolicy(p); !st) {
        log_.Errorf(
            "Account Event Loop: error trying to enforce account policy for account with username {}, continuing with "
            "next policy: {}",
            p.username, st.error().Message());
        continue;
      }
      // Unmanaged accounts were erased by enforcePolicy and are not added back.
      if (p.password_unmanaged) continue;
      std::string fingerprint;
      // A hash failure is logged and leaves the fingerprint empty, which verification treats as
      // nothing to compare.
      if (auto h = changer_->CreatePasswordHash(&p)) {
        fingerprint = std::move(*h);
      } else {
        log_.Errorf("Account Event Loop: error trying to create password metadata: {}", h.error().Message());
      }
      // A policy that repeats the password id without its envelope keeps the
      // one held, so a drifted password can still be set again.
      state_.ManagedAccounts[p.account_id] = managedServerAccount{.Username = p.username,
                                                                  .PasswordId = p.password_id,
                                                                  .PasswordResetRequired = false,
                                                                  .EncryptedPassword = p.password ? p.password : kept,
                                                                  .PasswordHash = std::move(fingerprint)};
    }
    // Reached only when the loop went through every policy without a stop.
    state_.PasswordCorrectionRequired = false;
  }

  Result<void> enforcePolicy(const sdk::ServerAccountPolicy& p) {
    // A known account with the same password id and no pending reset is already in effect. A reset
    // flag forces the change even when the id is unchanged.
    if (auto it = state_.ManagedAccounts.find(p.account_id); it != state_.ManagedAccounts.end()) {
      if (p.password_unmanaged) {
        state_.ManagedAccounts.erase(it);
      } else if (p.password_id == it->second.PasswordId && !it->second.PasswordResetRequired) {
        log_.Debugf("account {} with username {} already has password with ID {}, not changing password",
                    p.account_id, p.username, p.password_id);
        return {};
      }
    }
    if (p.password_unmanaged) return {};
    log_.Debugf("account {} with username {} needs a password change, attempting to change password", p.account_id,
                p.username);
    // A policy without a password passes an empty ServerAccountPassword.
    auto st = changer_->ChangeUserPassword(taskContext(), p.username, p.password.value_or(sdk::ServerAccountPassword{}));
    if (!st) {
      // A failed change is reported with the UNKNOWN fault, and the error goes back to
      // enforceAccountPolicies, which logs it and moves on.
      report(p.account_id, p.username, p.password_id, kFaultUnknown);
      return st.error();
    }
    log_.Debugf("successfully changed password for account {} with username {}", p.account_id, p.username);
    report(p.account_id, p.username, p.password_id, /*fault=*/nullptr);
    return {};
  }

  // A report for the next request: rotated when there is no fault.
  void report(const std::string& id, const std::string& user, const std::string& password_id, const char* fault) {
    sdk::PasswordActionReport r{.account_id = id, .username = user, .password_id = password_id};
    if (fault) {
      r.password_faults.push_back({fault});
    } else {
      r.password_rotated = true;
    }
    state_.LastLoopPasswordActions.push_back(std::move(r));
  }

  void verifyServerAccountState(const std::map<std::string, std::string>& fingerprints) {
    for (auto it = state_.ManagedAccounts.begin(); it != state_.ManagedAccounts.end();) {
      managedServerAccount& acc = it->second;
      auto f = fingerprints.find(acc.Username);
      // An account missing from the scan is reported and dropped from management.
      if (f == fingerprints.end()) {
        log_.Warnf(
            "managed server account {} was missing while checking for password policy enforcement, this will be "
            "reported to the Ruvo LMX platform",
            acc.Username);
        report(it->first, acc.Username, acc.PasswordId, kFaultMissing);
        it = state_.ManagedAccounts.erase(it);
        continue;
      }
      // A drift already reported waits for its correction; it is not
      // reported again by every sync until then.
      if (!acc.PasswordHash.empty() && acc.PasswordHash != f->second && !acc.PasswordResetRequired) {
        log_.Warnf(
            "managed server account {} had an incorrect password while checking for password policy enforcement, "
            "this will be corrected and reported to the Ruvo LMX platform",
            acc.Username);
        report(it->first, acc.Username, acc.PasswordId, kFaultChanged);
        acc.PasswordResetRequired = true;
        state_.PasswordCorrectionRequired = true;
      }
      ++it;
    }
    // All scanned usernames become the source of the unmanaged list in the next request.
    std::set<std::string> names;
    for (const auto& [name, fp] : fingerprints) names.insert(name);
    state_.AllAccountUsernames = std::move(names);
  }

  void persist() {
    if (auto st = persistToStore(); !st) log_.WithField("error", st.error()).Error("Unable to persist server account state");
  }

  Result<void> persistToStore() {
    // With no store there is nothing to write, and this counts as success.
    if (!store_) return {};
    auto text = EncodeState(state_);
    if (!text) return text.error().Wrap("Error serializing server accout state");
    log_.Debug("Account Event Loop: saving state to store");
    if (auto st = store_->Set(kStoreBucket, kStoreKey, *text); !st)
      return st.error().Wrap("Error saving server account state to store");
    return {};
  }

  sdk::ServerAccountStateClient* const client_;
  const std::shared_ptr<osedit::sas::PasswordChanger> changer_;
  const std::shared_ptr<localstore::LocalStore> store_;
  std::atomic<ossync::PrincipalAccountTracker*> tracker_{nullptr};

  Mutex ctxMu_;
  Context ctx_ KX_GUARDED_BY(ctxMu_);

  Mutex runMu_;
  bool running_ KX_GUARDED_BY(runMu_) = false;

  controlChannel control_;

  Mutex tickerMu_;
  // Zero until a Set call stores an interval; a supplied ticker leaves it zero.
  Duration interval_ KX_GUARDED_BY(tickerMu_){0};
  std::unique_ptr<utils::ticker::Ticker> ticker_ KX_GUARDED_BY(tickerMu_);

  accountToken token_;
  TicketedAccountState state_;  // only the holder of token_

  Mutex verifyMu_;
  // Joined before the next verification starts and in the destructor.
  std::thread verify_ KX_GUARDED_BY(verifyMu_);
};

}  // namespace

// Starts from NewState() without reading the store.
std::shared_ptr<AccountEventLoopTask> New(sdk::ServerAccountStateClient* client,
                                          std::shared_ptr<osedit::sas::PasswordChanger> changer,
                                          std::unique_ptr<utils::ticker::Ticker> ticker,
                                          std::shared_ptr<localstore::LocalStore> store, Deps deps) {
  return std::make_shared<accountEventLoop>(client, std::move(changer), std::move(ticker), std::move(store), deps);
}

std::shared_ptr<AccountEventLoopTask> NewFromStore(sdk::ServerAccountStateClient* client,
                                                   std::shared_ptr<osedit::sas::PasswordChanger> changer,
                                                   std::unique_ptr<utils::ticker::Ticker> ticker,
                                                   std::shared_ptr<localstore::LocalStore> store, Deps deps) {
  // store is copied rather than moved because the check below still needs it; restore dereferences
  // store_ without a null check, so it runs only with a store.
  auto t = std::make_shared<accountEventLoop>(client, std::move(changer), std::move(ticker), store, deps);
  if (store) t->restore();
  return t;
}

}  // namespace kx::tasks::account_event_loop
