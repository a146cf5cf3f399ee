// User attributes and entitlements come from the platform and from client
// certificates: every accessor must answer any JSON with a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "osedit/models/models.h"

namespace m = kx::osedit::models;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Views the fuzz bytes as text without copying; the view is not null-terminated.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)m::LmxEntitlements::Parse(in);
  // Entitlement parsing above takes any text; the attribute accessors only take a JSON object.
  auto doc = kx::ParseJSON(in);
  if (!doc || !doc->is_object()) return 0;
  m::Attributes attrs;
  // Each top-level key becomes one attribute, values unchanged.
  for (auto it = doc->begin(); it != doc->end(); ++it) attrs[it.key()] = it.value();

  // The same attributes are read as both a User and a Group, so each accessor sees every input.
  m::User u{attrs};
  (void)u.WindowsUserName(), (void)u.WindowsSID(), (void)u.UserStatus(), (void)u.GroupStatus();
  (void)u.WindowsAdmin(), (void)u.RevokeSessions(), (void)u.UserOnDemandPeriod();
  (void)u.TeamUserID(), (void)u.EntitlementsHash(), (void)u.UnixAdmin(), (void)u.UnixUserName();
  (void)u.UnixUID(), (void)u.UnixGID(), (void)u.UnixHomeDirectory(), (void)u.UnixShell();
  (void)u.Gecos(), (void)u.AuthorizedPrincipals("base");
  m::Group g{attrs};
  (void)g.WindowsGroupName(), (void)g.GroupStatus(), (void)g.GroupMembers();
  (void)g.LocalValueWindowsGroupBuiltin(), (void)g.UnixGroupName(), (void)g.UnixGID();
  // Null when the key is absent, so UnionAccessAttribute is fed every mix of present and missing
  // values.
  const auto* a = attrs.contains("windows_admin") ? &attrs.at("windows_admin").json() : nullptr;
  const auto* b = attrs.contains("unix_admin") ? &attrs.at("unix_admin").json() : nullptr;
  (void)m::UnionAccessAttribute("windows_admin", a, b);
  return 0;
}
