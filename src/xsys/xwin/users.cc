/*
 * Manages local users and groups through the simulated account database. Most operations first
 * convert each text argument to UTF-16, so a zero character is refused before anything else. They
 * then confirm the procedure's DLL with LazyProc::Find and call winsim::Accounts, and NetStatus
 * turns any Windows code into a NetApiError payload. Password changes are detected by hashing the
 * account's registry record, which is found by the relative id parsed from the SID. RemoveUser
 * reads the SID and profile directory before deleting the account, then removes the directory
 * without following links and deletes the profile.
 */
#include "xsys/xwin/users.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/errorf.h"
#include "base/text.h"
#include "base/utf8.h"
#include "lib/log/logger.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/registry.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

namespace fs = std::filesystem;

namespace {

// Each binding checks its own procedure before its call; Find looks only at whether the named DLL
// is present.
constexpr LazyProc procNetUserAdd("Netapi32.dll", "NetUserAdd");
constexpr LazyProc procNetUserDel("Netapi32.dll", "NetUserDel");
constexpr LazyProc procNetUserSetInfo("Netapi32.dll", "NetUserSetInfo");
constexpr LazyProc procNetUserEnum("Netapi32.dll", "NetUserEnum");
constexpr LazyProc procNetUserGetInfo("Netapi32.dll", "NetUserGetInfo");
constexpr LazyProc procNetUserGetLocalGroups("Netapi32.dll", "NetUserGetLocalGroups");
constexpr LazyProc procNetLocalGroupAdd("Netapi32.dll", "NetLocalGroupAdd");
constexpr LazyProc procNetLocalGroupDel("Netapi32.dll", "NetLocalGroupDel");
constexpr LazyProc procNetLocalGroupGetInfo("Netapi32.dll", "NetLocalGroupGetInfo");
constexpr LazyProc procNetLocalGroupAddMembers("Netapi32.dll", "NetLocalGroupAddMembers");
constexpr LazyProc procNetLocalGroupDelMembers("Netapi32.dll", "NetLocalGroupDelMembers");
constexpr LazyProc procCreateWellKnownSid("Advapi32.dll", "CreateWellKnownSid");
constexpr LazyProc procLookupAccountSidW("Advapi32.dll", "LookupAccountSidW");
constexpr LazyProc procLookupAccountNameW("Advapi32.dll", "LookupAccountNameW");
constexpr LazyProc procDeleteProfileW("userenv.dll", "DeleteProfileW");

// A status-returning account call: its Windows code becomes a NetApiError;
// a failure of the host itself passes unchanged.
Result<void> NetStatus(std::string_view source, const Result<void>& st) {
  if (st) return Ok();
  auto code = ErrnoOf(st.error());
  // No WinCode payload means the host failed rather than the account call, so that error is
  // returned as it stands.
  if (!code) return st.error();
  return NetApiCall(source, *code);
}

Result<void> CheckTexts(std::initializer_list<std::string_view> texts) {
  // The converted text is thrown away. Only a refusal matters here, such as one for a zero
  // character, and it stops the operation before any account call.
  for (auto t : texts) KX_TRY(UTF16FromString(t));
  return Ok();
}

// Sets the whole flag word, so bits set by other means, such as UF_LOCKOUT, are cleared.
// ERROR_LAST_ADMIN is logged with the caller's name from `what` and reported as success.
Result<void> SetFlagsLogged(std::string_view name, uint32_t flags, const char* what) {
  KX_TRY(CheckTexts({name}));
  KX_TRY(procNetUserSetInfo.Find());
  Result<void> st = NetStatus("NetUserSetInfo", winsim::Accounts().SetFlags(name, flags));
  if (!st) {
    // The status is read from the NetApiError payload that NetStatus attached.
    if (const auto* ne = st.error().As<NetApiError>(); ne && ne->Status == ERROR_LAST_ADMIN) {
      log::WithFields({{"username", name}, {"error", st.error()}}).Error(fmt::format("ERROR_LAST_ADMIN in {}()", what));
      return Ok();
    }
  }
  return st;
}

}  // namespace

