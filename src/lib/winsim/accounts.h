// Local users and groups of the simulated host (the account database behind
// the NetUser*/NetLocalGroup* calls, SIDs and well-known accounts). Names are
// matched without regard to letter case and keep their stored spelling.
// Failures carry the Windows code (codes.h): NERR_UserExists, NERR_UserNotFound,
// NERR_GroupExists, NERR_GroupNotFound, ERROR_MEMBER_IN_ALIAS,
// ERROR_MEMBER_NOT_IN_ALIAS, ERROR_NO_SUCH_MEMBER, ERROR_LAST_ADMIN,
// ERROR_SPECIAL_ACCOUNT, ERROR_NONE_MAPPED, ERROR_INVALID_PARAMETER,
// NERR_BadUsername.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr uint32_t UF_SCRIPT = 1;
inline constexpr uint32_t UF_ACCOUNTDISABLE = 2;
inline constexpr uint32_t UF_LOCKOUT = 16;
inline constexpr uint32_t UF_PASSWD_CANT_CHANGE = 64;
inline constexpr uint32_t UF_NORMAL_ACCOUNT = 512;
inline constexpr uint32_t UF_DONT_EXPIRE_PASSWD = 65536;

struct User {
  std::string name;
  std::string password;  // only for AddUser; never read back
  uint32_t flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
  uint32_t priv = 1;     // USER_PRIV_USER
  std::string comment;      // account comment
  std::string usr_comment;  // user comment
  std::string full_name;
  std::string home_dir;
  // Read back only:
  uint32_t rid = 0;
  std::string sid;
  int64_t password_set = 0;  // Windows time of the last password change
};

struct Group {
  std::string name;
  std::string comment;
  std::string sid;
  std::vector<std::string> members;  // member SIDs
};

// Whom a SID names.
struct SidName {
  std::string sid;
  std::string name;
  std::string domain;
  uint32_t use = 0;  // SID_NAME_USE: 1 user, 4 alias, 5 well-known group
};

class Accounts {
 public:
  explicit Accounts(Host host = Host::Current()) : host_(std::move(host)) {}

  // A name Windows refuses (empty, more than 20 characters, a control
  // character, one of " / \ [ ] : ; | = , + * ? < > @, only dots and spaces)
  // fails with NERR_BadUsername.
  Result<void> AddUser(const User& user);
  // Seeding: adds many users in one transaction (no faults apply).
  Result<void> AddUsers(const std::vector<User>& users);
  // Built-in accounts (relative id below 1000) fail with ERROR_SPECIAL_ACCOUNT.
  Result<void> DeleteUser(std::string_view name);
  Result<User> GetUser(std::string_view name) const;
  Result<std::vector<User>> ListUsers() const;
  Result<void> SetPassword(std::string_view name, std::string_view password);
  // Replaces the whole flag word. Disabling the last enabled administrator
  // fails with ERROR_LAST_ADMIN.
  Result<void> SetFlags(std::string_view name, uint32_t flags);
  Result<void> SetUserComment(std::string_view name, std::string_view comment);
  // Checks a password (LogonUser of a local account).
  Result<void> CheckPassword(std::string_view name, std::string_view password) const;

  Result<void> AddGroup(std::string_view name, std::string_view comment);
  Result<void> DeleteGroup(std::string_view name);
  Result<Group> GetGroup(std::string_view name) const;
  Result<std::vector<Group>> ListGroups() const;
  // `member` is a user name, optionally prefixed "DOMAIN\" or ".\".
  Result<void> AddMember(std::string_view group, std::string_view member);
  // Seeding: adds many members to one group in one transaction (no faults
  // apply; members already there are skipped).
  Result<void> AddMembers(std::string_view group, const std::vector<std::string>& members);
  Result<void> DeleteMember(std::string_view group, std::string_view member);
  // Names of the local groups the user belongs to directly.
  Result<std::vector<std::string>> GetUserLocalGroups(std::string_view user) const;

  // S-1-5-21-<a>-<b>-<c>.
  Result<std::string> MachineSid() const;
  Result<SidName> LookupSid(std::string_view sid) const;
  // SID of a user, local group or well-known account name.
  Result<std::string> LookupName(std::string_view name) const;
  // LookupAccountName: the SID with the account's stored name and domain.
  Result<SidName> LookupAccountName(std::string_view name) const;

  // The profile directory Windows associates with the SID (profile list),
  // and its removal (DeleteProfile): ERROR_FILE_NOT_FOUND without a profile.
  // Removal never follows symbolic links out of the profile.
  Result<std::filesystem::path> ProfileDir(std::string_view sid) const;
  Result<void> CreateProfile(std::string_view name);
  Result<void> DeleteProfile(std::string_view sid);

 private:
  Host host_;
};

// The SID text of a WELL_KNOWN_SID_TYPE (26 Administrators -> S-1-5-32-544,
// 36 Remote Desktop Users -> S-1-5-32-555, 22 LocalSystem -> S-1-5-18, ...);
// ERROR_INVALID_PARAMETER for a type the host does not know.
Result<std::string> WellKnownSid(int type);

// Removes a directory tree without following symbolic links (links are
// removed, their targets stay).
Result<void> RemoveTreeNoFollow(const std::filesystem::path& dir);

}  // namespace kx::winsim
