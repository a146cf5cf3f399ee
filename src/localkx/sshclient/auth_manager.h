// Joins the SSH library's pull-style password and keyboard-interactive
// handlers with prompters that run their own asking loop: each prompter runs
// in a task of its own, each handler call asks it for the next answer, and the
// previous answer's fate goes back to the prompter's checker (refused when the
// server asks the same question again, accepted when it moves on).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/ssh/auth.h"
#include "sshutils/settings.h"

namespace kx::localkx::sshclient {

extern const Error ErrAuthMethodFailed;  // "Authentication method failed"

// Payload of the error made from an exception that ended a prompt callback;
// the error's text is M.
struct CallbackException {
  std::string M;
};
Error NewCallbackException(std::string m);

struct response {
  std::string secret;
  std::vector<std::string> answers;
  std::optional<Error> err;
};

struct result {
  std::optional<Error> err;
  bool ok = false;
};

class authManager;

// One prompt session. The handshake side and the prompt task meet only
// through the one-slot hand-overs of `state`.
class authDecorator {
 public:
  virtual ~authDecorator();
  // The previous answer was refused; the next one.
  Result<response> attempt();
  // The previous answer was accepted; the prompter returns.
  void done();
  // Starts the prompt task; the first answer.
  Result<response> init();
  virtual bool isEqual(const authDecorator& other) const = 0;
  // The prompt task's final error once it has ended.
  Result<void> wait();

  struct state;

 protected:
  authDecorator(const Context& ctx, std::string user, std::string target);
  // The user's callback with the checker over `st`, owning all it uses, so the
  // prompt task may outlive this session.
  virtual std::function<Result<void>()> makeJob(std::shared_ptr<state> st) = 0;
  virtual response fromSubmission(std::vector<std::string> sub) const = 0;

 public:
  std::string user;
  std::string target;
  std::shared_ptr<state> st_;

 private:
  Result<response> collect();
  std::thread task_;  // the prompt task, joined when the session goes
};

class PasswordAuth final : public authDecorator {
 public:
  PasswordAuth(const Context& ctx, sshutils::PasswordCallbackFunc cb, std::string user, std::string target)
      : authDecorator(ctx, std::move(user), std::move(target)), userCallback(std::move(cb)) {}
  bool isEqual(const authDecorator& other) const override;
  sshutils::PasswordCallbackFunc userCallback;

 private:
  std::function<Result<void>()> makeJob(std::shared_ptr<state> st) override;
  response fromSubmission(std::vector<std::string> sub) const override;
};

class KeyboardInteractiveAuth final : public authDecorator {
 public:
  KeyboardInteractiveAuth(const Context& ctx, sshutils::KBInteractiveCallbackFunc cb, std::string user,
                          std::string target, std::string instruction, const std::vector<std::string>& questions,
                          const std::vector<bool>& echos);
  bool isEqual(const authDecorator& other) const override;
  std::string instruction;
  std::vector<sshutils::Question> questions;
  sshutils::KBInteractiveCallbackFunc userCallback;

 private:
  std::function<Result<void>()> makeJob(std::shared_ptr<state> st) override;
  response fromSubmission(std::vector<std::string> sub) const override;
};

class authManager {
 public:
  ~authManager();
  Result<response> TryAuthMethod(std::shared_ptr<authDecorator> d);
  // The last session's answer was accepted (after a successful handshake).
  void done();

  // The handlers for one connect, made with the connection's context.
  std::function<Result<std::string>()> PasswordHandler(const Context& ctx, sshutils::PasswordCallbackFunc cb,
                                                       std::string user, std::string target);
  ssh::KeyboardInteractiveFunc KeyboardInteractiveHandler(const Context& ctx, sshutils::KBInteractiveCallbackFunc cb,
                                                          std::string target);

  std::shared_ptr<authDecorator> lastAuth;
};

}  // namespace kx::localkx::sshclient
