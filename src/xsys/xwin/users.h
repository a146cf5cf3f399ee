// Local users and groups: stateless bindings to the account database of the
// local computer. Any thread may call any operation; callers serialize
// conflicting account changes themselves.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::xsys::xwin {

using NET_API_STATUS = uint32_t;

inline constexpr uint32_t UF_SCRIPT = 1;
inline constexpr uint32_t UF_ACCOUNTDISABLE = 2;
inline constexpr uint32_t UF_LOCKOUT = 16;
inline constexpr uint32_t UF_PASSWD_CANT_CHANGE = 64;
inline constexpr uint32_t UF_NORMAL_ACCOUNT = 512;
inline constexpr uint32_t UF_DONT_EXPIRE_PASSWD = 65536;
// An enabled managed user; a disabled one adds UF_ACCOUNTDISABLE.
inline constexpr uint32_t DEFAULT_USR_FLAGS = 66113;
inline constexpr uint32_t DISABLED_USR_FLAGS = 66115;
inline constexpr uint32_t USER_PRIV_USER = 1;
inline constexpr int32_t MAX_PREFERRED_LENGTH = -1;
inline constexpr uint32_t ERROR_LAST_ADMIN = 1322;
inline constexpr uint32_t ERROR_SPECIAL_ACCOUNT = 1371;
inline constexpr uint32_t NERR_BadUsername = 2202;
inline constexpr uint32_t SECURITY_MAX_SID_SIZE = 69;
inline constexpr uint32_t GROUP_NAME_MAX = 65;

// WELL_KNOWN_SID_TYPE values the agent asks for.
inline constexpr int WinBuiltinAdministratorsSid = 26;
inline constexpr int WinBuiltinRemoteDesktopUsersSid = 36;

// The error of an account call; carried as the payload of the Error the
// operations return (err.As<NetApiError>()).
struct NetApiError {
  std::string Source;
  NET_API_STATUS Status = 0;

  // "NetUserAdd error: NERR_UserExists"
  std::string Error() const;
  // The symbolic name, or "1314 (522)" for a status without one.
  std::string Name() const;
};

// No error for status 0, else a NetApiError of that source and status.
Result<void> NetApiCall(std::string_view source, NET_API_STATUS status);

// USER_INFO_4, the parts the agent reads.
struct UserInfo4 {
  std::string Name;      // as stored: its letter case may differ from the name asked for
  std::string FullName;
  std::string Sid;       // text form, S-1-5-...
  std::string UserComment;  // usri4_usr_comment, which SetUserComment sets
};

// LookupAccountName on the local computer.
struct AccountSid {
  std::string Sid;
  std::string Name;  // as stored
  std::string Domain;
};

// The group record GetGroup returns.
struct Group {
  std::string Id;  // left empty
  std::string Name;
  std::string Comment;
};

Result<void> AddUser(std::string_view name, std::string_view password);
Result<void> RemoveUser(std::string_view name, std::string_view sid);
Result<void> EnableUser(std::string_view name);
Result<void> DisableUser(std::string_view name);
// Unlike EnableUser and DisableUser, ERROR_LAST_ADMIN is returned as the
// NetApiError: the password did not change.
Result<void> ChangeUserPassword(std::string_view name, std::string_view password);
Result<void> SetUserComment(std::string_view name, std::string_view comment);
Result<void> AddUserToGroup(std::string_view user, std::string_view group);
Result<void> RemoveUserFromGroup(std::string_view user, std::string_view group);
Result<void> AddGroup(std::string_view name, std::string_view comment);
Result<void> RemoveGroup(std::string_view name);
Result<Group> GetGroup(std::string_view name);
Result<std::vector<std::string>> GetLocalGroups(std::string_view user);
Result<std::map<std::string, uint32_t>> GetUsernameToUIDMapping();
Result<uint32_t> GetUserRelativeIdentifier(std::string_view name);
// SHA-256 (hex) of the user's stored account record: changes with the password.
Result<std::string> GetCurrentPasswordHash(uint32_t rid);
Result<std::string> GetCurrentPasswordHashByUsername(std::string_view name);
// NetUserGetInfo at level 4 on the local computer; a failure is the system
// error with the status (NERR_UserNotFound for no such account).
Result<UserInfo4> GetUserInfo4(std::string_view name);
// A failure is the system error (ERROR_NONE_MAPPED for an unknown name).
Result<AccountSid> LookupAccountName(std::string_view name);
// The localized account name of a well-known SID type (without domain).
Result<std::string> GetNameFromSid(int well_known_sid_type);

// Relative ids below this one belong to accounts Windows makes itself.
inline constexpr uint32_t kFirstUserRid = 1000;

// True unless `sid` names an account of a machine or domain (S-1-5-21-...)
// with a relative id of kFirstUserRid or more: the built-in accounts
// (Administrator 500, Guest 501, krbtgt 502, DefaultAccount 503,
// WDAGUtilityAccount 504), built-in groups (S-1-5-32-...) and well-known
// principals. Malformed text counts as well-known.
bool IsWellKnownSid(std::string_view sid);

// Why Windows refuses `name` as a local user name (NetUserAdd answers
// NERR_BadUsername): empty, more than 20 characters, a control character, one
// of " / \ [ ] : ; | = , + * ? < >, only dots and spaces, or not UTF-8.
Result<void> CheckUserName(std::string_view name);

}  // namespace kx::xsys::xwin
