// Who a process runs as on the simulated host, its tokens and integrity
// levels, logon, known folders and the environment values Windows provides.
//
// A process's account comes from KXSIM_USER (an account name such as "alice",
// "SYSTEM" or "LocalService"; default: the host's default user, Administrator).
// Its token groups come from KXSIM_TOKEN_GROUPS (comma-separated SIDs), else
// Service (S-1-5-6) when the service manager started it and Interactive
// (S-1-5-4) otherwise. Its integrity level comes from KXSIM_INTEGRITY (the
// label's relative id), else follows the account. Tokens are handles local to
// the process; a child started with a token gets it through TokenEnvironment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr const char* kUserEnv = "KXSIM_USER";
inline constexpr const char* kTokenGroupsEnv = "KXSIM_TOKEN_GROUPS";
inline constexpr const char* kIntegrityEnv = "KXSIM_INTEGRITY";

inline constexpr uint32_t LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr uint32_t LOGON32_LOGON_SERVICE = 5;
inline constexpr uint32_t SecurityImpersonation = 2;
inline constexpr uint32_t TokenPrimary = 1;
inline constexpr uint32_t TokenImpersonation = 2;

struct Identity {
  std::string user;    // stored spelling, e.g. "Administrator", "SYSTEM", "LOCAL SERVICE"
  std::string domain;  // computer name or NT AUTHORITY
  std::string sid;
};

// The account this process runs as.
Result<Identity> CurrentIdentity(const Host& host = Host::Current());

using TokenHandle = uint64_t;

struct TokenInfo {
  Identity user;
  std::vector<std::string> groups;  // group SIDs in token order
  uint32_t integrity = 0;           // mandatory label relative id (4096 low ...)
  uint32_t type = TokenPrimary;
  uint32_t impersonation_level = 0;
};

// OpenProcessToken of this process. Labelling this handle changes the
// process's own level; labelling a duplicate does not.
Result<TokenHandle> OpenProcessToken(const Host& host = Host::Current());
// LogonUser. LocalService/NetworkService of NT AUTHORITY log on with an empty
// password (service logon); local users need their password.
Result<TokenHandle> LogonUser(std::string_view user, std::string_view domain, std::string_view password,
                              uint32_t logon_type, const Host& host = Host::Current());
Result<TokenHandle> DuplicateTokenEx(TokenHandle token, uint32_t impersonation_level, uint32_t type);
Result<TokenInfo> GetTokenInfo(TokenHandle token);
// SetTokenInformation(TokenIntegrityLevel) with a label SID "S-1-16-<rid>";
// ERROR_INVALID_PARAMETER for anything else.
Result<void> SetTokenIntegrity(TokenHandle token, std::string_view label_sid);
Result<void> CloseToken(TokenHandle token);
// Environment entries (NAME=value) that make a child run with this token.
Result<std::vector<std::string>> TokenEnvironment(TokenHandle token);

enum class KnownFolder { LocalAppData, LocalAppDataLow, RoamingAppData, ProgramData, Profile, Windows };

// SHGetKnownFolderPath for the current account: the directory the real
// environment names (LOCALAPPDATA, its sibling LocalLow, APPDATA, ProgramData,
// USERPROFILE, SystemRoot), else one under the host's drive, created on demand.
Result<std::string> KnownFolderPath(KnownFolder folder, const Host& host = Host::Current());
// The same for the account of `token`, created when missing (KF_FLAG_CREATE).
Result<std::string> KnownFolderPathForToken(TokenHandle token, KnownFolder folder,
                                            const Host& host = Host::Current());

// The environment as a Windows process sees it: the real variable when set
// (even to the empty text),
// else the host's value for LOCALAPPDATA, APPDATA, ProgramData, SystemRoot,
// windir, USERPROFILE, COMPUTERNAME and USERNAME; empty when neither.
std::string Getenv(std::string_view name, const Host& host = Host::Current());
// ExpandEnvironmentStrings: %NAME% replaced through Getenv; unknown
// references stay as written.
std::string ExpandEnvironmentStrings(std::string_view text, const Host& host = Host::Current());

}  // namespace kx::winsim
