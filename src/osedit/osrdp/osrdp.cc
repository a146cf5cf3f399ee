#include "osedit/osrdp/osrdp.h"

#include "osedit/ospass/ospass.h"
#include "xsys/xwin/users.h"

namespace kx::osedit::osrdp {
namespace {

namespace typed = log::typed;

// Carried by contexts that want the manager's log lines.
struct LoggerKey {
  using Type = typed::Logger;
};

class rdpMgr final : public Manager {
 public:
  rdpMgr(localstore::PasswordStore pw, std::function<Result<std::string>()> generate)
      : pw_(std::move(pw)), generate_(std::move(generate)) {}

  Result<std::string> CreateNewPassword(const Context& ctx, const std::string& user) override {
    const typed::Logger* l = ctx.Value<LoggerKey>();
    std::optional<Error> last;
    for (int attempt = 1; attempt <= kPasswordAttempts; ++attempt) {
      Result<std::string> pw = generate_ ? generate_() : ospass::Generate();
      if (!pw) {
        if (l) l->Error("rdpMgr: GenPassword failed", {typed::Err(pw.error()), typed::String("username", user)});
        return pw.error();
      }
      Result<void> st = xsys::xwin::ChangeUserPassword(user, *pw);
      if (st) return pw;
      last = st.error();
      if (l && attempt < kPasswordAttempts) {
        l->Warn("rdpMgr: CreateNewPassword ChangeUserPassword failed",
                {typed::Err(*last), typed::String("username", user)});
      }
    }
    if (l) {
      l->Error("rdpMgr: CreateNewPassword ChangeUserPassword failed after 3 attempts",
               {typed::Err(*last), typed::String("username", user)});
    }
    return *last;
  }

  Result<void> DisableUser(const Context&, const std::string& user) override { return xsys::xwin::DisableUser(user); }
  Result<void> EnableUser(const Context&, const std::string& user) override { return xsys::xwin::EnableUser(user); }
  Result<std::string> GetPassword(const Context&, const std::string& user) override {
    return pw_.GetPassword(user);
  }

 private:
  localstore::PasswordStore pw_;
  std::function<Result<std::string>()> generate_;
};

}  // namespace

Context WithLogger(const Context& ctx, log::typed::Logger logger) {
  return kx::WithValue<LoggerKey>(ctx, std::move(logger));
}

std::shared_ptr<Manager> New(std::shared_ptr<localstore::LocalStore> store,
                             std::function<Result<std::string>()> generate) {
  return std::make_shared<rdpMgr>(localstore::PasswordStore{std::move(store), "LocalPasswords"}, std::move(generate));
}

}  // namespace kx::osedit::osrdp
