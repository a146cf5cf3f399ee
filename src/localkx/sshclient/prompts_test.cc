// The authentication manager and the console entry, driven without a server:
// handler calls play the SSH library's part, scripted prompters the user's.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "base/text.h"
#include "localkx/sshclient/auth_manager.h"
#include "localkx/sshclient/console.h"
#include "sshutils/errors.h"

namespace kx::localkx::sshclient {
namespace {

using sshutils::Question;

// Answers from a list; records what each prompter saw and what the checker said.
// Prompt tasks may outlive a test's scope (a prompter told nothing waits
// for the connection's end), so they hold the script by shared pointer.
struct Script : std::enable_shared_from_this<Script> {
  // Guards `answers` and `verdicts`. Prompt tasks run on threads other than the test's, and the
  // test reads `verdicts` while they run.
  std::mutex mu;
  std::deque<std::string> answers;
  std::vector<std::string> verdicts;  // "ok", "refused" or the error
  // Counts how many times a prompter callback was entered. Tests compare it with 1 or 2 to tell
  // whether the manager reused one prompter across server requests or started a fresh one.
  std::atomic<int> started{0};

  // The prompter takes the next scripted answer under the lock and hands it to the checker with
  // the lock released, since the checker may wait for the server's next move. It records "ok",
  // "refused" or the error message, and loops until it is accepted or fails. Running out of
  // answers ends it with ErrNoMorePrompts.
  sshutils::PasswordCallbackFunc Password() {
    return [self = shared_from_this()](const std::string&, const std::string&,
                                      sshutils::PasswordCheckerFunc chk) -> Result<void> {
      Script& s = *self;
      ++s.started;
      for (;;) {
        std::string a;
        {
          std::lock_guard l(s.mu);
          if (s.answers.empty()) return sshutils::ErrNoMorePrompts;
          a = s.answers.front();
          s.answers.pop_front();
        }
        // The lock is not held here, so Verdicts() and other prompters can proceed while this
        // checker waits for its verdict.
        auto r = chk(a);
        std::lock_guard l(s.mu);
        if (!r) {
          s.verdicts.push_back(r.error().Message());
          return r.error();
        }
        s.verdicts.push_back(*r ? "ok" : "refused");
        if (*r) return Ok();
      }
    };
  }
  // Works like Password(), but each round takes one scripted answer per question. A checker error
  // is returned without being recorded as a verdict.
  sshutils::KBInteractiveCallbackFunc KB() {
    return [self = shared_from_this()](const std::string&, const std::string&, const std::vector<Question>& qs,
                                      sshutils::KBInteractiveCheckerFunc chk) -> Result<void> {
      Script& s = *self;
      ++s.started;
      for (;;) {
        std::vector<std::string> as;
        {
          std::lock_guard l(s.mu);
          for (size_t i = 0; i < qs.size(); ++i) {
            // Returning here drops any answers already popped for this round.
            if (s.answers.empty()) return sshutils::ErrNoMorePrompts;
            as.push_back(s.answers.front());
            s.answers.pop_front();
          }
        }
        auto r = chk(as);
        std::lock_guard l(s.mu);
        if (!r) return r.error();
        s.verdicts.push_back(*r ? "ok" : "refused");
        if (*r) return Ok();
      }
    };
  }
  // Returns a copy taken under the lock, so callers can compare it while prompter threads keep
  // appending.
  std::vector<std::string> Verdicts() {
    std::lock_guard l(mu);
    return verdicts;
  }
};

// Polls every 5 ms, at most 4000 times (about 20 s), until at least `n` verdicts exist. On timeout
// it returns quietly, and the caller's EXPECT reports what is missing.
void WaitVerdicts(Script& s, size_t n) {
  for (int i = 0; i < 4000 && s.Verdicts().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The first handler call yields "wrong". A second call for the same password exchange means the
// server refused it, so the same prompter's checker reports "refused" and it loops to "right".
// done() settles the last answer as "ok", and started == 1 shows no second prompter was made.
TEST(AuthManager, RefusedPasswordIsAskedAgainInTheSamePrompter) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.answers = {"wrong", "right"};
  authManager m;
  auto h = m.PasswordHandler(Context::Background(), s.Password(), "alice", "host");
  auto first = h();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "wrong");
  // The second h() call is what turns the pending "wrong" into "refused", before "right" is handed
  // out.
  auto second = h();  // the server asked again
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "right");
  m.done();
  WaitVerdicts(s, 2);
  EXPECT_EQ(s.Verdicts(), (std::vector<std::string>{"refused", "ok"}));
  EXPECT_EQ(s.started.load(), 1);
}

// The second call asks a different question, so the manager treats it as a new exchange rather
// than a retry. The first round becomes "ok", and a second prompter is started for "Code: ",
// giving started == 2.
TEST(AuthManager, TwoRoundKeyboardInteractiveStartsASecondPrompter) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.answers = {"pw", "123456"};
  authManager m;
  auto h = m.KeyboardInteractiveHandler(Context::Background(), s.KB(), "host");
  auto a = h("", "", {{"Password: ", false}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::vector<std::string>{"pw"});
  auto b = h("", "", {{"Code: ", true}});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::vector<std::string>{"123456"});
  m.done();
  WaitVerdicts(s, 2);
  EXPECT_EQ(s.Verdicts(), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(s.started.load(), 2);
}

// Keyboard-interactive auths compare by instruction and prompt texts but ignore the echo flags.
// Password auths compare equal even for different users, and a password auth never equals a
// keyboard-interactive one.
TEST(AuthManager, Equality) {
  Context c = Context::Background();
  KeyboardInteractiveAuth a(c, nullptr, "n", "t", "i", {"Q1", "Q2"}, {true, false});
  KeyboardInteractiveAuth sameDifferentEcho(c, nullptr, "n", "t", "i", {"Q1", "Q2"}, {false, true});
  KeyboardInteractiveAuth otherPrompt(c, nullptr, "n", "t", "i", {"Q1", "Q3"}, {true, false});
  KeyboardInteractiveAuth otherInstruction(c, nullptr, "n", "t", "j", {"Q1", "Q2"}, {true, false});
  PasswordAuth p1(c, nullptr, "alice", "t"), p2(c, nullptr, "bob", "t");
  // Same texts with swapped echo flags still count as the same exchange.
  EXPECT_TRUE(a.isEqual(sameDifferentEcho));
  EXPECT_FALSE(a.isEqual(otherPrompt));
  EXPECT_FALSE(a.isEqual(otherInstruction));
  EXPECT_TRUE(p1.isEqual(p2));
  EXPECT_FALSE(p1.isEqual(a));
}

// A password request arriving while a keyboard-interactive round is pending settles that round as
// accepted. Only one verdict is expected because the password round is still open when the test
// checks.
TEST(AuthManager, PasswordAfterKeyboardInteractiveEndsItAsAccepted) {
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.answers = {"a", "b"};
  authManager m;
  auto kb = m.KeyboardInteractiveHandler(Context::Background(), s.KB(), "host");
  auto pw = m.PasswordHandler(Context::Background(), s.Password(), "u", "host");
  ASSERT_TRUE(kb("", "", {{"Q", false}}));
  ASSERT_TRUE(pw());
  WaitVerdicts(s, 1);
  EXPECT_EQ(s.Verdicts(), std::vector<std::string>{"ok"});
}

// Each case's callback fails at once without calling the checker. Error values pass through with
// their identity kept (Is(sentinel)), std::exception gives its what() text, a thrown string is
// wrapped in a CallbackException, and any other thrown type gives a fixed message.
TEST(AuthManager, CallbackErrorsAndExceptionsReachTheHandler) {
  struct Case {
    const char* name;
    std::function<Result<void>()> body;
    std::string want;
  };
  Error sentinel = Error::Sentinel("my failure");
  std::vector<Case> cases = {
      {"error", [] { return Result<void>(sshutils::ErrNoMorePrompts); }, "Maximum number of password prompts exceeded"},
      {"std exception", []() -> Result<void> { throw std::runtime_error("boom"); }, "boom"},
      {"text", []() -> Result<void> { throw std::string("plain text"); }, "plain text"},
      {"error value", [sentinel]() -> Result<void> { throw sentinel; }, "my failure"},
      {"other", []() -> Result<void> { throw 42; }, "Unknown exception in callback"},
  };
  // A fresh manager per case keeps one case's pending prompter out of the next.
  for (const auto& c : cases) {
    authManager m;
    auto h = m.PasswordHandler(
        Context::Background(),
        [body = c.body](const std::string&, const std::string&, sshutils::PasswordCheckerFunc) { return body(); }, "u",
        "t");
    auto r = h();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // Case has no flags for these extra checks, so they are keyed on the case name.
    if (std::string(c.name) == "error value") {
      EXPECT_TRUE(r.error().Is(sentinel));
    }
    if (std::string(c.name) == "text") {
      EXPECT_NE(r.error().As<CallbackException>(), nullptr);
    }
  }
}

// Cancelling the connection's context while the checker waits makes it fail with "Authentication
// method failed", which the prompter records. WaitVerdicts runs inside the manager's scope, so the
// verdict comes from the cancel and not from the manager's destruction.
TEST(AuthManager, CancelledConnectionFailsAWaitingChecker) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sp = std::make_shared<Script>();
  Script& s = *sp;
  s.answers = {"x"};
  {
    authManager m;
    auto h = m.PasswordHandler(ctx, s.Password(), "u", "t");
    ASSERT_TRUE(h());
    cancel();  // the handshake failed; nothing tells the prompter
    WaitVerdicts(s, 1);
  }
  EXPECT_EQ(s.Verdicts(), std::vector<std::string>{"Authentication method failed"});
}

