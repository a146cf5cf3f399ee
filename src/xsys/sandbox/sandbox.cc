/*
 * Gives a Command the token its child will run with. Setup may log on as LocalService or, when
 * only a level is asked for, duplicate the caller's token, then set the integrity level from SID
 * text and finally run an optional hook. StartOptions later turns that token into the child's
 * environment, replacing inherited variables of the same names. The token stays in cmd.Attr until
 * whoever starts the child releases it.
 */
#include "xsys/sandbox/sandbox.h"

#include <algorithm>

#include "lib/winsim/security.h"
#include "xsys/xwin/security.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::sandbox {

namespace {

// ConvertStringSidToSid's check of the text form.
Result<void> ValidSid(std::string_view sid) {
  // The text must start with "S-1-", have more after it, contain only digits and dashes, hold no
  // "--" and not end in "-": "S-1-16-4096" passes, while "low" and "S-1-" fail.
  constexpr uint32_t ERROR_INVALID_SID = 1337;
  if (!sid.starts_with("S-1-") || sid.size() == 4 || sid.back() == '-' ||
      sid.substr(4).find_first_not_of("0123456789-") != std::string_view::npos ||
      sid.find("--") != std::string_view::npos)
    return xwin::Errno(ERROR_INVALID_SID);
  return Ok();
}

}  // namespace

Result<void> WindowsSandbox::Setup(Command& cmd, const SandboxArgs& args) {
  // Attr is created first so that later steps, and callers after a refusal, can read Token, which
  // stays 0.
  if (!cmd.Attr) cmd.Attr = SysProcAttr{};
  if (!args.Username.empty()) {
    // A second Setup with a username is refused rather than replacing a token already stored.
    if (cmd.Attr->Token != 0) return Error("token already set on process");
    // These checks are exact and case-sensitive and run before any logon, so a refused call leaves
    // the token at 0.
    if (args.Username != "LocalService") return Error("invalid username");
    if (args.Domain != "NT AUTHORITY") return Error("invalid domain");
    if (!args.Password.empty()) return Error("invalid password");
    KX_ASSIGN_OR_RETURN(cmd.Attr->Token, xwin::LogonUser(args.Username, args.Domain, ""));
  }
  if (!args.IntegrityLevel.empty()) {
    // The caller's token is duplicated only when no logon token exists; the level is then set on
    // the copy, not on this process.
    if (cmd.Attr->Token == 0) {
      // A primary duplicate of our own token; our own keeps its level.
      KX_ASSIGN_OR_RETURN(winsim::TokenHandle handle, winsim::OpenProcessToken());
      // UniqueToken releases the opened handle on return, while the primary duplicate is kept in
      // the command.
      xwin::UniqueToken own(handle);
      auto dup = winsim::DuplicateTokenEx(own.get(), winsim::SecurityImpersonation, winsim::TokenPrimary);
      if (!dup) return dup.error();
      cmd.Attr->Token = *dup;
    }
    // The SID text is checked only after a duplicate has been stored in the command.
    KX_TRY(ValidSid(args.IntegrityLevel));
    KX_TRY(winsim::SetTokenIntegrity(cmd.Attr->Token, args.IntegrityLevel));
  }
  if (args.ExtraInitialization) {
    // The hook sees the final token, which is 0 when neither step set one, and its error is
    // returned with a prefix.
    Result<void> st = args.ExtraInitialization(cmd, cmd.Attr->Token);
    if (!st) return st.error().Wrap("Error from ExtraInitialization");
  }
  return Ok();
}

Result<ProcessOptions> StartOptions(const Command& cmd) {
  ProcessOptions opts = cmd.Options;
  // Without a token the options pass through unchanged.
  if (!cmd.Attr || cmd.Attr->Token == 0) return opts;
  KX_ASSIGN_OR_RETURN(std::vector<std::string> token_env, winsim::TokenEnvironment(cmd.Attr->Token));
  // The child starts from the explicit environment or, failing that, this process's, with the
  // three token variables removed by exact "NAME=" prefix so that the token's own values are the
  // only ones.
  std::vector<std::string> env = opts.env ? *opts.env : Environ();
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const std::string& e) {
                             return e.starts_with(std::string(winsim::kUserEnv) + "=") ||
                                    e.starts_with(std::string(winsim::kTokenGroupsEnv) + "=") ||
                                    e.starts_with(std::string(winsim::kIntegrityEnv) + "=");
                           }),
            env.end());
  env.insert(env.end(), token_env.begin(), token_env.end());
  opts.env = std::move(env);
  return opts;
}

}  // namespace kx::xsys::sandbox
