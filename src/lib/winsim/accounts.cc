/*
 * Simulates local Windows account management over a shared state store. Most public Accounts
 * methods first call CheckFault with their API name. They then run a closure under
 * internal::Locked or internal::ReadRecords, in which helpers look up user and group records,
 * derive a user's SID as the machine SID plus its rid, and write changes back. Cross-record rules
 * are checked inside the same closure before any write, such as keeping an enabled administrator
 * and keeping names unique across users and groups. Lookups from SID to name fall back to a fixed
 * table of built-in names in English or French, chosen by the host language.
 */
#include "lib/winsim/accounts.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "base/errorf.h"
#include "base/random.h"
#include "base/utf8.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

namespace fs = std::filesystem;
using internal::EqualFold;
using internal::json;
using internal::State;

namespace internal {

namespace {

struct Builtin {
  const char* sid;
  const char* en;
  const char* fr;
};

// Each entry pairs a SID with its English and French display names. BuiltinName scans the table
// linearly.
constexpr Builtin kBuiltins[] = {
    {"S-1-1-0", "Everyone", "Tout le monde"},
    {"S-1-5-4", "INTERACTIVE", "INTERACTIF"},
    {"S-1-5-6", "SERVICE", "SERVICE"},
    {"S-1-5-11", "Authenticated Users", "Utilisateurs authentifiés"},
    {"S-1-5-18", "SYSTEM", "Système"},
    {"S-1-5-19", "LOCAL SERVICE", "SERVICE LOCAL"},
    {"S-1-5-20", "NETWORK SERVICE", "SERVICE RÉSEAU"},
    {"S-1-5-32", "Builtin", "Builtin"},
    {"S-1-5-32-544", "Administrators", "Administrateurs"},
    {"S-1-5-32-545", "Users", "Utilisateurs"},
    {"S-1-5-32-546", "Guests", "Invités"},
    {"S-1-5-32-547", "Power Users", "Utilisateurs avec pouvoir"},
    {"S-1-5-32-551", "Backup Operators", "Opérateurs de sauvegarde"},
    {"S-1-5-32-555", "Remote Desktop Users", "Utilisateurs du Bureau à distance"},
};

}  // namespace

// Any language other than "fr" gets the English name. An unknown SID gives an empty string, which
// callers treat as not mapped.
std::string BuiltinName(std::string_view sid, std::string_view language) {
  for (const auto& b : kBuiltins)
    if (sid == b.sid) return language == "fr" ? b.fr : b.en;
  return "";
}

std::string BuiltinDomain(std::string_view sid, std::string_view language) {
  // This test must come before the next one, because "S-1-5-32" also starts with "S-1-5-". SIDs
  // outside S-1-5-, such as S-1-1-0, get an empty domain.
  if (sid.starts_with("S-1-5-32")) return "BUILTIN";
  if (sid.starts_with("S-1-5-")) return language == "fr" ? "AUTORITE NT" : "NT AUTHORITY";
  return "";
}

// Falls back to "en" when the host document has no language key.
std::string Language(State& st) { return st.Doc("host").value("language", "en"); }

}  // namespace internal

namespace {

// The Administrators SID, used by the last-administrator checks and by member deletion.
constexpr const char* kAdministrators = "S-1-5-32-544";
// Accounts below this relative id are the ones Windows makes itself.
constexpr uint32_t kFirstUserRid = 1000;
constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

using internal::GroupRec;
using internal::UserRec;

// Read in a transaction that has already read the database, so it cannot
// fail but for a lack of memory, which the transaction's next query reports.
std::string MachineSidOf(State& st) {
  Result<std::string> sid = internal::MachineSid(st);
  return sid ? *sid : std::string();
}

// A machine SID S-1-5-21-1-2-3 and rid 1001 give S-1-5-21-1-2-3-1001.
std::string UserSid(State& st, const UserRec& u) { return MachineSidOf(st) + "-" + std::to_string(u.rid); }

// The local user a SID names, if any.
Result<std::optional<UserRec>> UserBySid(State& st, std::string_view sid) {
  // A SID outside the machine prefix is not a local user, so it yields an empty optional rather
  // than an error.
  std::string prefix = MachineSidOf(st) + "-";
  if (!sid.starts_with(prefix)) return std::optional<UserRec>();
  std::string_view rest = sid.substr(prefix.size());
  uint32_t rid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), rid);
  // The end check refuses trailing text. The to_string round trip refuses a form that parses but
  // is not canonical, such as "01001". An out-of-range value sets ec.
  if (ec != std::errc() || end != rest.data() + rest.size() || std::to_string(rid) != rest)
    return std::optional<UserRec>();
  return internal::UserByRid(st, rid);
}

