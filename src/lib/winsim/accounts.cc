#include "lib/winsim/accounts.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <map>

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

std::string BuiltinName(std::string_view sid, std::string_view language) {
  for (const auto& b : kBuiltins)
    if (sid == b.sid) return language == "fr" ? b.fr : b.en;
  return "";
}

std::string BuiltinDomain(std::string_view sid, std::string_view language) {
  if (sid.starts_with("S-1-5-32")) return "BUILTIN";
  if (sid.starts_with("S-1-5-")) return language == "fr" ? "AUTORITE NT" : "NT AUTHORITY";
  return "";
}

std::string Language(State& st) { return st.Doc("host").value("language", "en"); }

}  // namespace internal

namespace {

constexpr const char* kAdministrators = "S-1-5-32-544";
// Accounts below this relative id are the ones Windows makes itself.
constexpr uint32_t kFirstUserRid = 1000;
constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

std::string MachineSidOf(State& st) { return st.Doc("host").value("machine_sid", ""); }

json& Users(State& st) {
  json& a = st.Doc("accounts");
  if (!a.contains("users")) a["users"] = json::array();
  return a["users"];
}

json& Groups(State& st) {
  json& a = st.Doc("accounts");
  if (!a.contains("groups")) a["groups"] = json::array();
  return a["groups"];
}

bool NameIs(const json& o, std::string_view name) {
  auto it = o.find("name");
  return it != o.end() && it->is_string() && EqualFold(it->get_ref<const std::string&>(), name);
}

// Lookups by name and memberships by SID over one version of the accounts
// document, built on first use in a reading transaction: a read-mostly host
// with many accounts then answers each call without walking every list.
struct Index {
  std::weak_ptr<const json> doc;
  std::unordered_map<std::string, size_t> users, groups;     // lower-case name -> position
  std::unordered_map<std::string, std::vector<size_t>> of;  // member SID -> group positions
};

std::shared_ptr<const Index> IndexOf(State& st) {
  std::shared_ptr<const json> doc = st.ReadOnly("accounts");
  if (!doc || !doc->is_object()) return nullptr;
  static std::mutex mu;
  static std::shared_ptr<const Index> last;
  std::lock_guard lock(mu);
  if (last && last->doc.lock() == doc) return last;
  auto idx = std::make_shared<Index>();
  idx->doc = doc;
  auto names = [](const json& list, std::unordered_map<std::string, size_t>& out) {
    if (!list.is_array()) return;
    for (size_t i = 0; i < list.size(); ++i)
      if (auto n = list[i].find("name"); n != list[i].end() && n->is_string()) out.emplace(internal::Lower(n->get_ref<const std::string&>()), i);
  };
  if (auto u = doc->find("users"); u != doc->end()) names(*u, idx->users);
  if (auto g = doc->find("groups"); g != doc->end() && g->is_array()) {
    names(*g, idx->groups);
    for (size_t i = 0; i < g->size(); ++i)
      if (auto m = (*g)[i].find("members"); m != (*g)[i].end() && m->is_array())
        for (const auto& sid : *m)
          if (sid.is_string()) idx->of[sid.get<std::string>()].push_back(i);
  }
  last = idx;
  return idx;
}

json* Find(json& list, const std::unordered_map<std::string, size_t>* index, std::string_view name) {
  if (index) {
    auto it = index->find(internal::Lower(name));
    return it == index->end() ? nullptr : &list[it->second];
  }
  for (auto& o : list)
    if (NameIs(o, name)) return &o;
  return nullptr;
}

json* FindUser(State& st, std::string_view name) {
  json& users = Users(st);
  std::shared_ptr<const Index> idx = IndexOf(st);
  return Find(users, idx ? &idx->users : nullptr, name);
}

json* FindGroup(State& st, std::string_view name) {
  json& groups = Groups(st);
  std::shared_ptr<const Index> idx = IndexOf(st);
  return Find(groups, idx ? &idx->groups : nullptr, name);
}

std::string UserSid(State& st, const json& u) {
  return MachineSidOf(st) + "-" + std::to_string(u.value("rid", 0u));
}

User ToUser(State& st, const json& u) {
  User out;
  out.name = u.value("name", "");
  out.flags = u.value("flags", 0u);
  out.priv = u.value("priv", 0u);
  out.comment = u.value("comment", "");
  out.usr_comment = u.value("usr_comment", "");
  out.home_dir = u.value("home_dir", "");
  out.full_name = u.value("full_name", "");
  out.rid = u.value("rid", 0u);
  out.sid = UserSid(st, u);
  out.password_set = u.value("password_set", int64_t{0});
  return out;
}

Group ToGroup(const json& g) {
  Group out;
  out.name = g.value("name", "");
  out.comment = g.value("comment", "");
  out.sid = g.value("sid", "");
  for (const auto& m : g.value("members", json::array())) out.members.push_back(m.get<std::string>());
  return out;
}

// Characters, not bytes; invalid UTF-8 counts as too long.
size_t NameLength(std::string_view name) {
  if (!ValidUTF8(name)) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : name) n += (c & 0xC0) != 0x80;
  return n;
}

