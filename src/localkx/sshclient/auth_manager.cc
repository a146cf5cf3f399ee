/*
 * Runs a user's password or keyboard-interactive prompter, which loops calling a checker, on a
 * task of its own, and turns it into answers the SSH handshake pulls one at a time. The handshake
 * side (init, attempt, collect) and the prompt task (check, finish) meet only through a shared
 * state of single-value slots under one mutex. The checker posts a submission and a token, and
 * collect takes both and returns the answer. Later, attempt (refused) or done (accepted) puts a
 * verdict in results, which wakes the checker. authManager keeps the last session and uses isEqual
 * to decide whether a new prompt is a retry of it.
 */
#include "localkx/sshclient/auth_manager.h"

#include <exception>
#include <thread>

#include "base/mutex.h"
#include "lib/log/logger.h"
#include "localkx/sshclient/debug.h"
#include "sshutils/errors.h"
#include "utils/utils.h"

namespace kx::localkx::sshclient {

const Error ErrAuthMethodFailed = Error::Sentinel("Authentication method failed");

// The error's text and the payload's M are the same string.
Error NewCallbackException(std::string m) { return Error(m).WithPayload(CallbackException{m}); }

struct authDecorator::state {
  // A child of the session's context. cancel ends it, which wakes every wait that registered Wake.
  Context ctx;
  CancelFunc cancel;
  Mutex mu;
  CondVar cv;
  std::optional<bool> token KX_GUARDED_BY(mu);                           // the attempt token slot
  bool tokenClosed KX_GUARDED_BY(mu) = false;                            // the prompt task has ended
  std::optional<result> results KX_GUARDED_BY(mu);                       // verdict slot
  std::optional<std::vector<std::string>> submission KX_GUARDED_BY(mu);  // answer slot
  bool clientErrSet KX_GUARDED_BY(mu) = false;                           // callbackClientError slot
  std::optional<Error> clientErr KX_GUARDED_BY(mu);
  bool waitErrSet KX_GUARDED_BY(mu) = false;                             // callbackWaitError slot
  std::optional<Error> waitErr KX_GUARDED_BY(mu);
  // While it lives, the end of ctx wakes the waiters. Made for each wait and
  // dropped before the lock is taken, as the callback takes it too.
  DoneRegistration Wake() {
    return ctx.OnDone([this] {
      MutexLock l(mu);
      cv.SignalAll();
    });
  }

  // The checker, on the prompt task.
  Result<bool> check(std::vector<std::string> sub) {
    // Claims the token slot once it is free, then posts the answers once the submission slot is
    // empty and wakes collect. It then blocks until a verdict arrives or the context ends. A
    // verdict with err returns that error; otherwise it returns ok, which is false after attempt
    // and true after done. If the context ends first, the prompter gets ErrAuthMethodFailed.
    DoneRegistration reg = Wake();
    MutexLock l(mu);
    cv.Wait(mu, [&] {
      mu.AssertHeld();
      return !token.has_value();
    });
    // Marks an attempt in flight; collect consumes it and pairs it with the submission.
    token = true;
    cv.Wait(mu, [&] {
      mu.AssertHeld();
      return !submission.has_value();
    });
    submission = std::move(sub);
    cv.SignalAll();
    cv.Wait(mu, [&] {
      mu.AssertHeld();
      return results.has_value() || ctx.Done();
    });
    if (results) {
      result r = std::move(*results);
      // Emptying the verdict slot and signalling leaves room for the next attempt's verdict.
      results.reset();
      cv.SignalAll();
      if (r.err) return *r.err;
      return r.ok;
    }
    return ErrAuthMethodFailed;
  }