std::string NetApiError::Name() const {
  switch (Status) {
    case 0: return "NERR_Success";
    case 5: return "ERROR_ACCESS_DENIED";
    case 8: return "ERROR_NOT_ENOUGH_MEMORY";
    case 87: return "ERROR_INVALID_PARAMETER";
    case 124: return "ERROR_INVALID_LEVEL";
    case 234: return "ERROR_MORE_DATA";
    case 1322: return "ERROR_LAST_ADMIN";
    case 1371: return "ERROR_SPECIAL_ACCOUNT";
    case 1378: return "ERROR_MEMBER_IN_ALIAS";
    case 1387: return "ERROR_NO_SUCH_MEMBER";
    case 1388: return "ERROR_INVALID_MEMBER";
    case 2123: return "NERR_BufTooSmall";
    case 2202: return "NERR_BadUsername";
    case 2203: return "NERR_BadPassword";
    case 2220: return "NERR_GroupNotFound";
    case 2221: return "NERR_UserNotFound";
    case 2223: return "NERR_GroupExists";
    case 2224: return "NERR_UserExists";
    case 2226: return "NERR_NotPrimary";
    case 2234: return "NERR_SpeGroupOp";
    case 2245: return "NERR_PasswordTooShort";
    case 2351: return "NERR_InvalidComputer";
    case 2452: return "NERR_LastAdmin";
    // A status without a name shows in decimal, then hex; for example, 1314 gives "1314 (522)".
    default: return fmt::format("{} ({:x})", Status, Status);
  }
}

std::string NetApiError::Error() const { return fmt::format("{} error: {}", Source, Name()); }

Result<void> NetApiCall(std::string_view source, NET_API_STATUS status) {
  if (status == 0) return Ok();
  // The message is the formatted text, and the struct rides along as payload so callers can read
  // Status.
  NetApiError e{std::string(source), status};
  return kx::Error(e.Error()).WithPayload(e);
}

Result<void> AddUser(std::string_view name, std::string_view password) {
  KX_TRY(CheckTexts({name, password}));
  KX_TRY(procNetUserAdd.Find());
  winsim::User u;
  u.name = std::string(name);
  u.password = std::string(password);
  u.priv = USER_PRIV_USER;
  // New accounts start disabled; EnableUser turns them on later.
  u.flags = DISABLED_USR_FLAGS;
  return NetStatus("NetUserAdd", winsim::Accounts().AddUser(u));
}

Result<void> EnableUser(std::string_view name) { return SetFlagsLogged(name, DEFAULT_USR_FLAGS, "EnableUser"); }

Result<void> DisableUser(std::string_view name) { return SetFlagsLogged(name, DISABLED_USR_FLAGS, "DisableUser"); }

// Logs ERROR_LAST_ADMIN but still returns it; other failures pass through without a log.
Result<void> ChangeUserPassword(std::string_view name, std::string_view password) {
  KX_TRY(CheckTexts({name, password}));
  KX_TRY(procNetUserSetInfo.Find());
  Result<void> st = NetStatus("NetUserSetInfo", winsim::Accounts().SetPassword(name, password));
  if (!st) {
    if (const auto* ne = st.error().As<NetApiError>(); ne && ne->Status == ERROR_LAST_ADMIN)
      log::WithFields({{"username", name}, {"error", st.error()}}).Error("ERROR_LAST_ADMIN in RotateUserCredential()");
  }
  return st;
}

Result<void> SetUserComment(std::string_view name, std::string_view comment) {
  KX_TRY(CheckTexts({name, comment}));
  KX_TRY(procNetUserSetInfo.Find());
  return NetStatus("NetUserSetInfo", winsim::Accounts().SetUserComment(name, comment));
}

Result<void> AddUserToGroup(std::string_view user, std::string_view group) {
  KX_TRY(CheckTexts({user, group}));
  KX_TRY(procNetLocalGroupAddMembers.Find());
  // Accounts().AddMember takes the group first, then the user.
  return NetStatus("NetLocalGroupAddMembers", winsim::Accounts().AddMember(group, user));
}