bool ValidName(std::string_view name) {
  if (name.empty() || NameLength(name) > 256) return false;
  if (name.find_first_of("\"/\\[]:|<>+=;,?*@") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return name.find_first_not_of(" .") != std::string_view::npos;
}

void SetPasswordFields(State& st, json& u, std::string_view password) {
  std::string salt = CryptoRand().Bytes(16);
  std::string material = salt + std::string(password);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  u["pw_salt"] = internal::Hex(salt);
  u["pw_hash"] = internal::Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  u["password_set"] = internal::NowFiletime();
  internal::WriteSamRecord(st.Doc("registry"), u.value("name", ""), u.value("rid", 0u), password);
}

// Enabled user members of Administrators other than `except`.
int OtherEnabledAdmins(State& st, const std::string& except) {
  json* admins = nullptr;
  for (auto& g : Groups(st))
    if (g.value("sid", "") == kAdministrators) admins = &g;
  if (!admins) return 1;
  int n = 0;
  for (const auto& m : (*admins)["members"]) {
    std::string sid = m.get<std::string>();
    if (sid == except) continue;
    for (auto& u : Users(st))
      if (UserSid(st, u) == sid && !(u.value("flags", 0u) & UF_ACCOUNTDISABLE)) ++n;
  }
  return n;
}

bool IsEnabledAdmin(State& st, json& u) {
  if (u.value("flags", 0u) & UF_ACCOUNTDISABLE) return false;
  std::string sid = UserSid(st, u);
  for (auto& g : Groups(st))
    if (g.value("sid", "") == kAdministrators)
      for (const auto& m : g["members"])
        if (m.get<std::string>() == sid) return true;
  return false;
}

// The SID of a member given as "name", ".\name" or "DOMAIN\name".
Result<std::string> ResolveMember(State& st, std::string_view member) {
  std::string_view name = member;
  if (auto pos = member.find('\\'); pos != std::string_view::npos) {
    std::string_view domain = member.substr(0, pos);
    name = member.substr(pos + 1);
    if (domain != "." && !EqualFold(domain, st.Doc("host").value("computer_name", "")))
      return SysError(ERROR_NO_SUCH_MEMBER);
  }
  json* u = FindUser(st, name);
  if (!u) return SysError(ERROR_NO_SUCH_MEMBER);
  return UserSid(st, *u);
}

Result<std::string> ProfileDirOf(State& st, std::string_view sid) {
  json* key = internal::RegFindKey(st.Doc("registry"), "HKLM", std::string(kProfileList) + "\\" + std::string(sid));
  if (!key) return SysError(ERROR_FILE_NOT_FOUND);
  const json& values = (*key)["values"];
  auto it = values.find("profileimagepath");
  if (it == values.end()) return SysError(ERROR_FILE_NOT_FOUND);
  return (*it)["data"].get<std::string>();
}

Result<SidName> SidNameOf(State& st, std::string_view sid) {
  SidName out;
  out.sid = std::string(sid);
  std::string lang = internal::Language(st);
  for (const auto& g : Groups(st))
    if (g.value("sid", "") == sid) {
      out.name = g.value("name", "");
      out.domain = sid.starts_with("S-1-5-32-") ? "BUILTIN" : st.Doc("host").value("computer_name", "");
      out.use = 4;
      return out;
    }
  for (const auto& u : Users(st))
    if (UserSid(st, u) == sid) {
      out.name = u.value("name", "");
      out.domain = st.Doc("host").value("computer_name", "");
      out.use = 1;
      return out;
    }
  std::string name = internal::BuiltinName(sid, lang);
  if (name.empty()) return SysError(ERROR_NONE_MAPPED);
  out.name = name;
  out.domain = internal::BuiltinDomain(sid, lang);
  out.use = 5;
  return out;
}

}  // namespace

