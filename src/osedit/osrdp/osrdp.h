// The broker's narrow access to Windows accounts: a fresh password for the
// account an RDP session will use, and enabling and disabling it.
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

// A context whose manager calls log to `logger`.
Context WithLogger(const Context& ctx, log::typed::Logger logger);

// The Windows implementation over bucket "LocalPasswords". Log lines go to
// the logger the context carries (none without one).
std::shared_ptr<Manager> New(std::shared_ptr<localstore::LocalStore> store,
                             std::function<Result<std::string>()> generate = nullptr);

}  // namespace kx::osedit::osrdp