// Copies the record's descriptive fields and adds the derived SID. The salt and hash are never
// copied into the returned User.
User ToUser(State& st, const UserRec& u) {
  User out;
  out.name = u.name;
  out.flags = u.flags;
  out.priv = u.priv;
  out.comment = u.comment;
  out.usr_comment = u.usr_comment;
  out.home_dir = u.home_dir;
  out.full_name = u.full_name;
  out.rid = u.rid;
  out.sid = UserSid(st, u);
  out.password_set = u.password_set;
  return out;
}

Result<Group> ToGroup(State& st, const GroupRec& g) {
  Group out;
  out.name = g.name;
  out.comment = g.comment;
  out.sid = g.sid;
  // Members are queried on each conversion, so a failing query fails the whole group.
  KX_ASSIGN_OR_RETURN(out.members, internal::MembersOf(st, g.sid));
  return out;
}

// Characters, not bytes; invalid UTF-8 counts as too long.
size_t NameLength(std::string_view name) {
  // Invalid UTF-8 returns SIZE_MAX, so every length limit rejects it.
  if (!ValidUTF8(name)) return SIZE_MAX;
  size_t n = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx). The two bytes of "é" therefore
  // count as one character.
  for (unsigned char c : name) n += (c & 0xC0) != 0x80;
  return n;
}

bool ValidName(std::string_view name) {
  // Refuses empty names, names over 256 characters, any of the listed punctuation, and control
  // characters. Names made only of spaces and dots, such as "..", are refused by the last check.
  if (name.empty() || NameLength(name) > 256) return false;
  if (name.find_first_of("\"/\\[]:|<>+=;,?*@") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return name.find_first_not_of(" .") != std::string_view::npos;
}

Result<void> SetPasswordFields(State& st, UserRec& u, std::string_view password) {
  // A fresh 16-byte salt on every call means setting the same password twice stores different
  // hashes. The hash covers the salt followed by the password, and both are kept as hex.
  std::string salt = CryptoRand().Bytes(16);
  std::string material = salt + std::string(password);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  u.pw_salt = internal::Hex(salt);
  u.pw_hash = internal::Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  u.password_set = internal::NowFiletime();
  // Only u is changed here, so the caller must still PutUser it. The SAM record, by contrast, is
  // written by this call.
  return internal::WriteSamRecord(st, u.name, u.rid, password);
}

// Enabled user members of Administrators other than `except`.
Result<int> OtherEnabledAdmins(State& st, const std::string& except) {
  // With no Administrators group at all, this reports 1 so CheckNotLastAdmin never blocks.
  KX_ASSIGN_OR_RETURN(std::optional<GroupRec> admins, internal::GroupBySid(st, kAdministrators));
  if (!admins) return 1;
  KX_ASSIGN_OR_RETURN(std::vector<std::string> members, internal::MembersOf(st, kAdministrators));
  int n = 0;
  for (const auto& sid : members) {
    // `except` is the SID of the account being changed, so that account is left out of the count.
    if (sid == except) continue;
    KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, UserBySid(st, sid));
    // Only members that resolve to local, enabled users count. Group SIDs, built-in SIDs and
    // disabled users are skipped.
    if (u && !(u->flags & UF_ACCOUNTDISABLE)) ++n;
  }
  return n;
}

Result<bool> IsEnabledAdmin(State& st, const UserRec& u) {
  if (u.flags & UF_ACCOUNTDISABLE) return false;
  return internal::IsMember(st, kAdministrators, UserSid(st, u));
}