namespace {

Result<void> AddUserLocked(State& st, const User& user) {
  if (!ValidName(user.name) || NameLength(user.name) > 20) return SysError(NERR_BadUsername);
  if (FindUser(st, user.name)) return SysError(NERR_UserExists);
  if (FindGroup(st, user.name)) return SysError(NERR_GroupExists);
  json& host = st.Doc("host");
  uint32_t rid = host.value("next_rid", 1000u);
  host["next_rid"] = rid + 1;
  json u{{"name", user.name},       {"rid", rid},
         {"flags", user.flags},     {"priv", user.priv},
         {"comment", user.comment}, {"usr_comment", user.usr_comment},
         {"home_dir", user.home_dir}, {"full_name", user.full_name}};
  SetPasswordFields(st, u, user.password);
  Users(st).push_back(std::move(u));
  return Ok();
}

}  // namespace

Result<void> Accounts::AddUser(const User& user) {
  KX_TRY(internal::CheckFault(host_, "NetUserAdd", user.name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> { return AddUserLocked(st, user); });
}

Result<void> Accounts::AddUsers(const std::vector<User>& users) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    for (const auto& u : users) KX_TRY(AddUserLocked(st, u));
    return Ok();
  });
}

Result<void> Accounts::DeleteUser(std::string_view name) {
  KX_TRY(internal::CheckFault(host_, "NetUserDel", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& users = Users(st);
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const json& u) { return EqualFold(u.value("name", ""), name); });
    if (it == users.end()) return SysError(NERR_UserNotFound);
    std::string sid = UserSid(st, *it);
    if (IsEnabledAdmin(st, *it) && OtherEnabledAdmins(st, sid) == 0) return SysError(ERROR_LAST_ADMIN);
    if (it->value("rid", 0u) < kFirstUserRid) return SysError(ERROR_SPECIAL_ACCOUNT);
    uint32_t rid = it->value("rid", 0u);
    users.erase(it);
    for (auto& g : Groups(st)) {
      json& m = g["members"];
      m.erase(std::remove(m.begin(), m.end(), json(sid)), m.end());
    }
    internal::RegDeleteTree(st.Doc("registry"), "HKLM", internal::SamKey(rid));
    return Ok();
  });
}

Result<User> Accounts::GetUser(std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "NetUserGetInfo", name));
  User out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    json* u = FindUser(st, name);
    if (!u) return SysError(NERR_UserNotFound);
    out = ToUser(st, *u);
    return Ok();
  }));
  return out;
}

Result<std::vector<User>> Accounts::ListUsers() const {
  KX_TRY(internal::CheckFault(host_, "NetUserEnum"));
  std::vector<User> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& u : Users(st)) out.push_back(ToUser(st, u));
    return Ok();
  }));
  return out;
}

Result<void> Accounts::SetPassword(std::string_view name, std::string_view password) {
  KX_TRY(internal::CheckFault(host_, "NetUserSetInfo", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* u = FindUser(st, name);
    if (!u) return SysError(NERR_UserNotFound);
    SetPasswordFields(st, *u, password);
    return Ok();
  });
}

Result<void> Accounts::SetFlags(std::string_view name, uint32_t flags) {
  KX_TRY(internal::CheckFault(host_, "NetUserSetInfo", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* u = FindUser(st, name);
    if (!u) return SysError(NERR_UserNotFound);
    if ((flags & UF_ACCOUNTDISABLE) && IsEnabledAdmin(st, *u) &&
        OtherEnabledAdmins(st, UserSid(st, *u)) == 0)
      return SysError(ERROR_LAST_ADMIN);
    (*u)["flags"] = flags;
    return Ok();
  });
}

