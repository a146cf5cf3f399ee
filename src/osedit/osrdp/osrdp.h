// The broker's narrow access to Windows accounts: a fresh password for the
// account an RDP session will use, and enabling and disabling it. Only
// accounts the agent manages (ManagedAccountSid) are touched.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "lib/log/typed.h"
#include "localstore/localstore.h"

namespace kx::osedit::osrdp {

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<std::string> CreateNewPassword(const Context& ctx, const std::string& user) = 0;
  virtual Result<void> DisableUser(const Context& ctx, const std::string& user) = 0;
  virtual Result<void> EnableUser(const Context& ctx, const std::string& user) = 0;
  virtual Result<std::string> GetPassword(const Context& ctx, const std::string& user) = 0;
};

inline constexpr int kPasswordAttempts = 3;

// The name given is not exactly the name of a local account the agent
// created: built-in accounts, accounts made by others and accounts found only
// under another spelling are never enabled, disabled or given a password.
inline const Error kErrNotManaged = Error::Sentinel("not an account the agent manages");

// The SID of the account named exactly `user` when the agent created it
// (not built in, carrying the agent's mark); else kErrNotManaged or the
// lookup's error.
Result<std::string> ManagedAccountSid(std::string_view user);

// A context whose manager calls log to `logger`.
Context WithLogger(const Context& ctx, log::typed::Logger logger);

// The Windows implementation over bucket "LocalPasswords". Log lines go to
// the logger the context carries (none without one).
std::shared_ptr<Manager> New(std::shared_ptr<localstore::LocalStore> store,
                             std::function<Result<std::string>()> generate = nullptr);

}  // namespace kx::osedit::osrdp
