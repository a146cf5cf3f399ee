// The server objects the platform grants on this server: users, groups,
// trusts, options and entitlements, each an id with a JSON attribute map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_value.h"

namespace kx::client::sdk {

// Attribute name -> any JSON value (text, number, boolean, list, object, null).
using Attributes = std::map<std::string, JsonValue>;

struct ServerUser {
  std::string ID;
  sdk::Attributes Attributes;
  // Same id, a new attribute map with the same values.
  ServerUser Copy() const;
};

struct ServerGroup {
  std::string ID;
  sdk::Attributes Attributes;
  // attributes.unix_gid as an integer text, when it is a number.
  std::pair<std::string, bool> GetGid() const;
};

struct ServerTrust {
  std::string ID;
  sdk::Attributes Attributes;
};

struct ServerEntitlement {
  std::string ID;
  sdk::Attributes Attributes;
};

using ServerOptions = std::map<std::string, std::string>;

struct ServerObjects {
  std::vector<ServerUser> Users;
  std::vector<ServerGroup> Groups;
  std::vector<ServerTrust> Trusts;
  ServerOptions Options;
  std::vector<ServerEntitlement> Entitlements;

  // New lists, records and maps; nested list/object values are copied by value.
  ServerObjects Copy() const;

  // Keys in the order users, groups, trusts, options, entitlements.
  std::string ToJSON() const;
  // Missing keys give empty lists and maps; unknown keys are ignored; a record
  // id or an option value that is not text fails the whole document.
  static Result<ServerObjects> Parse(std::string_view json);
  static Result<ServerObjects> FromJSON(const nlohmann::json& doc);
};

// A text naming a server.
struct ServerID {
  std::string id;
  const std::string& String() const { return id; }
  bool operator==(const ServerID&) const = default;
};

}  // namespace kx::client::sdk