  // Runs once when the prompt task ends, with its error if any. It closes the token slot so
  // collect stops waiting for a token, and publishes the error to both collect and wait.
  void finish(std::optional<Error> err) {
    {
      MutexLock l(mu);
      tokenClosed = true;
      waitErrSet = clientErrSet = true;
      waitErr = clientErr = err;
      cv.SignalAll();
    }
    // Cancel runs after the lock is released because the Wake callbacks it fires take mu
    // themselves.
    if (err) cancel();
  }
};

// A child context of ctx, so cancelling one session never cancels the caller's context.
authDecorator::authDecorator(const Context& ctx, std::string u, std::string t)
    : user(std::move(u)), target(std::move(t)), st_(std::make_shared<state>()) {
  auto [c, cancel] = WithCancel(ctx);
  st_->ctx = c;
  st_->cancel = cancel;
}

authDecorator::~authDecorator() {
  // A prompter still waiting for a verdict gets ErrAuthMethodFailed and
  // returns; the task is joined so it never outlives the client.
  if (st_->cancel) st_->cancel();
  if (task_.joinable()) task_.join();
}

// Waits for a submission or the end of the context. With a submission, it takes it and then waits
// for either the token or the task's end. A token turns the submission into a response. If the
// task ended instead, its error wins; without an error, the submission is still returned. Without
// a submission, it waits the same way and returns an empty response or the task's error.
Result<response> authDecorator::collect() {
  state& s = *st_;
  // Registered before the lock is taken, since the callback locks mu.
  DoneRegistration reg = s.Wake();
  MutexLock l(s.mu);
  s.cv.Wait(s.mu, [&] {
    s.mu.AssertHeld();
    return s.submission.has_value() || s.ctx.Done();
  });
  if (s.submission) {
    std::vector<std::string> sub = std::move(*s.submission);
    s.submission.reset();
    s.cv.SignalAll();
    s.cv.Wait(s.mu, [&] {
      s.mu.AssertHeld();
      return s.token.has_value() || s.tokenClosed;
    });
    if (s.token) {
      s.token.reset();
      s.cv.SignalAll();
      return fromSubmission(std::move(sub));
    }
    if (s.clientErr) return *s.clientErr;
    return fromSubmission(std::move(sub));
  }
  s.cv.Wait(s.mu, [&] {
    s.mu.AssertHeld();
    return s.token.has_value() || s.tokenClosed;
  });
  if (s.token) {
    s.token.reset();
    s.cv.SignalAll();
    return response{};
  }
  if (s.clientErr) return *s.clientErr;
  return response{};
}

Result<response> authDecorator::init() {
  {
    // Opens a fresh token slot for the new prompt task.
    MutexLock l(st_->mu);
    st_->token.reset();
    st_->tokenClosed = false;
  }
  std::shared_ptr<state> st = st_;
  std::function<Result<void>()> run = makeJob(st);
  // The task turns every kind of exception into an error, so nothing escapes the thread and finish
  // always runs.
  task_ = std::thread([st, run] {
    std::optional<Error> err;
    try {
      auto r = run();
      if (!r) err = r.error();
    } catch (const Error& e) {
      err = e;
    } catch (const std::exception& e) {
      err = NewCallbackException(e.what());
    } catch (const std::string& s) {
      err = NewCallbackException(s);
    } catch (const char* s) {
      // A null C string becomes an empty message.
      err = NewCallbackException(s ? s : "");
    } catch (...) {
      err = NewCallbackException("Unknown exception in callback");
    }
    st->finish(err);
  });
  return collect();
}

// The previous answer was refused. A leftover token is cleared unless the task has already ended.
// A false verdict then lets the checker return false so the prompter asks again, and collect waits
// for that next answer.
Result<response> authDecorator::attempt() {
  {
    MutexLock l(st_->mu);
    if (!st_->tokenClosed) st_->token.reset();
    st_->results = result{std::nullopt, false};
    st_->cv.SignalAll();
  }
  return collect();
}

// Posts an accepted verdict and returns without waiting for the prompt task to end.
void authDecorator::done() {
  MutexLock l(st_->mu);
  st_->results = result{std::nullopt, true};
  st_->cv.SignalAll();
}

// Blocks until finish has run, then returns the task's error, if any.
Result<void> authDecorator::wait() {
  MutexLock l(st_->mu);
  st_->cv.Wait(st_->mu, [&] {
    st_->mu.AssertHeld();
    return st_->waitErrSet;
  });
  if (st_->waitErr) return *st_->waitErr;
  return Ok();
}

std::function<Result<void>()> PasswordAuth::makeJob(std::shared_ptr<state> st) {
  // Captures copies of the callback, target and user plus the shared state, so the job never
  // touches the session object. The single secret travels as a one-element vector.
  return [cb = userCallback, target = target, user = user, st]() -> Result<void> {
    return cb(target, user, [st](const std::string& secret) { return st->check({secret}); });
  };
}

std::function<Result<void>()> KeyboardInteractiveAuth::makeJob(std::shared_ptr<state> st) {
  return [cb = userCallback, target = target, user = user, qs = questions, st]() -> Result<void> {
    return cb(target, user, qs, [st](const std::vector<std::string>& answers) { return st->check(answers); });
  };
}

bool PasswordAuth::isEqual(const authDecorator& other) const {
  // Any two password sessions count as equal, so a second password request is taken as a refusal
  // of the previous secret.
  return dynamic_cast<const PasswordAuth*>(&other) != nullptr;
}

response PasswordAuth::fromSubmission(std::vector<std::string> sub) const {
  response r;
  // An empty submission gives an empty secret.
  if (!sub.empty()) r.secret = std::move(sub[0]);
  return r;
}

KeyboardInteractiveAuth::KeyboardInteractiveAuth(const Context& ctx, sshutils::KBInteractiveCallbackFunc cb,
                                                 std::string user, std::string target, std::string instr,
                                                 const std::vector<std::string>& qs, const std::vector<bool>& echos)
    : authDecorator(ctx, std::move(user), std::move(target)), instruction(std::move(instr)), userCallback(std::move(cb)) {
  // Echo flags pair with questions by index; a question without a flag does not echo.
  for (size_t i = 0; i < qs.size(); ++i) questions.push_back({qs[i], i < echos.size() && echos[i]});
}

bool KeyboardInteractiveAuth::isEqual(const authDecorator& other) const {
  auto* o = dynamic_cast<const KeyboardInteractiveAuth*>(&other);
  // Equal only for the same user, instruction and prompt texts in order. Echo flags and target are
  // not compared.
  if (!o || o->user != user || o->instruction != instruction || o->questions.size() != questions.size()) return false;
  for (size_t i = 0; i < questions.size(); ++i) {
    if (o->questions[i].Prompt != questions[i].Prompt) return false;
  }
  return true;
}

response KeyboardInteractiveAuth::fromSubmission(std::vector<std::string> sub) const {
  response r;
  r.answers = std::move(sub);
  return r;
}

authManager::~authManager() = default;

// When d matches the last session, the old session's prompter is told its answer was refused and
// asked again, and d is dropped. Otherwise the previous session, if any, is told its answer was
// accepted, and d starts its own prompt task.
Result<response> authManager::TryAuthMethod(std::shared_ptr<authDecorator> d) {
  Result<response> r = [&]() -> Result<response> {
    if (lastAuth && lastAuth->isEqual(*d)) return lastAuth->attempt();
    if (lastAuth) lastAuth->done();
    lastAuth = d;
    return d->init();
  }();
  if (!r) dbg().Debugf("error: {}\n", r.error().Message());
  return r;
}

void authManager::done() {
  if (lastAuth) lastAuth->done();
}

std::function<Result<std::string>()> authManager::PasswordHandler(const Context& ctx,
                                                                  sshutils::PasswordCallbackFunc cb,
                                                                  std::string user, std::string target) {
  // Each call builds a new session; TryAuthMethod decides whether it replaces the last one or is a
  // retry of it.
  return [this, ctx, cb = std::move(cb), user = std::move(user), target = std::move(target)]() -> Result<std::string> {
    auto session = std::make_shared<PasswordAuth>(ctx, cb, user, target);
    log::Debug("Attempting password auth");
    auto r = TryAuthMethod(session);
    if (!r) {
      dbg().Debugf("error: {}\n", r.error().Message());
      return r.error();
    }
    return r->secret;
  };
}

ssh::KeyboardInteractiveFunc authManager::KeyboardInteractiveHandler(const Context& ctx,
                                                                     sshutils::KBInteractiveCallbackFunc cb,
                                                                     std::string target) {
  // The server-sent name becomes the session's user, and the questions are split into parallel
  // text and echo lists.
  return [this, ctx, cb = std::move(cb), target = std::move(target)](
             const std::string& name, const std::string& instruction,
             const std::vector<ssh::Question>& qs) -> Result<std::vector<std::string>> {
    log::Debug("Attempting keyboard-interactive auth");
    std::vector<std::string> texts;
    std::vector<bool> echos;
    for (const auto& q : qs) {
      texts.push_back(q.prompt);
      echos.push_back(q.echo);
    }
    auto session = std::make_shared<KeyboardInteractiveAuth>(ctx, cb, name, target, instruction, texts, echos);
    auto r = TryAuthMethod(session);
    if (!r) {
      dbg().Debugf("error: {}\n", r.error().Message());
      return r.error();
    }
    return r->answers;
  };
}

}  // namespace kx::localkx::sshclient