Result<void> Accounts::SetUserComment(std::string_view name, std::string_view comment) {
  KX_TRY(internal::CheckFault(host_, "NetUserSetInfo", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* u = FindUser(st, name);
    if (!u) return SysError(NERR_UserNotFound);
    (*u)["usr_comment"] = comment;
    return Ok();
  });
}

Result<void> Accounts::CheckPassword(std::string_view name, std::string_view password) const {
  KX_TRY(internal::CheckFault(host_, "LogonUser", name));
  return internal::Locked(host_, false, [&](State& st) -> Result<void> {
    json* u = FindUser(st, name);
    if (!u || ((*u).value("flags", 0u) & UF_ACCOUNTDISABLE)) return SysError(ERROR_LOGON_FAILURE);
    std::string material = internal::Unhex(u->value("pw_salt", "")) + std::string(password);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    std::string want = internal::Unhex(u->value("pw_hash", ""));
    if (want.size() != sizeof digest || CRYPTO_memcmp(want.data(), digest, sizeof digest) != 0)
      return SysError(ERROR_LOGON_FAILURE);
    return Ok();
  });
}

Result<void> Accounts::AddGroup(std::string_view name, std::string_view comment) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupAdd", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    if (!ValidName(name) || name.size() > 256) return SysError(ERROR_INVALID_PARAMETER);
    if (FindGroup(st, name)) return SysError(NERR_GroupExists);
    if (FindUser(st, name)) return SysError(NERR_UserExists);
    json& host = st.Doc("host");
    uint32_t rid = host.value("next_rid", 1000u);
    host["next_rid"] = rid + 1;
    Groups(st).push_back(json{{"name", name},
                              {"sid", MachineSidOf(st) + "-" + std::to_string(rid)},
                              {"comment", comment},
                              {"members", json::array()}});
    return Ok();
  });
}

Result<void> Accounts::DeleteGroup(std::string_view name) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupDel", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json& groups = Groups(st);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const json& g) { return EqualFold(g.value("name", ""), name); });
    if (it == groups.end()) return SysError(NERR_GroupNotFound);
    if (it->value("sid", "").starts_with("S-1-5-32-")) return SysError(ERROR_ACCESS_DENIED);
    groups.erase(it);
    return Ok();
  });
}

Result<Group> Accounts::GetGroup(std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupGetInfo", name));
  Group out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    json* g = FindGroup(st, name);
    if (!g) return SysError(NERR_GroupNotFound);
    out = ToGroup(*g);
    return Ok();
  }));
  return out;
}

Result<std::vector<Group>> Accounts::ListGroups() const {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupEnum"));
  std::vector<Group> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    for (const auto& g : Groups(st)) out.push_back(ToGroup(g));
    return Ok();
  }));
  return out;
}

Result<void> Accounts::AddMember(std::string_view group, std::string_view member) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupAddMembers", member));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* g = FindGroup(st, group);
    if (!g) return SysError(NERR_GroupNotFound);
    KX_ASSIGN_OR_RETURN(std::string sid, ResolveMember(st, member));
    json& m = (*g)["members"];
    if (std::find(m.begin(), m.end(), json(sid)) != m.end()) return SysError(ERROR_MEMBER_IN_ALIAS);
    m.push_back(sid);
    return Ok();
  });
}

Result<void> Accounts::AddMembers(std::string_view group, const std::vector<std::string>& members) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* g = FindGroup(st, group);
    if (!g) return SysError(NERR_GroupNotFound);
    json& m = (*g)["members"];
    std::set<std::string> have;
    for (const auto& x : m) have.insert(x.get<std::string>());
    std::unordered_map<std::string, std::string> sids;  // lower-case name -> SID
    for (const auto& u : Users(st)) sids.emplace(internal::Lower(u.value("name", "")), UserSid(st, u));
    for (const auto& member : members) {
      std::string sid;
      if (auto it = sids.find(internal::Lower(member)); it != sids.end()) {
        sid = it->second;
      } else {
        KX_ASSIGN_OR_RETURN(sid, ResolveMember(st, member));
      }
      if (have.insert(sid).second) m.push_back(sid);
    }
    return Ok();
  });
}

