// Command functions of the client, bound into the table by Commands().
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kxt/flag/flag.h"
#include "kxt/interaction/interaction.h"
#include "localkx/state/state.h"

namespace kx::kxt {

Result<void> envFn(const Context& ctx, const flag::CliContext& c);
Result<void> versionFn(const Context& ctx, const flag::CliContext& c);
Result<void> listTeamsFn(const Context& ctx, const flag::CliContext& c);
Result<void> listAccountsFn(const Context& ctx, const flag::CliContext& c);
Result<void> useFn(const Context& ctx, const flag::CliContext& c);
void TabUse(const Context& ctx, const flag::CliContext& c);
Result<void> loginFn(const Context& ctx, const flag::CliContext& c);
Result<void> logoutFn(const Context& ctx, const flag::CliContext& c);
Result<void> unenrollfn(const Context& ctx, const flag::CliContext& c);
Result<void> enrollFn(const Context& ctx, const flag::CliContext& c);
Result<void> fleetEnrollTokenFn(const Context& ctx, const flag::CliContext& c);

// The platform's API when enroll is given no URL.
inline constexpr const char* kDefaultPlatformURL = "https://app.kestrix.com/v1";
// The platform URL enroll uses for `given` (the default when empty). A text
// that is not an http or https URL with a host is refused with how to write it.
Result<std::string> PlatformURL(const std::string& given);

// A client enrollment token: base64url(JSON{"u": platform URL,
// "s": base64url(JSON{"s": secret, "t": team name})}), padded.
struct EnrollmentToken {
  std::string secret;
  std::string team;
  std::string url;
};
Result<EnrollmentToken> parseClientEnrollmentToken(const std::string& text);
// The file's text without surrounding white space, parsed.
Result<EnrollmentToken> loadEnrollmentToken(const std::string& path);

// Waits for a confirmation or the end of `ctx`: "<what> cancelled: <cause>",
// "<what> cancelled" or "<what> cancelled by user" unless confirmed.
Result<void> waitForConfirmation(const Context& ctx, interaction::Answer<interaction::ConfirmResult> answer,
                                 const std::string& what);
// Removes `team` after the unenroll confirmation (none with `force`); the
// default moves to the first remaining team; saves.
Result<void> removeTeamByID(const Context& ctx, localkx::state::State& st, const localkx::state::TeamPtr& team,
                            bool force);

}  // namespace kx::kxt
