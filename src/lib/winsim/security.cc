/*
 * Simulates Windows identities, access tokens, known folders and environment lookup for a host.
 * The current identity comes from the kUserEnv variable, or else the host document's default_user
 * (Administrator when unset). Resolve turns a name into user, domain and SID through Accounts.
 * Tokens live in one process-wide table behind a mutex. Handles start at 0x100 and grow by 4. One
 * shared snapshot of the process token makes integrity changes made through any process handle
 * visible through every other process handle. Folder paths prefer the real environment, then
 * derive from the host drive or the user's profile, creating the directories. Getenv and
 * ExpandEnvironmentStrings build on these.
 */
#include "lib/winsim/security.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "lib/winsim/accounts.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/services.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

namespace fs = std::filesystem;
using internal::EqualFold;

namespace {

// Maps one SID to every name it may be written as, including localized spellings, all matched
// case-insensitively.
struct WellKnownAccount {
  const char* sid;
  std::vector<const char*> names;
};

const std::vector<WellKnownAccount>& WellKnownAccounts() {
  static const std::vector<WellKnownAccount> kAccounts = {
      {"S-1-5-18", {"SYSTEM", "LocalSystem", "Système"}},
      {"S-1-5-19", {"LOCAL SERVICE", "LocalService", "SERVICE LOCAL"}},
      {"S-1-5-20", {"NETWORK SERVICE", "NetworkService", "SERVICE RÉSEAU"}},
  };
  return kAccounts;
}

// The identity for an account name, or ERROR_NONE_MAPPED.
Result<Identity> Resolve(const Host& host, std::string_view name) {
  // A well-known name is checked first, so "localsystem" resolves to S-1-5-18 without a user
  // lookup. The displayed name and domain come from LookupSid, not from the spelling given.
  for (const auto& w : WellKnownAccounts())
    for (const char* n : w.names)
      if (EqualFold(n, name)) {
        KX_ASSIGN_OR_RETURN(SidName sn, Accounts(host).LookupSid(w.sid));
        return Identity{sn.name, sn.domain, w.sid};
      }
  // Any other name must be a host user. GetUser's error, passed through, is the failure for an
  // unknown name.
  KX_ASSIGN_OR_RETURN(User u, Accounts(host).GetUser(name));
  KX_ASSIGN_OR_RETURN(SidName sn, Accounts(host).LookupSid(u.sid));
  return Identity{u.name, sn.domain, u.sid};
}

uint32_t DefaultIntegrity(const Host& host, const Identity& id) {
  // The three well-known service SIDs get 16384. A user whose local groups include the group
  // LookupSid names for S-1-5-32-544 gets 12288. Anyone else gets 8192, including when either
  // lookup fails.
  if (id.sid == "S-1-5-18" || id.sid == "S-1-5-19" || id.sid == "S-1-5-20") return 16384;
  auto groups = Accounts(host).GetUserLocalGroups(id.user);
  if (groups) {
    auto admins = Accounts(host).LookupSid("S-1-5-32-544");
    for (const auto& g : *groups)
      if (admins && EqualFold(g, admins->name)) return 12288;
  }
  return 8192;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Uses <= so the piece after the last comma is read. Empty pieces are skipped: "a,,b," gives
  // {"a","b"}, and "" gives nothing.
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct TokenTable {
  std::mutex mu;
  std::map<TokenHandle, TokenInfo> tokens;  // guarded by mu
  // Handles are never reused: each new token takes next and then advances it by 4, so the handles
  // run 0x100, 0x104, and so on.
  TokenHandle next = 0x100;                 // guarded by mu
  // The process's own token once opened: labels applied to it stick.
  std::optional<TokenInfo> process;         // guarded by mu
  // Marks handles that show the shared process snapshot rather than their own stored copy.
  std::map<TokenHandle, bool> is_process;   // guarded by mu
};

TokenTable& Tokens() {
  static TokenTable* t = new TokenTable;
  return *t;
}

Result<TokenInfo> ProcessToken(const Host& host) {
  KX_ASSIGN_OR_RETURN(Identity id, CurrentIdentity(host));
  TokenInfo info;
  info.user = id;
  info.groups.push_back("S-1-1-0");
  // A non-empty group list in the environment replaces the whole list, including the S-1-1-0 added
  // above. This reads back what TokenEnvironment writes for a child.
  if (const char* g = std::getenv(kTokenGroupsEnv); g && *g) {
    info.groups = SplitComma(g);
  } else {
    const char* svc = std::getenv(kServiceNameEnv);
    // With a service name in the environment the token gets S-1-5-6, otherwise S-1-5-4.
    info.groups.push_back(svc && *svc ? "S-1-5-6" : "S-1-5-4");
    info.groups.push_back("S-1-5-11");
  }
  if (const char* il = std::getenv(kIntegrityEnv); il && *il)
    info.integrity = static_cast<uint32_t>(std::strtoul(il, nullptr, 10));
  else
    info.integrity = DefaultIntegrity(host, id);
  return info;
}

TokenHandle Insert(TokenInfo info, bool process = false) {
  auto& t = Tokens();
  std::lock_guard lock(t.mu);
  TokenHandle h = t.next;
  t.next += 4;
  t.tokens[h] = std::move(info);
  if (process) t.is_process[h] = true;
  return h;
}

}  // namespace

Result<Identity> CurrentIdentity(const Host& host) {
  const char* u = std::getenv(kUserEnv);
  std::string name = u && *u ? u : "";
  if (name.empty()) {
    KX_TRY(internal::Locked(host, false, [&](internal::State& st) -> Result<void> {
      name = st.Doc("host").value("default_user", "Administrator");
      return Ok();
    }));
  }
  return Resolve(host, name);
}

Result<TokenHandle> OpenProcessToken(const Host& host) {
  KX_TRY(internal::CheckFault(host, "OpenProcessToken"));
  auto& t = Tokens();
  {
    std::lock_guard lock(t.mu);
    // After the first open, each call copies the stored snapshot under the lock and skips
    // rebuilding it from the environment and host.
    if (t.process) {
      TokenHandle h = t.next;
      t.next += 4;
      t.tokens[h] = *t.process;
      t.is_process[h] = true;
      return h;
    }
  }
  // Built outside the lock because it reads host state. If another thread stores its snapshot
  // first, that snapshot is kept, and GetTokenInfo shows it for every process handle.
  KX_ASSIGN_OR_RETURN(TokenInfo info, ProcessToken(host));
  {
    std::lock_guard lock(t.mu);
    if (!t.process) t.process = info;
  }
  return Insert(std::move(info), true);
}

Result<TokenHandle> LogonUser(std::string_view user, std::string_view domain, std::string_view password,
                              uint32_t logon_type, const Host& host) {
  KX_TRY(internal::CheckFault(host, "LogonUser", user));
  TokenInfo info;
  bool service_account = false;
  for (const auto& w : WellKnownAccounts())
    for (const char* n : w.names)
      if (EqualFold(n, user) && w.sid != std::string("S-1-5-18")) service_account = true;
  if (service_account) {
    // Only a service logon of NT AUTHORITY's service accounts, without password.
    if (logon_type != LOGON32_LOGON_SERVICE || !password.empty() ||
        !(EqualFold(domain, "NT AUTHORITY") || EqualFold(domain, "AUTORITE NT")))
      return SysError(ERROR_LOGON_FAILURE);
  } else {
    KX_TRY(Accounts(host).CheckPassword(user, password));
  }
  KX_ASSIGN_OR_RETURN(info.user, Resolve(host, user));
  // Group list fixed by logon type: a service logon adds S-1-5-6, any other adds S-1-5-4.
  info.groups = {"S-1-1-0", logon_type == LOGON32_LOGON_SERVICE ? "S-1-5-6" : "S-1-5-4", "S-1-5-11"};
  info.integrity = DefaultIntegrity(host, info.user);
  return Insert(std::move(info));
}

Result<TokenHandle> DuplicateTokenEx(TokenHandle token, uint32_t impersonation_level, uint32_t type) {
  auto& t = Tokens();
  std::lock_guard lock(t.mu);
  auto it = t.tokens.find(token);
  if (it == t.tokens.end()) return SysError(ERROR_INVALID_HANDLE);
  // The copy is taken from the handle's own entry and is not marked as a process handle, so later
  // integrity changes to the process snapshot do not reach it.
  TokenInfo copy = it->second;
  copy.type = type;
  copy.impersonation_level = impersonation_level;
  TokenHandle h = t.next;
  t.next += 4;
  t.tokens[h] = std::move(copy);
  return h;
}

Result<TokenInfo> GetTokenInfo(TokenHandle token) {
  auto& t = Tokens();
  std::lock_guard lock(t.mu);
  auto it = t.tokens.find(token);
  if (it == t.tokens.end()) return SysError(ERROR_INVALID_HANDLE);
  // A process handle shows the shared snapshot, so a label set through one process handle is seen
  // through all of them.
  if (t.is_process.count(token) && t.process) return *t.process;
  return it->second;
}

Result<void> SetTokenIntegrity(TokenHandle token, std::string_view label_sid) {
  if (!label_sid.starts_with("S-1-16-")) return SysError(ERROR_INVALID_PARAMETER);
  std::string rest(label_sid.substr(7));
  char* end = nullptr;
  unsigned long rid = std::strtoul(rest.c_str(), &end, 10);
  // Example: "S-1-16-8192" gives integrity 8192. "S-1-16-" (empty rest) and "S-1-16-12x" (text
  // left after the number) give ERROR_INVALID_PARAMETER.
  if (rest.empty() || *end != '\0') return SysError(ERROR_INVALID_PARAMETER);
  auto& t = Tokens();
  std::lock_guard lock(t.mu);
  auto it = t.tokens.find(token);
  if (it == t.tokens.end()) return SysError(ERROR_INVALID_HANDLE);
  it->second.integrity = static_cast<uint32_t>(rid);
  if (t.is_process.count(token) && t.process) t.process->integrity = static_cast<uint32_t>(rid);
  return Ok();
}

Result<void> CloseToken(TokenHandle token) {
  auto& t = Tokens();
  std::lock_guard lock(t.mu);
  if (t.tokens.erase(token) == 0) return SysError(ERROR_INVALID_HANDLE);
  // The process snapshot stays after its handles close, so a later OpenProcessToken returns the
  // same identity and label.
  t.is_process.erase(token);
  return Ok();
}

Result<std::vector<std::string>> TokenEnvironment(TokenHandle token) {
  KX_ASSIGN_OR_RETURN(TokenInfo info, GetTokenInfo(token));
  std::string groups;
  // Joins groups with commas so that SplitComma in ProcessToken reads the same list back.
  for (const auto& g : info.groups) groups += (groups.empty() ? "" : ",") + g;
  return std::vector<std::string>{std::string(kUserEnv) + "=" + info.user.user,
                                  std::string(kTokenGroupsEnv) + "=" + groups,
                                  std::string(kIntegrityEnv) + "=" + std::to_string(info.integrity)};
}

namespace {

Result<fs::path> ProfileOf(const Host& host, const Identity& id) {
  // Service SIDs have fixed profile paths under the host drive. Any other identity gets its
  // profile from Accounts, which creates the profile the first time.
  if (id.sid == "S-1-5-18") return host.Drive() / "Windows" / "System32" / "config" / "systemprofile";
  if (id.sid == "S-1-5-19") return host.Drive() / "Windows" / "ServiceProfiles" / "LocalService";
  if (id.sid == "S-1-5-20") return host.Drive() / "Windows" / "ServiceProfiles" / "NetworkService";
  Accounts acc(host);
  auto dir = acc.ProfileDir(id.sid);
  if (dir) return *dir;
  KX_TRY(acc.CreateProfile(id.user));
  return acc.ProfileDir(id.sid);
}

}  // namespace

Result<std::string> KnownFolderPath(KnownFolder folder, const Host& host) {
  KX_TRY(internal::CheckFault(host, "SHGetKnownFolderPath"));
  // A folder the real environment names is that one.
  auto real = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v && *v ? v : "";
  };
  std::string given;
  switch (folder) {
    case KnownFolder::LocalAppData: given = real("LOCALAPPDATA"); break;
    case KnownFolder::LocalAppDataLow:
      given = real("LOCALAPPDATA");
      // LocalLow is the sibling of the real LOCALAPPDATA: "/home/a/AppData/Local" gives
      // "/home/a/AppData/LocalLow".
      if (!given.empty()) given = (fs::path(given).parent_path() / "LocalLow").string();
      break;
    case KnownFolder::RoamingAppData: given = real("APPDATA"); break;
    case KnownFolder::ProgramData: given = real("ProgramData"); break;
    case KnownFolder::Profile: given = real("USERPROFILE"); break;
    case KnownFolder::Windows: given = real("SystemRoot"); break;
  }
  // A folder taken from the real environment is returned as given, and no directory is created for
  // it.
  if (!given.empty()) return given;
  fs::path p;
  if (folder == KnownFolder::ProgramData) {
    p = host.Drive() / "ProgramData";
  } else if (folder == KnownFolder::Windows) {
    p = host.Drive() / "Windows";
  } else {
    Result<Identity> id = CurrentIdentity(host);
    if (!id) return id.error();
    KX_ASSIGN_OR_RETURN(fs::path profile, ProfileOf(host, *id));
    switch (folder) {
      case KnownFolder::LocalAppData: p = profile / "AppData" / "Local"; break;
      case KnownFolder::LocalAppDataLow: p = profile / "AppData" / "LocalLow"; break;
      case KnownFolder::RoamingAppData: p = profile / "AppData" / "Roaming"; break;
      default: p = profile; break;
    }
  }
  // Derived folders are created with their parents. A failure to create them gives
  // ERROR_PATH_NOT_FOUND.
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return SysError(ERROR_PATH_NOT_FOUND);
  return p.string();
}

