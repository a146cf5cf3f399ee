/*
 * Manages the local Windows accounts used for RDP sessions: it sets fresh passwords, enables and
 * disables accounts, and reads stored passwords from a password-store bucket. Setting a password,
 * enabling and disabling each call ManagedAccountSid first, so only an account with exactly that
 * name, a SID that is not well known and the agent's comment is changed. GetPassword reads the
 * store without that check. Log lines go to a typed logger that the caller attaches with
 * WithLogger; if the context carries none, nothing is logged.
 */
#include "osedit/osrdp/osrdp.h"

#include <fmt/format.h>

#include "base/text.h"
#include "osedit/actions/actions.h"
#include "osedit/ospass/ospass.h"
#include "xsys/xwin/users.h"

namespace kx::osedit::osrdp {
namespace {

namespace typed = log::typed;

// Carried by contexts that want the manager's log lines.
struct LoggerKey {
  using Type = typed::Logger;
};

// The generator is injected so tests can supply their own passwords; when it is empty,
// ospass::Generate is used.
class rdpMgr final : public Manager {
 public:
  rdpMgr(localstore::PasswordStore pw, std::function<Result<std::string>()> generate)
      : pw_(std::move(pw)), generate_(std::move(generate)) {}

  // Each attempt uses a new password, and the first one the system accepts is returned. For
  // example, two rejected sets followed by an accepted one return the third password and log two
  // warnings. This method does not write to pw_.
  Result<std::string> CreateNewPassword(const Context& ctx, const std::string& user) override {
    const typed::Logger* l = ctx.Value<LoggerKey>();
    if (Result<std::string> sid = ManagedAccountSid(user); !sid) {
      if (l) l->Error("rdpMgr: CreateNewPassword refused", {typed::Err(sid.error()), typed::String("username", user)});
      return sid.error();
    }
    std::optional<Error> last;
    for (int attempt = 1; attempt <= kPasswordAttempts; ++attempt) {
      Result<std::string> pw = generate_ ? generate_() : ospass::Generate();
      // Generation failures are not retried; only rejections from the system are.
      if (!pw) {
        if (l) l->Error("rdpMgr: GenPassword failed", {typed::Err(pw.error()), typed::String("username", user)});
        return pw.error();
      }
      Result<void> st = xsys::xwin::ChangeUserPassword(user, *pw);
      if (st) return pw;
      last = st.error();
      // The last failure gets no warning because it is reported once as the Error below, so three
      // failures give two warnings and one error.
      if (l && attempt < kPasswordAttempts) {
        l->Warn("rdpMgr: CreateNewPassword ChangeUserPassword failed",
                {typed::Err(*last), typed::String("username", user)});
      }
    }
    if (l) {
      l->Error("rdpMgr: CreateNewPassword ChangeUserPassword failed after 3 attempts",
               {typed::Err(*last), typed::String("username", user)});
    }
    // The loop always runs kPasswordAttempts times before reaching here, so last holds the final
    // rejection.
    return *last;
  }

  Result<void> DisableUser(const Context&, const std::string& user) override {
    // Only the refusal matters here; the returned SID is discarded.
    KX_TRY(ManagedAccountSid(user));
    return xsys::xwin::DisableUser(user);
  }
  Result<void> EnableUser(const Context&, const std::string& user) override {
    KX_TRY(ManagedAccountSid(user));
    return xsys::xwin::EnableUser(user);
  }
  // No managed-account check is made; the stored value is returned whatever the account is.
  Result<std::string> GetPassword(const Context&, const std::string& user) override {
    return pw_.GetPassword(user);
  }

 private:
  localstore::PasswordStore pw_;
  std::function<Result<std::string>()> generate_;
};

}  // namespace

// The exact comparison with info.Name refuses a lookup that matched under another spelling: asking
// for "alice" when the account is stored as "Alice" returns kErrNotManaged.
Result<std::string> ManagedAccountSid(std::string_view user) {
  KX_ASSIGN_OR_RETURN(xsys::xwin::UserInfo4 info, xsys::xwin::GetUserInfo4(user));
  // Each refusal names both the stored name and the SID, so the message shows which account the
  // lookup actually found.
  auto refuse = [&](std::string_view why) {
    return kErrNotManaged.Wrap(fmt::format("account {} ({}) {}", Quote(info.Name), info.Sid, why));
  };
  if (info.Name != user) return refuse(fmt::format("is not named {}", Quote(user)));
  if (xsys::xwin::IsWellKnownSid(info.Sid)) return refuse("is built in");
  if (info.UserComment != actions::kManagedComment) return refuse("was not created by the agent");
  return info.Sid;
}

Context WithLogger(const Context& ctx, log::typed::Logger logger) {
  return kx::WithValue<LoggerKey>(ctx, std::move(logger));
}

std::shared_ptr<Manager> New(std::shared_ptr<localstore::LocalStore> store,
                             std::function<Result<std::string>()> generate) {
  // The manager's passwords are kept in the store's "LocalPasswords" bucket.
  return std::make_shared<rdpMgr>(localstore::PasswordStore{std::move(store), "LocalPasswords"}, std::move(generate));
}

}  // namespace kx::osedit::osrdp
