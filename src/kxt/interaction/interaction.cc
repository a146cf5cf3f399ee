/*
 * Implements the console behind the Activities interface and the process-wide User through which
 * callers reach it. Every prompt except WarningWithoutPrompt takes a console-wide lock, opens the
 * terminal and runs its question on a task in prompts_. That task puts the result into an Answer
 * queue, closes the queue, drops the terminal and frees the lock, while the caller waits on the
 * Answer. The select helpers turn a closed queue or an error carried in the result into an Error,
 * and can add a 90-second limit.
 */
#include "kxt/interaction/interaction.h"

#include <mutex>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/threads.h"
#include "client/lmx/access.h"
#include "lib/columns/columns.h"
#include "lib/log/logger.h"

namespace kx::kxt::interaction {

// Returned by selectMethod when the answer queue closes without a value.
const Error ErrChannelClosed = Error::Sentinel("could not interact with user - channel closed");
const Error ErrUserCancelled = Error::Sentinel("action cancelled by user");

Error ErrInvalidUsernameChoice(const std::string& choice) {
  return Error(fmt::format("invalid username choice: {}", Quote(choice)));
}

Error ErrNoUserAccessMethod(const std::string& server) {
  return Error(fmt::format("you have no assigned access methods to {}", Quote(server)));
}

Error ErrInvalidUserAccessMethodChoice(const std::string& choice) {
  // Carries the trimmed input as a payload next to the message, which itself ends in a newline.
  return Error(fmt::format("invalid access method choice: {}\n", Quote(choice)))
      .WithPayload(InvalidUserAccessMethodChoice{choice});
}

namespace {

// Strips ASCII whitespace from both ends; an empty or all-blank string gives "". For example, "
// 3\n" becomes "3".
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f"), e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A decimal integer, nothing else.
std::optional<long long> Decimal(const std::string& s) {
  // The 18-character cap, sign included, keeps every accepted value below the long long limit, so
  // stoll cannot overflow. A lone sign or any non-digit is refused: "+" and "12a" give none, while
  // "-0" gives 0.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

// What the access-method menu shows of a method, from either record kind.
struct MethodView {
  // One row of the conditions table: Mark turns type and met into the Met? column.
  struct Condition {
    std::string type;
    bool met = false;
    std::string description;
  };
  std::string short_text;
  std::vector<Condition> conditions;
};

MethodView View(const client::sdk::UserAccessMethod& m) {
  MethodView v{m.ShortText, {}};
  for (const auto& c : m.Conditionals) v.conditions.push_back({c.Type.value, c.ConditionIsMet, c.Description});
  return v;
}

// Absent fields print as empty and count as not met.
MethodView View(const client::lmx::UserAccessMethod& m) {
  MethodView v{m.ShortText.value_or(""), {}};
  for (const auto& c : m.Conditionals.value_or(std::vector<client::lmx::UserAccessConditional>{})) {
    v.conditions.push_back({c.Type ? c.Type->str() : "", c.ConditionIsMet.value_or(false), c.Description.value_or("")});
  }
  return v;
}

// Held by one prompt at a time, possibly released on another thread than the
// one that took it, hence not a std::mutex.
class ConsoleLock {
 public:
  // Waits until no other prompt holds the console, then marks it taken; Unlock may come from a
  // prompts_ task.
  void Lock() {
    MutexLock l(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return !busy_;
    });
    busy_ = true;
  }
  // Wakes one waiter, since only one can take the console next.
  void Unlock() {
    MutexLock l(mu_);
    busy_ = false;
    cv_.Signal();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool busy_ KX_GUARDED_BY(mu_) = false;
};

// Prompt methods ignore their context and return an Answer at once. The question runs later on
// prompts_, so a caller that stops waiting leaves the prompt open on the console.
class console final : public Activities, public std::enable_shared_from_this<console> {
 public:
  explicit console(ConsoleOpener opener) : opener_(std::move(opener)) {}

  Answer<ConfirmResult> ConfirmUnenrollFromTeam(const Context&, const std::string& description) override {
    return readAsync<ConfirmResult>(
        [description](terminal::ConsolePrompter& t) -> ConfirmResult {
          auto w = t.Console->Write(
              fmt::format("Are you sure you wish to unenroll from the following team:\n\n{}\n\n", description));
          // If the description cannot be written, no question is asked and the answer carries the
          // error and false.
          if (!w) return {w.error(), false};
          return {std::nullopt, promptForConfirmation(t, "Do you wish to unenroll from this team?")};
        },
        [](Error e) { return ConfirmResult{std::move(e), false}; });
  }

  Answer<ConfirmResult> ConfirmWithWarning(const Context&, const std::string& message) override {
    return readAsync<ConfirmResult>(
        [message](terminal::ConsolePrompter& t) -> ConfirmResult {
          return {std::nullopt, promptForConfirmation(t, message)};
        },
        [](Error e) { return ConfirmResult{std::move(e), false}; });
  }

  Answer<ADCredentials> RequestActiveDirectoryCredentials(const Context&,
                                                          const std::vector<std::string>& identities) override {
    return readAsync<ADCredentials>(
        [identities](terminal::ConsolePrompter& t) -> ADCredentials {
          auto fail = [](Error e) { return ADCredentials{std::move(e), "", ""}; };
          std::string chosen;
          // A single identity skips the menu and goes straight to the password. With no identities
          // the menu is empty and every input is refused, because no index is below zero.
          if (identities.size() == 1) {
            chosen = identities[0];
          } else {
            std::string menu = "The following usernames are available to access this server:\n";
            for (size_t i = 0; i < identities.size(); ++i) menu += fmt::format("{}: {}\n", i, identities[i]);
            menu += "Enter a username from the above list: ";
            if (auto w = t.Console->Write(menu); !w) return fail(w.error());
            auto line = t.ReadEcho();
            if (!line) return fail(line.error());
            std::string in = Trim(*line);
            bool found = false;
            // An exact name match wins over an index. If an identity is literally "1", typing "1"
            // picks that identity, not the one at index 1.
            for (const std::string& id : identities) {
              if (id == in) {
                chosen = id;
                found = true;
                break;
              }
            }
            if (!found) {
              auto n = Decimal(in);
              // The menu is numbered from 0. With identities ["x","y"], input "1" picks "y", and
              // "2" or "-1" gives ErrInvalidUsernameChoice.
              if (!n || *n < 0 || *n >= static_cast<long long>(identities.size())) {
                return fail(ErrInvalidUsernameChoice(in));
              }
              chosen = identities[static_cast<size_t>(*n)];
            }
          }
          auto w = t.Console->Write(fmt::format("Enter the password to RDP to this server as user {}: ", chosen));
          if (!w) return fail(w.error());
          // The password is read without echo and returned as typed, without trimming.
          auto pw = t.ReadNoEcho();
          if (!pw) return fail(pw.error());
          return {std::nullopt, chosen, *pw};
        },
        [](Error e) { return ADCredentials{std::move(e), "", ""}; });
  }

  Answer<UserAccessMethodResult> RequestUserAccessMethod(
      const Context&, const std::string& server_name,
      const std::vector<client::sdk::UserAccessMethod>& methods) override {
    return requestMethod<UserAccessMethodResult>(server_name, methods);
  }

  Answer<UserAccessMethodResultWithSDKModel> RequestUserAccessMethodWithSDKModel(
      const Context&, const std::string& server_name,
      const std::vector<client::lmx::UserAccessMethod>& methods) override {
    return requestMethod<UserAccessMethodResultWithSDKModel>(server_name, methods);
  }

  Answer<AccessRequestPendingResult> ShowAccessRequestPending(const Context&, const std::string& request_id,
                                                              const std::string&) override {
    return readAsync<AccessRequestPendingResult>(
        [request_id](terminal::ConsolePrompter& t) -> AccessRequestPendingResult {
          auto w = t.Console->Write(fmt::format(
              "Sent access request. Request ID: {}\nRetry after access request is approved\n", request_id));
          if (!w) return {w.error()};
          // Nothing is read from the user; the prompt only writes, yet it still holds the console
          // lock until the write ends.
          return {};
        },
        [](Error e) { return AccessRequestPendingResult{std::move(e)}; });
  }

  Result<void> WarningWithoutPrompt(const Context&, const std::string& message) override {
    // Runs on the caller's thread but takes the same console lock, so it never writes in the
    // middle of a pending prompt. Every return path unlocks, and the terminal is closed before
    // unlocking, as in readAsync.
    lock_.Lock();
    auto t = startConsole();
    if (!t) {
      lock_.Unlock();
      return t.error();
    }
    auto w = (*t)->Console->Write(message);
    t->reset();
    lock_.Unlock();
    if (!w) return w.error().Embed("error writing to console: " + w.error().Message());
    return Ok();
  }

 private:
  // Write errors are ignored and any read error counts as no. The reply is lowercased and trimmed,
  // so " YES\n" is accepted, while an empty reply means no.
  static bool promptForConfirmation(terminal::ConsolePrompter& t, const std::string& message) {
    (void)t.Console->Write(message + " [y/N]? ");
    auto line = t.ReadEcho();
    if (!line) {
      (void)t.Console->Write("Error reading response: " + line.error().Message() + "\n");
      return false;
    }
    std::string a = Trim(Lower(*line));
    return a == "y" || a == "yes";
  }

  static std::string Mark(const MethodView::Condition& c) {
    // Gateway condition types always show N/A whatever met holds; the others show a check mark or
    // a dash.
    if (c.type == "gateway" || c.type == "gateway_with_session_recording") return "N/A";
    return c.met ? "\u2713" : "-";
  }

  template <typename R, typename M>
  Answer<R> requestMethod(const std::string& server, const std::vector<M>& methods) {
    // Only a pointer to the caller's vector enters the task, and the result points into that same
    // vector, so the vector must outlive the prompt.
    const auto* list = &methods;
    return readAsync<R>(
        [server, list](terminal::ConsolePrompter& t) -> R {
          std::vector<MethodView> views;
          for (const M& m : *list) views.push_back(View(m));
          auto i = promptForUserAccessMethod(t, server, views);
          if (!i) return R{i.error(), nullptr};
          return R{std::nullopt, &(*list)[*i]};
        },
        [](Error e) { return R{std::move(e), nullptr}; });
  }

  // The index of the chosen method.
  static Result<size_t> promptForUserAccessMethod(terminal::ConsolePrompter& t, const std::string& server,
                                                  const std::vector<MethodView>& methods) {
    // An empty list fails before anything is printed. A single method whose conditions are all
    // met, or which has none, is chosen without showing a menu. A single method with an unmet
    // condition still shows the menu.
    if (methods.empty()) return ErrNoUserAccessMethod(server);
    if (methods.size() == 1) {
      bool all_met = true;
      for (const auto& c : methods[0].conditions) all_met = all_met && c.met;
      if (all_met) return size_t{0};
    }
    KX_TRY(t.Console->Write(fmt::format("The following access methods are available to access {}:\n", Quote(server))));
    for (size_t i = 0; i < methods.size(); ++i) {
      const MethodView& m = methods[i];
      // Numbered from 1, unlike the 0-based username menu. The header and item lines stop the
      // prompt on a write error, but the condition rows ignore them.
      KX_TRY(t.Console->Write(fmt::format("{}: {}\n", i + 1, m.short_text)));
      if (m.conditions.empty()) continue;
      (void)t.Console->Write("Conditions:\n");
      columns::Writer tw(4, 5, 3, ' ', 0);
      tw.Write("\tCondition\tMet?\n");
      for (const auto& c : m.conditions) tw.Write(fmt::format("\t{}\t{}\n", c.description, Mark(c)));
      (void)t.Console->Write(tw.Flush());
    }
    KX_TRY(t.Console->Write("Select an access method from the above list: "));
    KX_ASSIGN_OR_RETURN(std::string line, t.ReadEcho());
    std::string in = Trim(line);
    auto n = Decimal(in);
    // Maps the 1-based input back to an index. With three methods, "2" gives index 1, while "0" or
    // "4" gives the invalid-choice error.
    if (!n || *n < 1 || *n > static_cast<long long>(methods.size())) return ErrInvalidUserAccessMethodChoice(in);
    return static_cast<size_t>(*n - 1);
  }

  Result<std::unique_ptr<terminal::ConsolePrompter>> startConsole() {
    // Both branches overwrite this value. The opener's stream is wrapped with a null second
    // argument. Without an opener, NewConsolePrompter is used directly, and either failure is
    // reported as "error opening tty".
    Result<std::unique_ptr<terminal::ReadWriterWithFD>> rw = Error("no console");
    if (opener_) {
      rw = opener_();
    } else {
      auto p = terminal::NewConsolePrompter(nullptr);
      if (p) return std::make_unique<terminal::ConsolePrompter>(std::move(*p));
      rw = p.error();
    }
    if (!rw) return rw.error().Embed("error opening tty: " + rw.error().Message());
    return std::make_unique<terminal::ConsolePrompter>(std::move(*rw), nullptr);
  }

  // Takes the console, opens the terminal and runs `body` on a task of its
  // own, which answers, closes the queue, closes the terminal and frees the
  // console, in this order. A caller that stops waiting leaves it running
  // until the user answers; the console waits for it before it goes.
  template <typename T>
  Answer<T> readAsync(std::function<T(terminal::ConsolePrompter&)> body, std::function<T(Error)> on_error) {
    // The lock is taken before the terminal opens. On an open failure the error becomes the answer
    // through on_error, the queue is closed and the lock freed on this thread. The caller then
    // waits on an Answer that already holds a value.
    lock_.Lock();
    Answer<T> answer;
    auto t = startConsole();
    if (!t) {
      answer.Put(on_error(t.error()));
      answer.Close();
      lock_.Unlock();
      return answer;
    }
    // The task's copy of answer shares State with the one returned, so its Put reaches the caller.
    // The terminal is reset before Unlock, so the next prompt opens it only after this one has
    // closed it.
    prompts_.Go([this, answer, term = std::shared_ptr(std::move(*t)), body = std::move(body)](const Context&) mutable {
      T result = body(*term);
      answer.Put(std::move(result));
      answer.Close();
      term.reset();
      lock_.Unlock();
    });
    return answer;
  }

  ConsoleOpener opener_;
  ConsoleLock lock_;
  ThreadGroup prompts_;  // last: joined before the members its tasks use go
};

// Created on first use and never destroyed, so it stays valid through static teardown. user_mu
// serializes reading and replacing it.
Mutex user_mu;
std::shared_ptr<Activities>& user() {
  static auto* u = new std::shared_ptr<Activities>(NewConsole());
  return *u;
}

}  // namespace

std::shared_ptr<Activities> NewConsole(ConsoleOpener opener) { return std::make_shared<console>(std::move(opener)); }

Activities& User() {
  MutexLock l(user_mu);
  return *user();
}

void SetUser(std::shared_ptr<Activities> u) {
  MutexLock l(user_mu);
  user() = std::move(u);
}

namespace {

template <typename M, typename Ask>
Result<const M*> selectMethod(const Context& ctx, Ask ask) {
  // Wait yields the context's error if ctx ends first. A queue closed without a value becomes
  // ErrChannelClosed; otherwise the error carried in the result, or the chosen pointer, is
  // returned.
  auto a = ask();
  KX_ASSIGN_OR_RETURN(auto r, a.Wait(ctx));
  if (!r) return ErrChannelClosed;
  if (r->Err) return *r->Err;
  return r->Result;
}

template <typename M, typename Select>
Result<const M*> withTimeout(const Context& ctx, const std::string& resource_name, Clock& clock, Select select) {
  // The derived context ends after 90 seconds on clock, or earlier when ctx ends. cancel runs once
  // select returns.
  auto [tctx, cancel] = clock.WithTimeout(ctx, std::chrono::seconds(90));
  Result<const M*> r = select(tctx);
  cancel();
  if (r) return r;
  // Every failure is logged with the resource name. Only a deadline error is replaced with the
  // fixed timeout message; other errors are returned unchanged.
  log::WithFields({{"error", r.error()}, {"resource_name", resource_name}}).Error("Failed to select user access method");
  if (Is(r.error(), kErrDeadlineExceeded)) return Error("request for user access method timed out");
  return r.error();
}

}  // namespace

Result<const client::sdk::UserAccessMethod*> SelectUserAccessMethod(
    const Context& ctx, const std::vector<client::sdk::UserAccessMethod>& methods, const std::string& resource_name) {
  return selectMethod<client::sdk::UserAccessMethod>(
      ctx, [&] { return User().RequestUserAccessMethod(ctx, resource_name, methods); });
}

Result<const client::lmx::UserAccessMethod*> SelectUserAccessMethodWithSDKModel(
    const Context& ctx, const std::vector<client::lmx::UserAccessMethod>& methods, const std::string& resource_name) {
  return selectMethod<client::lmx::UserAccessMethod>(
      ctx, [&] { return User().RequestUserAccessMethodWithSDKModel(ctx, resource_name, methods); });
}

Result<const client::sdk::UserAccessMethod*> SelectUserAccessMethodWithTimeout(
    const Context& ctx, const std::vector<client::sdk::UserAccessMethod>& methods, const std::string& resource_name,
    Clock& clock) {
  return withTimeout<client::sdk::UserAccessMethod>(
      ctx, resource_name, clock, [&](const Context& c) { return SelectUserAccessMethod(c, methods, resource_name); });
}

Result<const client::lmx::UserAccessMethod*> SelectUserAccessMethodWithTimeoutWithSDKModel(
    const Context& ctx, const std::vector<client::lmx::UserAccessMethod>& methods, const std::string& resource_name,
    Clock& clock) {
  return withTimeout<client::lmx::UserAccessMethod>(ctx, resource_name, clock, [&](const Context& c) {
    return SelectUserAccessMethodWithSDKModel(c, methods, resource_name);
  });
}

// Classifies a method by its AccessCredential string alone; any other value is not SSH.
bool SSHUserAccessMethods(const client::sdk::UserAccessMethod& m) {
  const std::string& c = m.AccessCredential.value;
  return c == "ssh-certificate" || c == "ssh-certificate-admin" || c == "encrypted-ssh-password";
}

// The same test for RDP credentials; a value matching neither list fails both.
bool RDPUserAccessMethods(const client::sdk::UserAccessMethod& m) {
  const std::string& c = m.AccessCredential.value;
  return c == "managed" || c == "password" || c == "encrypted-rdp-password" || c == "rdp-broker-certificate" ||
         c == "rdp-broker-certificate-admin";
}

}  // namespace kx::kxt::interaction