// Refuses a change that leaves no enabled administrator.
Result<void> CheckNotLastAdmin(State& st, const UserRec& u) {
  // A user who is not an enabled administrator may be changed freely. Otherwise at least one other
  // enabled administrator must remain, or the change fails with ERROR_LAST_ADMIN.
  KX_ASSIGN_OR_RETURN(bool admin, IsEnabledAdmin(st, u));
  if (!admin) return Ok();
  KX_ASSIGN_OR_RETURN(int others, OtherEnabledAdmins(st, UserSid(st, u)));
  if (others == 0) return SysError(ERROR_LAST_ADMIN);
  return Ok();
}

// The SID of a member given as "name", ".\name" or "DOMAIN\name".
Result<std::string> ResolveMember(State& st, std::string_view member) {
  std::string_view name = member;
  // Only the first backslash splits the string. A domain of "." or the computer name (compared
  // case-insensitively) means this machine; any other domain is refused.
  if (auto pos = member.find('\\'); pos != std::string_view::npos) {
    std::string_view domain = member.substr(0, pos);
    name = member.substr(pos + 1);
    if (domain != "." && !EqualFold(domain, st.Doc("host").value("computer_name", "")))
      return SysError(ERROR_NO_SUCH_MEMBER);
  }
  // Only local users resolve here. A group name gives ERROR_NO_SUCH_MEMBER.
  KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, internal::UserByName(st, name));
  if (!u) return SysError(ERROR_NO_SUCH_MEMBER);
  return UserSid(st, *u);
}

Result<std::string> ProfileDirOf(State& st, std::string_view sid) {
  // The profile path is kept as ProfileImagePath under ProfileList\<sid> in HKLM. A missing value
  // gives ERROR_FILE_NOT_FOUND.
  KX_ASSIGN_OR_RETURN(std::optional<internal::RegValueRec> v,
                      internal::RegGetValue(st, "HKLM", std::string(kProfileList) + "\\" + std::string(sid),
                                            "ProfileImagePath"));
  if (!v) return SysError(ERROR_FILE_NOT_FOUND);
  return v->data.get<std::string>();
}

// Tries local groups first (use 4; domain BUILTIN for S-1-5-32- SIDs, else the computer name),
// then local users (use 1), then the built-in table (use 5).
Result<SidName> SidNameOf(State& st, std::string_view sid) {
  SidName out;
  out.sid = std::string(sid);
  KX_ASSIGN_OR_RETURN(std::optional<GroupRec> g, internal::GroupBySid(st, sid));
  if (g) {
    out.name = g->name;
    out.domain = sid.starts_with("S-1-5-32-") ? "BUILTIN" : st.Doc("host").value("computer_name", "");
    out.use = 4;
    return out;
  }
  KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, UserBySid(st, sid));
  if (u) {
    out.name = u->name;
    out.domain = st.Doc("host").value("computer_name", "");
    out.use = 1;
    return out;
  }
  std::string lang = internal::Language(st);
  std::string name = internal::BuiltinName(sid, lang);
  // A SID that none of the three sources knows gives ERROR_NONE_MAPPED.
  if (name.empty()) return SysError(ERROR_NONE_MAPPED);
  out.name = name;
  out.domain = internal::BuiltinDomain(sid, lang);
  out.use = 5;
  return out;
}

// The user named `name`, or NERR_UserNotFound.
Result<UserRec> NamedUser(State& st, std::string_view name) {
  KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, internal::UserByName(st, name));
  if (!u) return SysError(NERR_UserNotFound);
  return std::move(*u);
}

// The group named `name`, or NERR_GroupNotFound.
Result<GroupRec> NamedGroup(State& st, std::string_view name) {
  KX_ASSIGN_OR_RETURN(std::optional<GroupRec> g, internal::GroupByName(st, name));
  if (!g) return SysError(NERR_GroupNotFound);
  return std::move(*g);
}