Result<void> RemoveUserFromGroup(std::string_view user, std::string_view group) {
  KX_TRY(CheckTexts({user, group}));
  KX_TRY(procNetLocalGroupDelMembers.Find());
  return NetStatus("NetLocalGroupDelMembers", winsim::Accounts().DeleteMember(group, user));
}

Result<void> AddGroup(std::string_view name, std::string_view comment) {
  KX_TRY(CheckTexts({name, comment}));
  KX_TRY(procNetLocalGroupAdd.Find());
  return NetStatus("NetLocalGroupAdd", winsim::Accounts().AddGroup(name, comment));
}

Result<void> RemoveGroup(std::string_view name) {
  KX_TRY(CheckTexts({name}));
  KX_TRY(procNetLocalGroupDel.Find());
  return NetStatus("NetLocalGroupDel", winsim::Accounts().DeleteGroup(name));
}

Result<Group> GetGroup(std::string_view name) {
  KX_TRY(CheckTexts({name}));
  KX_TRY(procNetLocalGroupGetInfo.Find());
  auto g = winsim::Accounts().GetGroup(name);
  // The failure goes through NetStatus to get its NetApiError, and only the error is kept.
  if (!g) return NetStatus("NetLocalGroupGetInfo", g.error()).error();
  // The name comes back as stored, so its letter case may differ from the one asked for.
  return Group{"", g->name, g->comment};
}

Result<std::vector<std::string>> GetLocalGroups(std::string_view user) {
  KX_TRY(CheckTexts({user}));
  KX_TRY(procNetUserGetLocalGroups.Find());
  auto groups = winsim::Accounts().GetUserLocalGroups(user);
  if (!groups) return NetStatus("NetUserGetLocalGroups", groups.error()).error();
  return *groups;
}

Result<std::map<std::string, uint32_t>> GetUsernameToUIDMapping() {
  KX_TRY(procNetUserEnum.Find());
  auto users = winsim::Accounts().ListUsers();
  if (!users) return NetStatus("NetUserEnum", users.error()).error();
  std::map<std::string, uint32_t> out;
  // Keyed by the stored name; each value is the relative id the simulated record carries.
  for (const auto& u : *users) out[u.name] = u.rid;
  return out;
}

Result<uint32_t> GetUserRelativeIdentifier(std::string_view name) {
  // Unlike the other operations, a zero character gives its own text error here, not
  // ERROR_INVALID_PARAMETER.
  if (!UTF16FromString(name))
    return Errorf("erorr while creating UTF16Ptr from string for username {}", Quote(name));
  KX_TRY(procNetUserGetInfo.Find());
  auto u = winsim::Accounts().GetUser(name);
  if (!u) return u.error();  // the system error with the status code
  std::string sid = u->sid;
  // The relative id is the text after the last dash. With no dash, rfind gives npos and adding one
  // wraps to zero, so the whole SID is parsed.
  std::string last = sid.substr(sid.rfind('-') + 1);
  int64_t rid = 0;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), rid);
  // Parsing into 64 bits lets a value beyond 32 bits be reported as out of range. Trailing
  // non-digits, as in "10x0", count as invalid syntax.
  if (ec != std::errc() || ptr != last.data() + last.size() || rid > INT32_MAX || rid < INT32_MIN) {
    Error cause(fmt::format("parsing {} as a number: {}", Quote(last),
                            ec == std::errc::result_out_of_range || rid > INT32_MAX || rid < INT32_MIN
                                ? "value out of range"
                                : "invalid syntax"));
    return cause.Wrap(fmt::format("error while parsing relative identifier string for username {}", Quote(name)));
  }
  // A negative id passes the range check, so it is refused here, before the cast to unsigned.
  if (rid < 0) return Errorf("received a negative relative identifier for username {}: {}", Quote(name), rid);
  return static_cast<uint32_t>(rid);
}

