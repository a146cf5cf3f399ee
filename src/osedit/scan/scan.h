// Read-only questions about the accounts on this host now. Every call asks the
// system afresh; a scanner keeps nothing and is used from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kx::osedit::scan {

// The system's record of a user account.
struct User {
  std::string Uid;       // the account's SID, S-1-5-...
  std::string Gid;       // "unknown"
  std::string Username;  // as stored: its letter case may differ from the name asked for
  std::string Name;      // full name
  std::string HomeDir;   // "Unknown directory"
  std::string Comment;   // the user comment: the agent marks the accounts it creates with it
};

// The system's record of a group.
struct Group {
  std::string Name;  // as stored
  std::string Gid;   // empty
  std::string Comment;
};

struct ServerAccountState {
  // Local user name -> password fingerprint (lower-case hex SHA-256 of the
  // account's stored credential record, as the Windows layer gives it).
  std::map<std::string, std::string> PasswordHashesByUsername;
};

// Only lookups this host does not implement would return these two.
struct PasswordPolicy {
  int64_t MinimumAge = 0;
  int64_t MaximumAge = 0;
  int64_t Warning = 0;
  int64_t Inactivity = 0;
  int64_t Expiry = 0;
  bool NoPassword = false;
  std::string FormattedPassword;
};

struct GroupInfo {
  std::vector<std::string> PrimaryUsers;
  std::vector<std::string> Members;
  bool ProjectGroup = false;
  bool Managed = false;
};

struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;
  uint32_t Mode = 0;  // st_mode
  SystemTime ModTime{};
  bool IsDir = false;
};

class OS {
 public:
  virtual ~OS() = default;
  virtual Result<bool> FileEquals(const Context& ctx, const std::string& path, std::string_view data) = 0;
  virtual Result<ServerAccountState> GatherServerAccountStateForAccountEventLoop(const Context& ctx) = 0;
  virtual Result<GroupInfo> GetGroupInfo(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> Glob(const Context& ctx, const std::string& pattern) = 0;
  // The local groups the account (`user.Username`) belongs to directly.
  virtual Result<std::vector<std::string>> GroupsForUser(const Context& ctx, const User& user) = 0;
  virtual Result<Group> LookupGroup(const Context& ctx, std::string_view name) = 0;
  virtual Result<Group> LookupGroupId(const Context& ctx, std::string_view id) = 0;
  // The local account of that name, found whatever the letter case.
  virtual Result<User> LookupUser(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::string> LookupUserGecosField(const Context& ctx, std::string_view name) = 0;
  virtual Result<User> LookupUserId(const Context& ctx, std::string_view id) = 0;
  virtual Result<PasswordPolicy> LookupUserPasswordPolicy(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::string> LookupUserShell(const Context& ctx, std::string_view name) = 0;
  virtual Result<FileInfo> Stat(const Context& ctx, const std::string& path) = 0;
};

// The scanner of this host.
std::unique_ptr<OS> New();

// True when the host's product type is "LanmanNT".
Result<bool> IsDomainController();

}  // namespace kx::osedit::scan