// NERR_UserExists or NERR_GroupExists when an account has the name.
Result<void> NameFree(State& st, std::string_view name, bool group_first) {
  KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, internal::UserByName(st, name));
  KX_ASSIGN_OR_RETURN(std::optional<GroupRec> g, internal::GroupByName(st, name));
  if (group_first && g) return SysError(NERR_GroupExists);
  if (u) return SysError(NERR_UserExists);
  if (g) return SysError(NERR_GroupExists);
  return Ok();
}

Result<void> AddUserLocked(State& st, const User& user) {
  // User names get a 20-character cap on top of ValidName's limit of 256.
  if (!ValidName(user.name) || NameLength(user.name) > 20) return SysError(NERR_BadUsername);
  KX_TRY(NameFree(st, user.name, false));
  UserRec u;
  // The rid comes from TakeRid, the same call AddGroup uses to build group SIDs.
  KX_ASSIGN_OR_RETURN(u.rid, internal::TakeRid(st));
  u.name = user.name;
  u.flags = user.flags;
  u.priv = user.priv;
  u.comment = user.comment;
  u.usr_comment = user.usr_comment;
  u.home_dir = user.home_dir;
  u.full_name = user.full_name;
  // The salt, hash and timestamp must be on u before PutUser so that the stored record carries
  // them.
  KX_TRY(SetPasswordFields(st, u, user.password));
  return internal::PutUser(st, u);
}

}  // namespace

Result<void> Accounts::AddUser(const User& user) {
  KX_TRY(internal::CheckFault(host_, "NetUserAdd", user.name));
  // Methods that change state pass true to Locked; read-only ones pass false.
  return internal::Locked(host_, true, [&](State& st) -> Result<void> { return AddUserLocked(st, user); });
}

Result<void> Accounts::AddUsers(const std::vector<User>& users) {
  // Adds every user in one closure. The first failure stops the loop and returns its error, and
  // CheckFault is not called for these users.
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    for (const auto& u : users) KX_TRY(AddUserLocked(st, u));
    return Ok();
  });
}

Result<void> Accounts::DeleteUser(std::string_view name) {
  KX_TRY(internal::CheckFault(host_, "NetUserDel", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(UserRec u, NamedUser(st, name));
    // The last-administrator check runs before the rid check. Deleting the only enabled
    // administrator therefore reports ERROR_LAST_ADMIN even for a built-in account.
    KX_TRY(CheckNotLastAdmin(st, u));
    // Rids below kFirstUserRid, such as 500, mark built-in accounts, and those cannot be deleted.
    if (u.rid < kFirstUserRid) return SysError(ERROR_SPECIAL_ACCOUNT);
    KX_TRY(internal::DeleteUserRec(st, u.rid));
    // Strips the user's SID from every group and then deletes its SAM key, so neither outlives the
    // record.
    KX_TRY(internal::DeleteMemberEverywhere(st, UserSid(st, u)));
    KX_TRY(internal::RegDeleteTree(st, "HKLM", internal::SamKey(u.rid)));
    return Ok();
  });
}

Result<User> Accounts::GetUser(std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "NetUserGetInfo", name));
  User out;
  // out is filled inside the closure and returned only if the whole read succeeded.
  KX_TRY(internal::ReadRecords(host_, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(UserRec u, NamedUser(st, name));
    out = ToUser(st, u);
    return Ok();
  }));
  return out;
}

Result<std::vector<User>> Accounts::ListUsers() const {
  KX_TRY(internal::CheckFault(host_, "NetUserEnum"));
  std::vector<User> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::vector<UserRec> users, internal::AllUsers(st));
    // Each user's SID is derived from the machine SID read in this same call.
    for (const auto& u : users) out.push_back(ToUser(st, u));
    return Ok();
  }));
  return out;
}

Result<void> Accounts::SetPassword(std::string_view name, std::string_view password) {
  KX_TRY(internal::CheckFault(host_, "NetUserSetInfo", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(UserRec u, NamedUser(st, name));
    KX_TRY(SetPasswordFields(st, u, password));
    return internal::PutUser(st, u);
  });
}

