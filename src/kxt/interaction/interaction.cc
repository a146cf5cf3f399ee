#include "kxt/interaction/interaction.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "lib/columns/columns.h"
#include "lib/log/logger.h"

namespace kx::kxt::interaction {

const Error ErrChannelClosed = Error::Sentinel("could not interact with user - channel closed");
const Error ErrUserCancelled = Error::Sentinel("action cancelled by user");

Error ErrInvalidUsernameChoice(const std::string& choice) {
  return Error(fmt::format("invalid username choice: {}", Quote(choice)));
}

Error ErrNoUserAccessMethod(const std::string& server) {
  return Error(fmt::format("you have no assigned access methods to {}", Quote(server)));
}

Error ErrInvalidUserAccessMethodChoice(const std::string& choice) {
  return Error(fmt::format("invalid access method choice: {}\n", Quote(choice)))
      .WithPayload(InvalidUserAccessMethodChoice{choice});
}

namespace {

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
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

// Held by one prompt at a time, possibly released on another thread than the
// one that took it, hence not a std::mutex.
class ConsoleLock {
 public:
  void Lock() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !busy_; });
    busy_ = true;
  }
  void Unlock() {
    std::lock_guard<std::mutex> l(mu_);
    busy_ = false;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
};

class console final : public Activities, public std::enable_shared_from_this<console> {
 public:
  explicit console(ConsoleOpener opener) : opener_(std::move(opener)) {}

  Answer<ConfirmResult> ConfirmUnenrollFromTeam(const Context&, const std::string& description) override {
    return readAsync<ConfirmResult>(
        [description](terminal::ConsolePrompter& t) -> ConfirmResult {
          auto w = t.Console->Write(
              fmt::format("Are you sure you wish to unenroll from the following team:\n\n{}\n\n", description));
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
            for (const std::string& id : identities) {
              if (id == in) {
                chosen = id;
                found = true;
                break;
              }
            }
            if (!found) {
              auto n = Decimal(in);
              if (!n || *n < 0 || *n >= static_cast<long long>(identities.size())) {
                return fail(ErrInvalidUsernameChoice(in));
              }
              chosen = identities[static_cast<size_t>(*n)];
            }
          }
          auto w = t.Console->Write(fmt::format("Enter the password to RDP to this server as user {}: ", chosen));
          if (!w) return fail(w.error());
          auto pw = t.ReadNoEcho();
          if (!pw) return fail(pw.error());
          return {std::nullopt, chosen, *pw};
        },
        [](Error e) { return ADCredentials{std::move(e), "", ""}; });
  }

  Answer<UserAccessMethodResult> RequestUserAccessMethod(
      const Context&, const std::string& server_name,
      const std::vector<client::sdk::UserAccessMethod>& methods) override {
    const auto* list = &methods;
    return readAsync<UserAccessMethodResult>(
        [server_name, list](terminal::ConsolePrompter& t) { return promptForUserAccessMethod(t, server_name, *list); },
        [](Error e) { return UserAccessMethodResult{std::move(e), nullptr}; });
  }

  Answer<AccessRequestPendingResult> ShowAccessRequestPending(const Context&, const std::string& request_id,
                                                              const std::string&) override {
    return readAsync<AccessRequestPendingResult>(
        [request_id](terminal::ConsolePrompter& t) -> AccessRequestPendingResult {
          auto w = t.Console->Write(fmt::format(
              "Sent access request. Request ID: {}\nRetry after access request is approved\n", request_id));
          if (!w) return {w.error()};
          return {};
        },
        [](Error e) { return AccessRequestPendingResult{std::move(e)}; });
  }

  Result<void> WarningWithoutPrompt(const Context&, const std::string& message) override {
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

  static bool allConditionsMet(const client::sdk::UserAccessMethod& m) {
    for (const auto& c : m.Conditionals) {
      if (!c.ConditionIsMet) return false;
    }
    return true;
  }

  static std::string Mark(const client::sdk::UserAccessConditional& c) {
    if (c.Type.value == "gateway" || c.Type.value == "gateway_with_session_recording") return "N/A";
    return c.ConditionIsMet ? "\u2713" : "-";
  }

  static UserAccessMethodResult promptForUserAccessMethod(terminal::ConsolePrompter& t, const std::string& server,
                                                          const std::vector<client::sdk::UserAccessMethod>& methods) {
    auto fail = [](Error e) { return UserAccessMethodResult{std::move(e), nullptr}; };
    if (methods.empty()) return fail(ErrNoUserAccessMethod(server));
    if (methods.size() == 1 && allConditionsMet(methods[0])) return {std::nullopt, &methods[0]};
    if (auto w = t.Console->Write(fmt::format("The following access methods are available to access {}:\n", Quote(server)));
        !w) {
      return fail(w.error());
    }
    for (size_t i = 0; i < methods.size(); ++i) {
      const auto& m = methods[i];
      if (auto w = t.Console->Write(fmt::format("{}: {}\n", i + 1, m.ShortText)); !w) return fail(w.error());
      if (m.Conditionals.empty()) continue;
      (void)t.Console->Write("Conditions:\n");
      columns::Writer tw(4, 5, 3, ' ', 0);
      tw.Write("\tCondition\tMet?\n");
      for (const auto& c : m.Conditionals) tw.Write(fmt::format("\t{}\t{}\n", c.Description, Mark(c)));
      (void)t.Console->Write(tw.Flush());
    }
    if (auto w = t.Console->Write("Select an access method from the above list: "); !w) return fail(w.error());
    auto line = t.ReadEcho();
    if (!line) return fail(line.error());
    std::string in = Trim(*line);
    auto n = Decimal(in);
    if (!n || *n < 1 || *n > static_cast<long long>(methods.size())) return fail(ErrInvalidUserAccessMethodChoice(in));
    return {std::nullopt, &methods[static_cast<size_t>(*n - 1)]};
  }

  Result<std::unique_ptr<terminal::ConsolePrompter>> startConsole() {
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
  // console, in this order. The task owns what it uses, so a caller that
  // stops waiting leaves it safely running until the user answers.
  template <typename T>
  Answer<T> readAsync(std::function<T(terminal::ConsolePrompter&)> body, std::function<T(Error)> on_error) {
    lock_.Lock();
    Answer<T> answer;
    auto t = startConsole();
    if (!t) {
      answer.Put(on_error(t.error()));
      answer.Close();
      lock_.Unlock();
      return answer;
    }
    std::thread([self = shared_from_this(), answer, term = std::move(*t), body = std::move(body)]() mutable {
      T result = body(*term);
      answer.Put(std::move(result));
      answer.Close();
      term.reset();
      self->lock_.Unlock();
    }).detach();
    return answer;
  }

  ConsoleOpener opener_;
  ConsoleLock lock_;
};

std::mutex user_mu;
std::shared_ptr<Activities>& user() {
  static auto* u = new std::shared_ptr<Activities>(NewConsole());
  return *u;
}

}  // namespace