Result<void> Accounts::DeleteMember(std::string_view group, std::string_view member) {
  KX_TRY(internal::CheckFault(host_, "NetLocalGroupDelMembers", member));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    json* g = FindGroup(st, group);
    if (!g) return SysError(NERR_GroupNotFound);
    KX_ASSIGN_OR_RETURN(std::string sid, ResolveMember(st, member));
    json& m = (*g)["members"];
    auto it = std::find(m.begin(), m.end(), json(sid));
    if (it == m.end()) return SysError(ERROR_MEMBER_NOT_IN_ALIAS);
    if (g->value("sid", "") == kAdministrators) {
      json* u = nullptr;
      for (auto& x : Users(st))
        if (UserSid(st, x) == sid) u = &x;
      if (u && IsEnabledAdmin(st, *u) && OtherEnabledAdmins(st, sid) == 0)
        return SysError(ERROR_LAST_ADMIN);
    }
    m.erase(it);
    return Ok();
  });
}

Result<std::vector<std::string>> Accounts::GetUserLocalGroups(std::string_view user) const {
  KX_TRY(internal::CheckFault(host_, "NetUserGetLocalGroups", user));
  std::vector<std::string> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    json* u = FindUser(st, user);
    if (!u) return SysError(NERR_UserNotFound);
    std::string sid = UserSid(st, *u);
    json& groups = Groups(st);
    if (std::shared_ptr<const Index> idx = IndexOf(st)) {
      if (auto it = idx->of.find(sid); it != idx->of.end())
        for (size_t i : it->second) out.push_back(groups[i].value("name", ""));
      return Ok();
    }
    for (const auto& g : groups)
      for (const auto& m : g["members"])
        if (m.is_string() && m.get_ref<const std::string&>() == sid) out.push_back(g.value("name", ""));
    return Ok();
  }));
  return out;
}

Result<std::string> Accounts::MachineSid() const {
  std::string out;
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
    if (auto pos = name.find('\\'); pos != std::string_view::npos) n = name.substr(pos + 1);
    if (json* u = FindUser(st, n)) {
      out = UserSid(st, *u);
      return Ok();
    }
    if (json* g = FindGroup(st, n)) {
      out = g->value("sid", "");
      return Ok();
    }
    std::string lang = internal::Language(st);
    for (const char* sid : {"S-1-1-0", "S-1-5-4", "S-1-5-6", "S-1-5-11", "S-1-5-18", "S-1-5-19", "S-1-5-20"}) {
      if (EqualFold(internal::BuiltinName(sid, lang), n) || EqualFold(internal::BuiltinName(sid, "en"), n)) {
        out = sid;
        return Ok();
      }
    }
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
    json* u = FindUser(st, name);
    if (!u) return SysError(NERR_UserNotFound);
    std::string sid = UserSid(st, *u);
    if (ProfileDirOf(st, sid)) return Ok();
    std::string stored = u->value("name", "");
    fs::path dir = host_.Drive() / "Users" / stored;
    if (fs::exists(dir)) dir = host_.Drive() / "Users" / (stored + "." + st.Doc("host").value("computer_name", ""));
    std::error_code ec;
    for (const char* sub : {"AppData/Local", "AppData/LocalLow", "AppData/Roaming", "Desktop"})
      fs::create_directories(dir / sub, ec);
    if (ec) return Errorf("winsim: create profile {}: {}", dir.string(), ec.message());
    internal::RegSetValue(st.Doc("registry"), "HKLM", std::string(kProfileList) + "\\" + sid,
                          "ProfileImagePath", 1, dir.string());
    return Ok();
  });
}

Result<void> Accounts::DeleteProfile(std::string_view sid) {
  KX_TRY(internal::CheckFault(host_, "DeleteProfile", sid));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string dir, ProfileDirOf(st, sid));
    KX_TRY(RemoveTreeNoFollow(dir));
    internal::RegDeleteTree(st.Doc("registry"), "HKLM", std::string(kProfileList) + "\\" + std::string(sid));
    return Ok();
  });
}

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
  fs::remove_all(dir, ec);
  if (ec) return Errorf("remove {}: {}", dir.string(), ec.message());
  return Ok();
}

}  // namespace kx::winsim