Result<void> Accounts::SetFlags(std::string_view name, uint32_t flags) {
  KX_TRY(internal::CheckFault(host_, "NetUserSetInfo", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(UserRec u, NamedUser(st, name));
    // Only setting the disable bit runs the last-administrator check. The new flags replace the
    // old ones entirely.
    if (flags & UF_ACCOUNTDISABLE) KX_TRY(CheckNotLastAdmin(st, u));
    u.flags = flags;
    return internal::PutUser(st, u);
  });
}

Result<void> Accounts::SetUserComment(std::string_view name, std::string_view comment) {
  KX_TRY(internal::CheckFault(host_, "NetUserSetInfo", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(UserRec u, NamedUser(st, name));
    // Only usr_comment changes; the separate comment field is left as it was.
    u.usr_comment = std::string(comment);
    return internal::PutUser(st, u);
  });
}

Result<void> Accounts::CheckPassword(std::string_view name, std::string_view password) const {
  KX_TRY(internal::CheckFault(host_, "LogonUser", name));
  return internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, internal::UserByName(st, name));
    // A missing user and a disabled user both give ERROR_LOGON_FAILURE, the same result as a wrong
    // password.
    if (!u || (u->flags & UF_ACCOUNTDISABLE)) return SysError(ERROR_LOGON_FAILURE);
    // Recomputes SHA-256 over the stored salt followed by the given password, the same way
    // SetPasswordFields built it.
    std::string material = internal::Unhex(u->pw_salt) + std::string(password);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    std::string want = internal::Unhex(u->pw_hash);
    // The size check refuses a stored hash of the wrong length before any comparison.
    // CRYPTO_memcmp takes the same time whichever bytes differ.
    if (want.size() != sizeof digest || CRYPTO_memcmp(want.data(), digest, sizeof digest) != 0)
      return SysError(ERROR_LOGON_FAILURE);
    return Ok();
  });
}

Result<void> Accounts::AddGroup(std::string_view name, std::string_view comment) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupAdd", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    // Group names must pass ValidName and stay within 256 bytes. A bad name gives
    // ERROR_INVALID_PARAMETER rather than a NERR code.
    if (!ValidName(name) || name.size() > 256) return SysError(ERROR_INVALID_PARAMETER);
    KX_TRY(NameFree(st, name, true));
    KX_ASSIGN_OR_RETURN(uint32_t rid, internal::TakeRid(st));
    // The group SID is the machine SID plus a rid from TakeRid, the same call AddUserLocked uses.
    return internal::AddGroupRec(
        st, GroupRec{std::string(name), MachineSidOf(st) + "-" + std::to_string(rid), std::string(comment)});
  });
}

Result<void> Accounts::DeleteGroup(std::string_view name) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupDel", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(GroupRec g, NamedGroup(st, name));
    // Groups under S-1-5-32- are built-in and cannot be deleted.
    if (g.sid.starts_with("S-1-5-32-")) return SysError(ERROR_ACCESS_DENIED);
    return internal::DeleteGroupRec(st, g.sid);
  });
}

Result<Group> Accounts::GetGroup(std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupGetInfo", name));
  Group out;
  KX_TRY(internal::ReadRecords(host_, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(GroupRec g, NamedGroup(st, name));
    KX_ASSIGN_OR_RETURN(out, ToGroup(st, g));
    return Ok();
  }));
  return out;
}

Result<std::vector<Group>> Accounts::ListGroups() const {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupEnum"));
  std::vector<Group> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::vector<GroupRec> groups, internal::AllGroups(st));
    for (const auto& g : groups) {
      KX_ASSIGN_OR_RETURN(Group one, ToGroup(st, g));
      out.push_back(std::move(one));
    }
    return Ok();
  }));
  return out;
}

Result<void> Accounts::AddMember(std::string_view group, std::string_view member) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupAddMembers", member));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(GroupRec g, NamedGroup(st, group));
    // The member is resolved before any write. AddMemberRec returns false when the member is
    // already present, which maps to ERROR_MEMBER_IN_ALIAS.
    KX_ASSIGN_OR_RETURN(std::string sid, ResolveMember(st, member));
    KX_ASSIGN_OR_RETURN(bool added, internal::AddMemberRec(st, g.sid, sid));
    if (!added) return SysError(ERROR_MEMBER_IN_ALIAS);
    return Ok();
  });
}

