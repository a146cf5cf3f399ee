// The console authentication entry: passwords, keyboard-interactive answers,
// key passphrases and host-key decisions asked at the terminal, with the
// fixed host-key warnings. Without a terminal, warnings go to the log and
// every question is refused with ErrNoMorePrompts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "sshutils/hostkeys.h"
#include "sshutils/settings.h"
#include "terminal/prompter.h"

namespace kx::localkx::sshclient {

// Interface the client calls for host-key decisions and user-supplied secrets;
// ConsoleAuthenticationEntry is its console form.
class AuthenticationEntry {
 public:
  virtual ~AuthenticationEntry() = default;
  // Returns true to accept the key and false to refuse it; an error means the question could not
  // be answered, e.g. ErrNoMorePrompts without a terminal. hostFound and ipFound are the
  // known_hosts entries matched by name and by address.
  virtual Result<bool> AllowAddHostkeyCallback(const std::string& targetHostname, const std::string& targetAddress,
                                               const std::string& fingerprint, const std::string& fingerprintType,
                                               sshutils::HostkeyPromptStatus prompt,
                                               const std::optional<sshutils::KnownHost>& hostFound,
                                               const std::optional<sshutils::KnownHost>& ipFound) = 0;
  // Collects one answer per question, in order, and hands them to checkAnswers; success means the
  // checker accepted a full set.
  virtual Result<void> KBInteractiveCallback(const std::string& targetHostname, const std::string& authUser,
                                             const std::vector<sshutils::Question>& questions,
                                             sshutils::KBInteractiveCheckerFunc checkAnswers) = 0;
  // Reads secrets until checkSecret accepts one or a read or check fails.
  virtual Result<void> PasswordCallback(const std::string& targetHostname, const std::string& authUser,
                                        sshutils::PasswordCheckerFunc checkSecret) = 0;
  // Shows an already formatted text.
  virtual void Warn(const std::string& text) = 0;
};

// Source of console input and output that ConsoleAuthenticationEntry works through, so the same
// prompt logic runs with or without a terminal.
class consoleInteraction {
 public:
  virtual ~consoleInteraction() = default;
  virtual bool IsInteractive() = 0;
  virtual Result<std::string> ReadEcho() = 0;
  virtual Result<std::string> ReadNoEcho() = 0;
  virtual void Warn(const std::string& text) = 0;
  // Reads one line and maps it to a yes/no answer; implementations may refuse with an error
  // instead.
  virtual Result<bool> YesNo() = 0;
};

// Over the console prompter (the terminal).
class RealConsoleInteraction final : public consoleInteraction {
 public:
  explicit RealConsoleInteraction(std::shared_ptr<terminal::ConsolePrompter> prompt) : prompt_(std::move(prompt)) {}
  bool IsInteractive() override { return true; }
  Result<std::string> ReadEcho() override { return prompt_->ReadEcho(); }
  Result<std::string> ReadNoEcho() override { return prompt_->ReadNoEcho(); }
  void Warn(const std::string& text) override;
  Result<bool> YesNo() override;

 private:
  std::shared_ptr<terminal::ConsolePrompter> prompt_;
};

// No terminal: warnings at warning level in the log, questions refused.
class LoggingConsoleInteraction final : public consoleInteraction {
 public:
  bool IsInteractive() override { return false; }
  // Every read, and YesNo too, fails with ErrNoMorePrompts, so any flow that needs user input ends
  // there.
  Result<std::string> ReadEcho() override { return sshutils::ErrNoMorePrompts; }
  Result<std::string> ReadNoEcho() override { return sshutils::ErrNoMorePrompts; }
  void Warn(const std::string& text) override;
  Result<bool> YesNo() override { return sshutils::ErrNoMorePrompts; }
};

// Implements the callbacks on top of a consoleInteraction, which it shares through c_.
class ConsoleAuthenticationEntry final : public AuthenticationEntry {
 public:
  explicit ConsoleAuthenticationEntry(std::shared_ptr<consoleInteraction> c) : c_(std::move(c)) {}
  Result<bool> AllowAddHostkeyCallback(const std::string& targetHostname, const std::string& targetAddress,
                                       const std::string& fingerprint, const std::string& fingerprintType,
                                       sshutils::HostkeyPromptStatus prompt,
                                       const std::optional<sshutils::KnownHost>& hostFound,
                                       const std::optional<sshutils::KnownHost>& ipFound) override;
  Result<void> KBInteractiveCallback(const std::string& targetHostname, const std::string& authUser,
                                     const std::vector<sshutils::Question>& questions,
                                     sshutils::KBInteractiveCheckerFunc checkAnswers) override;
  Result<void> PasswordCallback(const std::string& targetHostname, const std::string& authUser,
                                sshutils::PasswordCheckerFunc checkSecret) override;
  void Warn(const std::string& text) override { c_->Warn(text); }
  // Not part of AuthenticationEntry; it exposes whether the callbacks can ask anything at all.
  bool IsInteractive() { return c_->IsInteractive(); }

 private:
  std::shared_ptr<consoleInteraction> c_;
};

// Interactive when the terminal opens, else logging; never fails.
Result<std::shared_ptr<AuthenticationEntry>> NewAuthenticationEntry();

}  // namespace kx::localkx::sshclient