// A console that replays typed lines and records what was shown.
class fakeConsole final : public consoleInteraction {
 public:
  // Typed lines are replayed in order. Once they run out, every read returns Error("EOF").
  explicit fakeConsole(std::vector<std::string> lines, bool interactive = true)
      : lines_(lines.begin(), lines.end()), interactive_(interactive) {}
  bool IsInteractive() override { return interactive_; }
  Result<std::string> ReadEcho() override { return next(); }
  Result<std::string> ReadNoEcho() override { return next(); }
  void Warn(const std::string& t) override { shown += t; }
  // Trims spaces and lowercases before comparing, so " YES " counts as "yes". Anything else is
  // shown back quoted with a request for yes or no and read again. For example, "y" then "no"
  // produces one warning and returns false. EOF propagates as an error.
  Result<bool> YesNo() override {
    for (;;) {
      KX_ASSIGN_OR_RETURN(std::string l, next());
      std::string a = l;
      a.erase(0, a.find_first_not_of(' '));
      a.erase(a.find_last_not_of(' ') + 1);
      for (char& c : a) c = static_cast<char>(std::tolower(c));
      if (a == "yes") return true;
      if (a == "no") return false;
      Warn("(" + Quote(l) + ") Please type 'yes' or 'no': ");
    }
  }
  // Everything passed to Warn accumulates here, and tests compare it whole.
  std::string shown;