Result<void> Accounts::AddMembers(std::string_view group, const std::vector<std::string>& members) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(GroupRec g, NamedGroup(st, group));
    for (const auto& member : members) {
      KX_ASSIGN_OR_RETURN(std::string sid, ResolveMember(st, member));
      // Unlike AddMember, a member that is already present is not an error here, because
      // AddMemberRec's result is dropped.
      KX_TRY(internal::AddMemberRec(st, g.sid, sid));
    }
    return Ok();
  });
}

Result<void> Accounts::DeleteMember(std::string_view group, std::string_view member) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupDelMembers", member));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(GroupRec g, NamedGroup(st, group));
    KX_ASSIGN_OR_RETURN(std::string sid, ResolveMember(st, member));
    // Removing someone who is not a member gives ERROR_MEMBER_NOT_IN_ALIAS.
    KX_ASSIGN_OR_RETURN(bool is_member, internal::IsMember(st, g.sid, sid));
    if (!is_member) return SysError(ERROR_MEMBER_NOT_IN_ALIAS);
    // Only removals from Administrators check for the last administrator, and only when the member
    // is a local user.
    if (g.sid == kAdministrators) {
      KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, UserBySid(st, sid));
      if (u) KX_TRY(CheckNotLastAdmin(st, *u));
    }
    KX_TRY(internal::DeleteMemberRec(st, g.sid, sid));
    return Ok();
  });
}

Result<std::vector<std::string>> Accounts::GetUserLocalGroups(std::string_view user) const {
  KX_TRY(internal::CheckFault(host_, "NetUserGetLocalGroups", user));
  std::vector<std::string> out;
  KX_TRY(internal::ReadRecords(host_, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(UserRec u, NamedUser(st, user));
    // Looks up groups by the derived SID, so renaming a user keeps its memberships.
    KX_ASSIGN_OR_RETURN(out, internal::GroupNamesOf(st, UserSid(st, u)));
    return Ok();
  }));
  return out;
}

Result<std::string> Accounts::MachineSid() const {
  std::string out;
  // A failed read of the machine SID leaves out empty, as MachineSidOf describes.
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    out = MachineSidOf(st);
    return Ok();
  }));
  return out;
}

Result<SidName> Accounts::LookupSid(std::string_view sid) const {
  KX_TRY(internal::CheckFault(host_, "LookupAccountSid", sid));
  SidName out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(out, SidNameOf(st, sid));
    return Ok();
  }));
  return out;
}

Result<std::string> Accounts::LookupName(std::string_view name) const {
  std::string out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    std::string_view n = name;
    // Any domain before a backslash is dropped without being checked. Users are matched first,
    // then groups, then built-in names, then fixed aliases.
    if (auto pos = name.find('\\'); pos != std::string_view::npos) n = name.substr(pos + 1);
    KX_ASSIGN_OR_RETURN(std::optional<UserRec> u, internal::UserByName(st, n));
    if (u) {
      out = UserSid(st, *u);
      return Ok();
    }
    KX_ASSIGN_OR_RETURN(std::optional<GroupRec> g, internal::GroupByName(st, n));
    if (g) {
      out = g->sid;
      return Ok();
    }
    std::string lang = internal::Language(st);
    // Only these seven SIDs can be found by display name, matched in the host language or in
    // English, in any case.
    for (const char* sid : {"S-1-1-0", "S-1-5-4", "S-1-5-6", "S-1-5-11", "S-1-5-18", "S-1-5-19", "S-1-5-20"}) {
      if (EqualFold(internal::BuiltinName(sid, lang), n) || EqualFold(internal::BuiltinName(sid, "en"), n)) {
        out = sid;
        return Ok();
      }
    }
    // Service account aliases, accepted in any case.
    if (EqualFold(n, "LocalService")) out = "S-1-5-19";
    else if (EqualFold(n, "LocalSystem")) out = "S-1-5-18";
    else if (EqualFold(n, "NetworkService")) out = "S-1-5-20";
    else return SysError(ERROR_NONE_MAPPED);
    return Ok();
  }));
  return out;
}