std::shared_ptr<Activities> NewConsole(ConsoleOpener opener) { return std::make_shared<console>(std::move(opener)); }

Activities& User() {
  std::lock_guard<std::mutex> l(user_mu);
  return *user();
}

void SetUser(std::shared_ptr<Activities> u) {
  std::lock_guard<std::mutex> l(user_mu);
  user() = std::move(u);
}

Result<const client::sdk::UserAccessMethod*> SelectUserAccessMethod(
    const Context& ctx, const std::vector<client::sdk::UserAccessMethod>& methods, const std::string& resource_name) {
  Answer<UserAccessMethodResult> a = User().RequestUserAccessMethod(ctx, resource_name, methods);
  KX_ASSIGN_OR_RETURN(std::optional<UserAccessMethodResult> r, a.Wait(ctx));
  if (!r) return ErrChannelClosed;
  if (r->Err) return *r->Err;
  return r->Result;
}

Result<const client::sdk::UserAccessMethod*> SelectUserAccessMethodWithTimeout(
    const Context& ctx, const std::vector<client::sdk::UserAccessMethod>& methods, const std::string& resource_name,
    Clock& clock) {
  auto [tctx, cancel] = clock.WithTimeout(ctx, std::chrono::seconds(90));
  auto r = SelectUserAccessMethod(tctx, methods, resource_name);
  cancel();
  if (r) return r;
  log::WithFields({{"error", r.error()}, {"resource_name", resource_name}}).Error("Failed to select user access method");
  if (Is(r.error(), kErrDeadlineExceeded)) return Error("request for user access method timed out");
  return r.error();
}

bool SSHUserAccessMethods(const client::sdk::UserAccessMethod& m) {
  const std::string& c = m.AccessCredential.value;
  return c == "ssh-certificate" || c == "ssh-certificate-admin" || c == "encrypted-ssh-password";
}

bool RDPUserAccessMethods(const client::sdk::UserAccessMethod& m) {
  const std::string& c = m.AccessCredential.value;
  return c == "managed" || c == "password" || c == "encrypted-rdp-password" || c == "rdp-broker-certificate" ||
         c == "rdp-broker-certificate-admin";
}

}  // namespace kx::kxt::interaction