Result<std::string> GetCurrentPasswordHash(uint32_t rid) {
  // The record key ends in the relative id as eight lowercase hex digits; for example, 1000 gives
  // Users\000003e8.
  std::string key = fmt::format("SAM\\sam\\domains\\account\\Users\\{:08x}", rid);
  winsim::Registry reg;
  if (!reg.OpenKey(winsim::HKEY_LOCAL_MACHINE, key)) return Error("failed to open registry key");
  auto v = reg.GetValue(winsim::HKEY_LOCAL_MACHINE, key, "V");
  // Only a binary V value is hashed; a missing value or one of another type fails.
  if (!v || v->type != winsim::REG_BINARY) return Error("failed to get value from registry error");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v->data.data()), v->data.size(), digest);
  // The 32-byte digest becomes 64 hex characters. It changes whenever the stored record does, as
  // with a new password.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> GetCurrentPasswordHashByUsername(std::string_view name) {
  // A lookup failure is returned as is, and the registry is not read.
  KX_ASSIGN_OR_RETURN(uint32_t rid, GetUserRelativeIdentifier(name));
  return GetCurrentPasswordHash(rid);
}

Result<UserInfo4> GetUserInfo4(std::string_view name) {
  KX_TRY(CheckTexts({name}));
  KX_TRY(procNetUserGetInfo.Find());
  // A failure here is the system error with the status, not a NetApiError.
  KX_ASSIGN_OR_RETURN(winsim::User u, winsim::Accounts().GetUser(name));
  return UserInfo4{u.name, u.full_name, u.sid, u.usr_comment};
}

Result<AccountSid> LookupAccountName(std::string_view name) {
  KX_TRY(CheckTexts({name}));
  KX_TRY(procLookupAccountNameW.Find());
  KX_ASSIGN_OR_RETURN(winsim::SidName sn, winsim::Accounts().LookupAccountName(name));
  return AccountSid{sn.sid, sn.name, sn.domain};
}

Result<std::string> GetNameFromSid(int type) {
  // Each step runs in its own lambda, so KX_TRY's early return ends only the lambda and the
  // failure can still be logged below.
  auto sid = [&]() -> Result<std::string> {
    KX_TRY(procCreateWellKnownSid.Find());
    return winsim::WellKnownSid(type);
  }();
  if (!sid) {
    log::WithFields({{"sid", type}, {"error", sid.error()}}).Error("GetNameFromSid CreateWellKnownSid failed!");
    return sid.error();
  }
  auto name = [&]() -> Result<winsim::SidName> {
    KX_TRY(procLookupAccountSidW.Find());
    // The SID built above is looked up to get its account name in the host's language.
    return winsim::Accounts().LookupSid(*sid);
  }();
  if (!name) {
    log::WithFields({{"sid", type}, {"error", name.error()}, {"cchReferencedDomainName", 64}})
        .Error("GetNameFromSid LookupAccountSid failed!");
    return name.error();
  }
  // Only the name is returned; the domain is dropped.
  return name->name;
}