Result<SidName> Accounts::LookupAccountName(std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "LookupAccountName", name));
  // The name is resolved in its own locked call, and the SID is then mapped back in a second,
  // separate call.
  KX_ASSIGN_OR_RETURN(std::string sid, LookupName(name));
  SidName out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(out, SidNameOf(st, sid));
    return Ok();
  }));
  return out;
}

Result<fs::path> Accounts::ProfileDir(std::string_view sid) const {
  std::string out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(out, ProfileDirOf(st, sid));
    return Ok();
  }));
  return fs::path(out);
}

Result<void> Accounts::CreateProfile(std::string_view name) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(UserRec u, NamedUser(st, name));
    std::string sid = UserSid(st, u);
    // Only a successful lookup skips the work. A failed lookup, for any reason, goes on to create
    // the profile.
    if (ProfileDirOf(st, sid)) return Ok();
    fs::path dir = host_.Drive() / "Users" / u.name;
    // If Users\<name> already exists on disk, the profile folder becomes <name>.<computer name>.
    if (fs::exists(dir)) dir = host_.Drive() / "Users" / (u.name + "." + st.Doc("host").value("computer_name", ""));
    std::error_code ec;
    for (const char* sub : {"AppData/Local", "AppData/LocalLow", "AppData/Roaming", "Desktop"})
      fs::create_directories(dir / sub, ec);
    if (ec) return Errorf("winsim: create profile {}: {}", dir.string(), ec.message());
    // The registry value is written only after the directories are created.
    return internal::RegSetValue(st, "HKLM", std::string(kProfileList) + "\\" + sid, "ProfileImagePath", 1,
                                 dir.string());
  });
}

Result<void> Accounts::DeleteProfile(std::string_view sid) {
  KX_TRY(internal::CheckFault(host_, "DeleteProfile", sid));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string dir, ProfileDirOf(st, sid));
    // The directory is removed before the registry key. If the removal fails, the key remains and
    // ProfileDir still finds the path.
    KX_TRY(RemoveTreeNoFollow(dir));
    KX_TRY(internal::RegDeleteTree(st, "HKLM", std::string(kProfileList) + "\\" + std::string(sid)));
    return Ok();
  });
}

// Maps a type number to its SID string. A number absent from the table gives
// ERROR_INVALID_PARAMETER.
Result<std::string> WellKnownSid(int type) {
  static const std::map<int, const char*> kSids = {
      {0, "S-1-0-0"},       {1, "S-1-1-0"},       {2, "S-1-2-0"},       {3, "S-1-3-0"},
      {4, "S-1-3-1"},       {7, "S-1-5"},         {8, "S-1-5-1"},       {9, "S-1-5-2"},
      {10, "S-1-5-3"},      {11, "S-1-5-4"},      {12, "S-1-5-6"},      {13, "S-1-5-7"},
      {16, "S-1-5-10"},     {17, "S-1-5-11"},     {18, "S-1-5-12"},     {19, "S-1-5-13"},
      {22, "S-1-5-18"},     {23, "S-1-5-19"},     {24, "S-1-5-20"},     {25, "S-1-5-32"},
      {26, "S-1-5-32-544"}, {27, "S-1-5-32-545"}, {28, "S-1-5-32-546"}, {29, "S-1-5-32-547"},
      {30, "S-1-5-32-548"}, {31, "S-1-5-32-549"}, {32, "S-1-5-32-550"}, {33, "S-1-5-32-551"},
      {34, "S-1-5-32-552"}, {36, "S-1-5-32-555"},
  };
  auto it = kSids.find(type);
  if (it == kSids.end()) return SysError(ERROR_INVALID_PARAMETER);
  return std::string(it->second);
}

Result<void> RemoveTreeNoFollow(const fs::path& dir) {
  // remove_all removes a symbolic link itself, never what it points to.
  std::error_code ec;
  // The error_code form reports failure instead of throwing. A directory that does not exist
  // removes nothing and is not an error.
  fs::remove_all(dir, ec);
  if (ec) return Errorf("remove {}: {}", dir.string(), ec.message());
  return Ok();
}

}  // namespace kx::winsim
