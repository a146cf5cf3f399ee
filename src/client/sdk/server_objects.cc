/*
 * Reads and writes the server objects document: four record lists (users, groups, trusts,
 * entitlements), each record an id with an attribute map, plus a map of text options. Parse turns
 * text into JSON and hands it to FromJSON, which checks the kind of every key it knows; a missing
 * or null key gives an empty list or map, and any error is wrapped with "server objects" and the
 * list name. ToJSON writes the same shape back with keys in a fixed order, and Copy rebuilds every
 * list record by record.
 */
#include "client/sdk/server_objects.h"

#include "base/json.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kx::client::sdk {
namespace {

using nlohmann::json;

// Null attributes give an empty map rather than an error; any other non-object fails. Each value
// is kept as a JsonValue whatever its JSON kind, so numbers, lists, objects and null all survive.
Result<Attributes> ParseAttributes(const json& j) {
  Attributes out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Error("attributes: not an object");
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), JsonValue(it.value()));
  return out;
}

// A missing or null list gives an empty vector. A null item still adds a record with empty id and
// attributes, so later records keep their positions. A null id counts as absent, but an id of any
// other non-text kind fails the whole document, as in {"users":[{"id":7}]}.
template <typename R>
Result<std::vector<R>> ParseRecords(const json& doc, const char* key) {
  std::vector<R> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return Error(fmt::format("{}: not a list", key));
  for (const json& item : *it) {
    R r;
    if (item.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    if (!item.is_object()) return Error(fmt::format("{}: record is not an object", key));
    if (auto id = item.find("id"); id != item.end() && !id->is_null()) {
      if (!id->is_string()) return Error(fmt::format("{}: id is not text", key));
      r.ID = id->get<std::string>();
    }
    if (auto a = item.find("attributes"); a != item.end()) {
      KX_ASSIGN_OR_WRAP(r.Attributes, ParseAttributes(*a), key);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Every record is written with both "id" and "attributes", even when the id is empty or the map
// has no entries. Each attribute value goes through DumpJSON text and is parsed again, because the
// stored value is a plain json while the output is an ordered_json.
template <typename R>
nlohmann::ordered_json RecordsJSON(const std::vector<R>& records) {
  auto arr = nlohmann::ordered_json::array();
  for (const R& r : records) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = r.ID;
    nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.Attributes) attrs[k] = nlohmann::ordered_json::parse(DumpJSON(v.json()));
    o["attributes"] = std::move(attrs);
    arr.push_back(std::move(o));
  }
  return arr;
}

// Each record is rebuilt from its ID and Attributes through a new map, so changes to the copy's
// maps leave the source's maps as they were.
template <typename R>
std::vector<R> CopyRecords(const std::vector<R>& in) {
  std::vector<R> out;
  out.reserve(in.size());
  for (const R& r : in) out.push_back(R{r.ID, r.Attributes});
  return out;
}

}  // namespace

ServerUser ServerUser::Copy() const { return ServerUser{ID, Attributes}; }

// Only a numeric unix_gid counts. It is rounded with nearbyint and printed without decimals, so
// 1001 gives "1001" and 1001.6 gives "1002"; a text "1001" reads as absent.
std::pair<std::string, bool> ServerGroup::GetGid() const {
  auto it = Attributes.find("unix_gid");
  // A unix_gid that is not a number reads as absent.
  if (it == Attributes.end() || !it->second.json().is_number()) return {"", false};
  double v = it->second.json().get<double>();
  return {fmt::format("{:.0f}", std::nearbyint(v)), true};
}

ServerObjects ServerObjects::Copy() const {
  ServerObjects c;
  c.Users = CopyRecords(Users);
  c.Groups = CopyRecords(Groups);
  c.Trusts = CopyRecords(Trusts);
  // Options hold only text, so copying the map by value is enough.
  c.Options = Options;
  c.Entitlements = CopyRecords(Entitlements);
  return c;
}

std::string ServerObjects::ToJSON() const {
  // ordered_json keeps insertion order, which is what fixes the key order users, groups, trusts,
  // options, entitlements.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["users"] = RecordsJSON(Users);
  doc["groups"] = RecordsJSON(Groups);
  doc["trusts"] = RecordsJSON(Trusts);
  nlohmann::ordered_json opts = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Options) opts[k] = v;
  doc["options"] = std::move(opts);
  doc["entitlements"] = RecordsJSON(Entitlements);
  return DumpJSON(doc);
}

Result<ServerObjects> ServerObjects::Parse(std::string_view text) {
  json doc = ParseJSONOrDiscarded(text);
  // Text that does not parse, such as "" or "[", gives a discarded value, which is reported as
  // invalid JSON.
  if (doc.is_discarded()) return Error("server objects: invalid JSON");
  return FromJSON(doc);
}

Result<ServerObjects> ServerObjects::FromJSON(const json& doc) {
  ServerObjects so;
  // A JSON null document is accepted as empty server objects.
  if (doc.is_null()) return so;
  if (!doc.is_object()) return Error("server objects: not an object");
  KX_ASSIGN_OR_WRAP(so.Users, ParseRecords<ServerUser>(doc, "users"), "server objects");
  KX_ASSIGN_OR_WRAP(so.Groups, ParseRecords<ServerGroup>(doc, "groups"), "server objects");
  KX_ASSIGN_OR_WRAP(so.Trusts, ParseRecords<ServerTrust>(doc, "trusts"), "server objects");
  KX_ASSIGN_OR_WRAP(so.Entitlements, ParseRecords<ServerEntitlement>(doc, "entitlements"), "server objects");
  // Every option value must be text; the first one that is not fails the parse and names its key,
  // as in {"options":{"k":1}}.
  if (auto it = doc.find("options"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Error("server objects: options: not an object");
    for (auto o = it->begin(); o != it->end(); ++o) {
      if (!o.value().is_string()) return Error(fmt::format("server objects: option {}: not text", o.key()));
      so.Options.emplace(o.key(), o.value().get<std::string>());
    }
  }
  return so;
}

}  // namespace kx::client::sdk