bool IsWellKnownSid(std::string_view sid) {
  constexpr std::string_view kAccountDomain = "S-1-5-21-";
  // Anything outside S-1-5-21-, including empty or malformed text, counts as well-known.
  if (!sid.starts_with(kAccountDomain)) return true;
  size_t dash = sid.rfind('-');
  std::string_view rid = sid.substr(dash + 1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(rid.data(), rid.data() + rid.size(), value);
  // An empty, non-numeric or out-of-range id, such as "10x0" or one past 32 bits, counts as
  // well-known.
  if (ec != std::errc() || end != rid.data() + rid.size() || rid.empty()) return true;
  // Three sub-authorities name the domain, the fourth the account.
  if (std::count(sid.begin() + kAccountDomain.size(), sid.end(), '-') != 3) return true;
  // Example: S-1-5-21-A-B-C-1000 has three dashes after the prefix and id 1000, so it is not
  // well-known, while ...-999 is.
  return value < kFirstUserRid;
}

// The checks run in a fixed order, and a name with several problems reports the first. For
// example, "a\0b" is reported for its control character.
Result<void> CheckUserName(std::string_view name) {
  if (name.empty()) return Error("the name is empty");
  // UTF-8 is checked first, so the loop below decodes only valid input.
  if (!ValidUTF8(name)) return Error("the name is not UTF-8");
  size_t chars = 0;
  // Counts characters, not bytes, so twenty two-byte é letters pass.
  for (size_t i = 0, width = 0; i < name.size(); i += width) {
    char32_t r = DecodeRune(name, i, &width);
    if (r < 0x20 || r == 0x7F) return Errorf("the name holds the control character U+{:04X}", static_cast<uint32_t>(r));
    ++chars;
  }
  if (chars > 20) return Errorf("the name has {} characters, more than 20", chars);
  // Only ASCII characters are listed, so a byte search cannot match inside a multi-byte character.
  if (size_t bad = name.find_first_of("\"/\\[]:;|=,+*?<>"); bad != std::string_view::npos)
    return Errorf("the name holds the character '{}'", name[bad]);
  // Names such as "..." or " . " are refused; any other character makes the name pass this check.
  if (name.find_first_not_of(". ") == std::string_view::npos) return Error("the name is only dots and spaces");
  return Ok();
}

Result<void> RemoveUser(std::string_view name, std::string_view sid) {
  // Both texts, including an empty SID, must be free of zero characters.
  KX_TRY(CheckTexts({name, sid}));
  // The home directory is the one Windows associates with the account's SID
  // (its profile); an account without a profile has no home to clean up.
  std::string homedir;
  {
    // The lookup runs before deletion, because afterwards the profile directory can no longer be
    // reached from the name.
    auto u = winsim::Accounts().GetUser(name);
    if (!u) {
      log::WithFields({{"username", name}, {"error", u.error()}}).Error("Failed to lookup user information");
      return u.error();
    }
    // The name may have come to mean another account since the SID was read.
    if (!sid.empty() && u->sid != sid)
      return Errorf("RemoveUser: the account named '{}' is {}, not {}", name, u->sid, sid);
    // Without a profile, homedir stays empty and only the account is deleted.
    if (auto dir = winsim::Accounts().ProfileDir(u->sid)) homedir = dir->string();
  }
  KX_TRY(procNetUserDel.Find());
  // A failed deletion returns before anything on disk is touched.
  KX_TRY(NetStatus("NetUserDel", winsim::Accounts().DeleteUser(name)));

  if (homedir.empty()) return Ok();
  // symlink_status does not follow a link, so a home that is itself a link is examined as the
  // link.
  std::error_code ec;
  (void)fs::symlink_status(homedir, ec);
  // A home that is already gone counts as cleaned up.
  if (ec == std::errc::no_such_file_or_directory) return Ok();
  if (ec) {
    Error err = Errorf("lstat {}: {}", homedir, ec.message());
    log::WithFields({{"homedir", homedir}, {"error", err}}).Error("Failed to get homedir information");
    return err;
  }
  // By this point the account is deleted. Without a SID, the directory and profile are left in
  // place, and the error says so.
  if (sid.empty()) return Error("failed to cleanup after user, sid is empty");
  // Links inside the home are removed without touching what they point to.
  if (Result<void> st = winsim::RemoveTreeNoFollow(homedir); !st) {
    log::WithFields({{"username", name}, {"homedir", homedir}, {"error", st.error()}})
        .Error("Failed to remove home directory");
    return st;
  }
  Result<void> st = procDeleteProfileW.Find();
  // The profile is deleted only when its DLL is present; either failure is logged and returned.
  if (st) st = winsim::Accounts().DeleteProfile(sid);
  if (!st) {
    log::WithFields({{"username", name}, {"sid", sid}, {"error", st.error()}}).Error("Failed to delete profile");
    return st;
  }
  return Ok();
}

}  // namespace kx::xsys::xwin