Result<std::string> KnownFolderPathForToken(TokenHandle token, KnownFolder folder, const Host& host) {
  KX_TRY(internal::CheckFault(host, "SHGetKnownFolderPath"));
  // These two folders do not depend on the user, so they take the process's path.
  if (folder == KnownFolder::ProgramData || folder == KnownFolder::Windows) return KnownFolderPath(folder, host);
  // Other folders ignore the environment and follow the token's user, so another account's folders
  // can be found.
  KX_ASSIGN_OR_RETURN(TokenInfo info, GetTokenInfo(token));
  KX_ASSIGN_OR_RETURN(fs::path p, ProfileOf(host, info.user));
  switch (folder) {
    case KnownFolder::LocalAppData: p /= fs::path("AppData") / "Local"; break;
    case KnownFolder::LocalAppDataLow: p /= fs::path("AppData") / "LocalLow"; break;
    case KnownFolder::RoamingAppData: p /= fs::path("AppData") / "Roaming"; break;
    default: break;
  }
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return SysError(ERROR_PATH_NOT_FOUND);
  return p.string();
}

std::string Getenv(std::string_view name, const Host& host) {
  std::string n(name);
  // A variable set in the process wins even when empty; only unset names are computed here.
  if (const char* v = std::getenv(n.c_str())) return v;  // set, even empty: as the process sees it
  auto folder = [&](KnownFolder f) {
    auto r = KnownFolderPath(f, host);
    return r ? *r : std::string();
  };
  if (EqualFold(n, "LOCALAPPDATA")) return folder(KnownFolder::LocalAppData);
  if (EqualFold(n, "APPDATA")) return folder(KnownFolder::RoamingAppData);
  if (EqualFold(n, "ProgramData") || EqualFold(n, "ALLUSERSPROFILE")) return folder(KnownFolder::ProgramData);
  if (EqualFold(n, "SystemRoot") || EqualFold(n, "windir")) return folder(KnownFolder::Windows);
  if (EqualFold(n, "USERPROFILE")) return folder(KnownFolder::Profile);
  if (EqualFold(n, "SystemDrive")) return host.Drive().string();
  if (EqualFold(n, "USERNAME")) {
    auto id = CurrentIdentity(host);
    return id ? id->user : std::string();
  }
  if (EqualFold(n, "COMPUTERNAME")) {
    std::string out;
    (void)internal::Locked(host, false, [&](internal::State& st) -> Result<void> {
      out = st.Doc("host").value("computer_name", "");
      return Ok();
    });
    return out;
  }
  return "";
}

std::string ExpandEnvironmentStrings(std::string_view text, const Host& host) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    // An empty name (from "%%") or a value that comes out empty counts as unknown.
    std::string value = name.empty() ? std::string() : Getenv(name, host);
    if (name.empty() || value.empty()) {
      // Unknown reference: keep it, and let its closing % start the next one.
      out.append(text.substr(open, close - open));
      i = close;
      continue;
    }
    out += value;
    i = close + 1;
  }
  // Text after the last reference, including a lone % with no closing partner, is copied
  // unchanged.
  out.append(text.substr(i));
  return out;
}

}  // namespace kx::winsim
