/*
 * Typed readers for the attribute maps of users, groups, trusts and entitlements. A small set of
 * helper functions finds a named attribute, checks its JSON type and turns a bad type into a fixed
 * message naming the kind, the attribute and the JSON type. The "must" readers treat a missing key
 * as an error, while the "get" readers return a default value. Each accessor calls exactly one
 * reader, passing its kind and attribute name. Statuses map between text and enum through the
 * position of the text in kStatusTexts. The file also holds the option flags, the merge of admin
 * attributes, the JSON form of the entitlements record and the texts of account events.
 */
#include "osedit/models/models.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/json.h"
#include "base/text.h"
#include "osedit/ospass/ospass.h"

namespace kx::osedit::models {
namespace {

using nlohmann::json;

// The readers: `kind` is "user", "group", "trust" or "entitlement", and every
// message names the kind, the attribute and, for a value of the wrong kind,
// its JSON type name.

const json* Find(const Attributes& a, std::string_view name) {
  // Returns a pointer into the map, valid only while the map is unchanged, or null when the name
  // is absent.
  auto it = a.find(std::string(name));
  return it == a.end() ? nullptr : &it->second.json();
}

Error Empty(std::string_view kind, std::string_view name) {
  // Also used for a missing key, so an absent attribute and "" give the same message.
  return Errorf("{}: {} is empty", kind, name);
}

Error WrongKind(std::string_view kind, std::string_view name, std::string_view what,
                const json& v) {
  return Errorf("{}: {} is not {} ({})", kind, name, what, v.type_name());
}

// The integer part of a JSON number, when it fits a signed 64-bit value.
std::optional<int64_t> IntegerPart(const json& v) {
  // Unsigned values are checked first: 18446744073709551615 exceeds INT64_MAX and yields nullopt
  // rather than wrapping to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Only reached for floating values (callers pass numbers only); trunc rounds toward zero, so
  // 3600.9 gives 3600 and -5.5 gives -5.
  double d = std::trunc(v.get<double>());
  // The range is [-2^63, 2^63) because 2^63 itself does not fit int64; writing the test as a
  // negation also rejects NaN, and 1e30 yields nullopt.
  if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(d);
}

Result<std::string> mustGetString(const Attributes& a, std::string_view kind,
                                  std::string_view name) {
  const json* v = Find(a, name);
  if (v == nullptr) return Empty(kind, name);
  if (!v->is_string()) return WrongKind(kind, name, "a string", *v);
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return Empty(kind, name);
  return s;
}

Result<std::string> getString(const Attributes& a, std::string_view kind, std::string_view name) {
  const json* v = Find(a, name);
  // A missing key reads as ""; a key that is present but not a string, null included, is an error.
  if (v == nullptr) return std::string();
  if (!v->is_string()) return WrongKind(kind, name, "a string", *v);
  return v->get<std::string>();
}

Result<std::string> mustGetID(const Attributes& a, std::string_view kind, std::string_view name) {
  const json* v = Find(a, name);
  if (v == nullptr) return Empty(kind, name);
  // Any JSON number is accepted and truncated, so 1001.7 gives "1001", while the string "1001" is
  // rejected as the wrong kind.
  std::optional<int64_t> n;
  if (v->is_number()) n = IntegerPart(*v);
  if (!n) return WrongKind(kind, name, "a numeric ID", *v);
  return std::to_string(*n);
}

Result<bool> getBool(const Attributes& a, std::string_view kind, std::string_view name) {
  const json* v = Find(a, name);
  // Missing reads false, but an explicit null is an error.
  if (v == nullptr) return false;
  if (!v->is_boolean()) return WrongKind(kind, name, "a bool", *v);
  return v->get<bool>();
}

Result<int64_t> getInt64(const Attributes& a, std::string_view kind, std::string_view name,
                         int64_t def) {
  const json* v = Find(a, name);
  // def applies only when the key is absent; a present value that is out of range or not a number
  // is an error.
  if (v == nullptr) return def;
  std::optional<int64_t> n;
  if (v->is_number()) n = IntegerPart(*v);
  if (!n) return WrongKind(kind, name, "a number", *v);
  return *n;
}

Result<std::vector<std::string>> StringSlice(const json& v, std::string_view kind,
                                             std::string_view name) {
  std::vector<std::string> out;
  // null reads as an empty list; a bad element is reported by its index, for example
  // group_members[1].
  if (v.is_null()) return out;
  if (!v.is_array()) return WrongKind(kind, name, "an array", v);
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      return Errorf("{}: {}[{}] is not a string ({})", kind, name, i, v[i].type_name());
    }
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

Result<std::vector<std::string>> mustGetStringSlice(const Attributes& a, std::string_view kind,
                                                    std::string_view name) {
  const json* v = Find(a, name);
  // Differs from getStringSlice only in reporting a missing key as empty instead of returning an
  // empty list.
  if (v == nullptr) return Empty(kind, name);
  return StringSlice(*v, kind, name);
}

Result<std::vector<std::string>> getStringSlice(const Attributes& a, std::string_view kind,
                                                std::string_view name) {
  const json* v = Find(a, name);
  if (v == nullptr) return std::vector<std::string>();
  return StringSlice(*v, kind, name);
}

// The index of each text is its enumerator value in both UserStatus and GroupStatus; String and
// StatusIndex depend on this, so reordering one side breaks both.
constexpr std::string_view kStatusTexts[] = {"ACTIVE", "DELETED", "DISABLED", "ACCESS_REVOKED"};

// The index of `s` among the four status texts, exactly.
std::optional<size_t> StatusIndex(std::string_view s) {
  for (size_t i = 0; i < std::size(kStatusTexts); ++i) {
    if (kStatusTexts[i] == s) return i;
  }
  return std::nullopt;
}

template <typename S>
Result<S> ReadStatus(const Attributes& a, std::string_view kind, std::string_view name) {
  // A missing status reads as "", which matches no text, so the message ends with an empty value.
  KX_ASSIGN_OR_RETURN(std::string s, getString(a, kind, name));
  auto i = StatusIndex(s);
  if (!i) return Errorf("{}: {} status is unknown: {}", kind, name, s);
  return static_cast<S>(*i);
}

constexpr std::string_view kUser = "user";
constexpr std::string_view kGroup = "group";

}  // namespace

// Indexes the table by the enumerator value, relying on the order noted at kStatusTexts.
std::string_view String(UserStatus s) { return kStatusTexts[static_cast<size_t>(s)]; }
std::string_view String(GroupStatus s) { return kStatusTexts[static_cast<size_t>(s)]; }

Result<std::string> User::WindowsUserName() const {
  return mustGetString(attrs, kUser, attr::kWindowsUserName);
}
Result<std::string> User::WindowsSID() const {
  return mustGetString(attrs, kUser, attr::kWindowsSID);
}
Result<UserStatus> User::UserStatus() const {
  return ReadStatus<models::UserStatus>(attrs, kUser, attr::kUserStatus);
}
Result<bool> User::WindowsAdmin() const { return getBool(attrs, kUser, attr::kWindowsAdmin); }
Result<bool> User::RevokeSessions() const { return getBool(attrs, kUser, attr::kRevokeSessions); }
int64_t User::UserOnDemandPeriod() const {
  // Any error is turned into 0, so a text value, 1e30 or a value above INT64_MAX all read as 0.
  return getInt64(attrs, kUser, attr::kUserOnDemandPeriod, 0).value_or(0);
}
Result<std::string> User::TeamUserID() const {
  return mustGetString(attrs, kUser, attr::kTeamUserID);
}
Result<std::string> User::EntitlementsHash() const {
  return getString(attrs, kUser, attr::kEntitlementsHash);
}
Result<bool> User::UnixAdmin() const { return getBool(attrs, kUser, attr::kUnixAdmin); }
Result<std::string> User::UnixUserName() const {
  // The Unix attribute names are written literally here rather than taken from attr.
  return mustGetString(attrs, kUser, "unix_user_name");
}
Result<std::string> User::UnixUID() const { return mustGetID(attrs, kUser, "unix_uid"); }
Result<std::string> User::UnixGID() const { return mustGetID(attrs, kUser, "unix_gid"); }
Result<std::string> User::UnixHomeDirectory() const {
  return getString(attrs, kUser, "user_home_dir");
}
Result<std::string> User::UnixShell() const { return getString(attrs, kUser, "user_shell"); }
Result<std::string> User::Gecos() const { return getString(attrs, kUser, "gecos_field"); }

Result<std::vector<std::string>> User::AdditionalAuthorizedPrincipals() const {
  return getStringSlice(attrs, kUser, attr::kAdditionalAuthorizedPrincipals);
}

void User::SetAdditionalAuthorizedPrincipals(const std::vector<std::string>& principals) {
  attrs[std::string(attr::kAdditionalAuthorizedPrincipals)] = principals;
}

Result<std::vector<std::string>> User::AuthorizedPrincipals(std::string_view base) const {
  // An error in the additional list fails the whole call; otherwise base always comes first.
  KX_ASSIGN_OR_RETURN(auto more, AdditionalAuthorizedPrincipals());
  std::vector<std::string> out{std::string(base)};
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

void User::SetUserStatus(models::UserStatus status) {
  // Stores the text form, so UserStatus reads back the same enumerator.
  attrs[std::string(attr::kUserStatus)] = std::string(String(status));
}

Result<std::string> User::GeneratePassword() const { return ospass::Generate(); }

Result<GroupStatus> User::GroupStatus() const {
  // Reads user_status and maps it through the shared index, so "DISABLED" becomes
  // GroupStatus::kDisabled; unknown text gets its own quoted message instead of the kind-prefixed
  // one.
  KX_ASSIGN_OR_RETURN(std::string s, getString(attrs, kUser, attr::kUserStatus));
  auto i = StatusIndex(s);
  if (!i) return Errorf("could not retrieve group status from user status {}", Quote(s));
  return static_cast<models::GroupStatus>(*i);
}

Result<std::string> Group::WindowsGroupName() const {
  return mustGetString(attrs, kGroup, attr::kWindowsGroupName);
}
Result<GroupStatus> Group::GroupStatus() const {
  return ReadStatus<models::GroupStatus>(attrs, kGroup, attr::kGroupStatus);
}
Result<std::vector<std::string>> Group::GroupMembers() const {
  return mustGetStringSlice(attrs, kGroup, attr::kGroupMembers);
}
Result<bool> Group::LocalValueWindowsGroupBuiltin() const {
  return getBool(attrs, kGroup, attr::kLocalWindowsGroupBuiltin);
}
Result<std::string> Group::UnixGroupName() const {
  return mustGetString(attrs, kGroup, "unix_group_name");
}
Result<std::string> Group::UnixGID() const { return mustGetID(attrs, kGroup, "unix_gid"); }

Result<std::string> Trust::CAType() const { return mustGetString(attrs, "trust", "ca_type"); }
Result<std::string> Trust::SSHPublicKey() const {
  return mustGetString(attrs, "trust", "ssh_public_key");
}

Result<std::string> Entitlement::EntType() const {
  return mustGetString(attrs, "entitlement", "ent_type");
}

bool Option::AuthorizedPrincipalsEnabled() const {
  auto it = values.find("authorized_principals.enable");
  // Exact match, so "Yes" is off.
  return it != values.end() && it->second == "yes";
}

bool Option::ForwardClientTrustEnabled() const {
  auto it = values.find("forward_client_trust.enable");
  return it != values.end() && (it->second == "ask" || it->second == "always");
}

Result<bool> UnionAccessAttribute(std::string_view name, const json* older, const json* newer) {
  // The name is checked first, so an unknown name is reported even when the values are also bad.
  if (name != attr::kWindowsAdmin && name != attr::kUnixAdmin) {
    return Errorf("unknown access attribute: {}", Quote(name));
  }
  // A null pointer, a JSON null or any non-boolean value fails.
  if (older == nullptr || newer == nullptr || !older->is_boolean() || !newer->is_boolean()) {
    return Errorf("expecting a boolean value for {} attribute", Quote(name));
  }
  return older->get<bool>() || newer->get<bool>();
}

std::string LmxEntitlements::ToJSON() const {
  // ordered_json keeps insertion order, so the output always has hash_value before admin.
  nlohmann::ordered_json doc;
  doc["hash_value"] = HashValue;
  doc["admin"] = Admin;
  return WriteJSON(doc);
}

Result<LmxEntitlements> LmxEntitlements::Parse(std::string_view text) {
  // A parse failure is wrapped under "entitlements".
  KX_ASSIGN_OR_WRAP(json doc, ParseJSON(text), "entitlements");
  return FromJSON(doc);
}

Result<LmxEntitlements> LmxEntitlements::FromJSON(const json& doc) {
  LmxEntitlements e;
  // A JSON null gives the default record: empty hash and admin false.
  if (doc.is_null()) return e;
  if (!doc.is_object()) return Errorf("entitlements: not an object ({})", doc.type_name());
  // A key holding null is treated like a missing key and leaves the default.
  if (auto it = doc.find("hash_value"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Errorf("entitlements: hash_value is not a string ({})", it->type_name());
    e.HashValue = it->get<std::string>();
  }
  if (auto it = doc.find("admin"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return Errorf("entitlements: admin is not a bool ({})", it->type_name());
    e.Admin = it->get<bool>();
  }
  return e;
}

bool Equals(const std::optional<LmxEntitlements>& a, const std::optional<LmxEntitlements>& b) {
  // Both absent gives true and exactly one absent gives false; Admin is never compared.
  if (!a || !b) return !a && !b;
  return a->HashValue == b->HashValue;
}

Result<std::string_view> String(Event e) {
  // The position of each text equals its enumerator value, EventNone taking "".
  static constexpr std::string_view kTexts[] = {"",           "user-created",  "user-updated",
                                                "user-deleted", "group-created", "group-updated",
                                                "group-deleted"};
  // The range check comes before indexing, so -1 and Event__MAX (7) are reported by number instead
  // of reading past the table.
  if (e < EventNone || e >= Event__MAX) {
    return Errorf("osedit/models: Invalid Event Type: {}", static_cast<int32_t>(e));
  }
  return kTexts[e];
}

}  // namespace kx::osedit::models