 private:
  Result<std::string> next() {
    if (lines_.empty()) return Error("EOF");
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }
  std::deque<std::string> lines_;
  bool interactive_;
};

// The checker refuses "bad", so the entry asks again and reads "good". Each attempt shows "u@h's
// password: " followed by a newline, hence the doubled text and two checker calls.
TEST(ConsoleEntry, PasswordWrongThenRight) {
  auto con = std::make_shared<fakeConsole>(std::vector<std::string>{"bad", "good"});
  ConsoleAuthenticationEntry e(con);
  int calls = 0;
  auto r = e.PasswordCallback("h", "u", [&](const std::string& s) -> Result<bool> {
    ++calls;
    return s == "good";
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(con->shown, "u@h's password: \nu@h's password: \n");
}

// Each round reads one line per question in order. The checker accepts only on its second call, so
// four lines are consumed as {"a","b"} and {"c","d"}. Each question text is shown with a trailing
// space, and each round ends with a newline.
TEST(ConsoleEntry, KeyboardInteractiveEchoAndRetry) {
  auto con = std::make_shared<fakeConsole>(std::vector<std::string>{"a", "b", "c", "d"});
  ConsoleAuthenticationEntry e(con);
  std::vector<std::vector<std::string>> seen;
  auto r = e.KBInteractiveCallback("h", "u", {{"One:", true}, {"Two:", false}},
                                   [&](const std::vector<std::string>& a) -> Result<bool> {
                                     seen.push_back(a);
                                     return seen.size() == 2;
                                   });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(con->shown, "One: Two: \nOne: Two: \n");
}

// A non-interactive console gets no prompt at all. The entry fails with ErrNoMorePrompts, and the
// empty line list is never read.
TEST(ConsoleEntry, NotInteractiveRefuses) {
  auto con = std::make_shared<fakeConsole>(std::vector<std::string>{}, false);
  ConsoleAuthenticationEntry e(con);
  auto p = e.PasswordCallback("h", "u", [](const std::string&) -> Result<bool> { return true; });
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(sshutils::ErrNoMorePrompts));
}

// For each status, the table gives the typed lines, whether a known-hosts entry matches the name
// or the IP, the expected decision and the text shown.
TEST(ConsoleEntry, HostKeyDecisions) {
  using namespace sshutils;
  // The last two arguments are the known-hosts file and line, which appear as "/kh:3" and "/kh:7"
  // in the offending-key lines.
  KnownHost host("", {"h"}, {}, "", "/kh", 3);
  KnownHost addr("", {"1.2.3.4"}, {}, "", "/kh", 7);
  const std::string frame = "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n";
  const std::string changed = frame + "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n" + frame +
                              "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
                              "Someone could be eavesdropping on you right now (person-in-the-middle attack)!\n"
                              "It is also possible that a host key has just been changed.\n"
                              "The fingerprint for the ssh-ed25519 key sent by the remote host is\nSHA256:x.\n";
  struct Case {
    int status;
    std::vector<std::string> typed;
    bool host, ip;
    bool accept;
    std::string shown;  // prefix, or exact when `exact`
    bool exact;
  };
  // A changed key is refused with a warning naming its known line, and an IP-only addition is
  // accepted with a notice. A new host asks yes or no; DNS-spoofed and revoked keys are refused;
  // an unknown status (42) is refused silently; a known key is accepted silently.
  std::vector<Case> cases = {
      {HOSTKEY_INCORRECT, {}, true, false, false, changed + "Offending ssh-ed25519 key in /kh:3\n", true},
      {HOSTKEY_VALID_ADD_IP, {}, false, false, true,
       "Warning: Permanently added the ssh-ed25519 host key for IP address '1.2.3.4:22' to the list of known hosts.\n",
       true},
      {HOSTKEY_NEW, {" YES "}, false, false, true,
       "The authenticity of host h cannot be be established.\nssh-ed25519 key fingerprint is SHA256:x.\nAdd to "
       "known_hosts?: ",
       true},
      {HOSTKEY_NEW, {"y", "no"}, false, false, false,
       "The authenticity of host h cannot be be established.\nssh-ed25519 key fingerprint is SHA256:x.\nAdd to "
       "known_hosts?: (\"y\") Please type 'yes' or 'no': ",
       true},
      {HOSTKEY_DNSSPOOFED_UNKNOWN, {}, true, false, false, "", false},
      {HOSTKEY_REVOKED, {}, false, true, false, "", false},
      {42, {}, true, true, false, "", true},
      {HOSTKEY_KNOWN, {}, false, false, true, "", true},
  };
  for (const auto& c : cases) {
    auto con = std::make_shared<fakeConsole>(c.typed);
    ConsoleAuthenticationEntry e(con);
    auto r = e.AllowAddHostkeyCallback("h", "1.2.3.4:22", "SHA256:x", "ssh-ed25519",
                                       static_cast<HostkeyPromptStatus>(c.status),
                                       c.host ? std::optional<KnownHost>(host) : std::nullopt,
                                       c.ip ? std::optional<KnownHost>(addr) : std::nullopt);
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(*r, c.accept) << c.status;
    if (c.exact) {
      EXPECT_EQ(con->shown, c.shown) << c.status;
    }
    // These two statuses show longer text that is not pinned whole, so only its distinctive
    // fragments are checked.
    if (c.status == HOSTKEY_DNSSPOOFED_UNKNOWN) {
      EXPECT_NE(con->shown.find("is unknown. This could either mean that"), std::string::npos);
      EXPECT_NE(con->shown.find(changed + "Offending ssh-ed25519 key in /kh:3\n"), std::string::npos);
    }
    if (c.status == HOSTKEY_REVOKED) {
      EXPECT_NE(con->shown.find("is marked as revoked."), std::string::npos);
      EXPECT_NE(con->shown.find("Offending ssh-ed25519 key for IP in /kh:7\n"), std::string::npos);
    }
  }
  // Without a console the question is logged and refused.
  ConsoleAuthenticationEntry quiet(std::make_shared<LoggingConsoleInteraction>());
  auto r = quiet.AllowAddHostkeyCallback("h", "a", "f", "t", HOSTKEY_NEW, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sshutils::ErrNoMorePrompts));
}

}  // namespace
}  // namespace kx::localkx::sshclient
