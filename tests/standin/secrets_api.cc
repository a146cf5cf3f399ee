// The platform's side of the client's connection information, name
// resolution and secrets store: values are sealed to the key a request sends
// and opened with the team vault's key, so no value crosses in clear.
#include <httplib.h>

#include <fmt/format.h>

#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "standin.h"

namespace kx::standin {

namespace {

using nlohmann::json;

// The status defaults to 200, and the body is sent as JSON.
void JSONBody(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// Seals `plain` to the JWK the client sent (compact form).
Result<std::string> SealTo(const json& jwk, const std::string& plain) {
  // The client's JWK wraps the content key with RSA-OAEP-256, and the content is encrypted with
  // A256GCM. A bad client key returns an error, which the callers send back as a 400.
  KX_ASSIGN_OR_RETURN(jose::Jwk key, jose::Jwk::Parse(jwk.dump()));
  KX_ASSIGN_OR_RETURN(jose::Jwe jwe, jose::Encrypt(plain, key, "RSA-OAEP-256", "A256GCM"));
  return jwe.Compact();
}

// "/a/b" -> {"a", "b"}; empty parts are skipped.
std::vector<std::string> SplitPath(const std::string& p) {
  // "/a//b/" gives {"a", "b"}, and "" gives an empty list. The loop runs while start <= size so
  // that a final part after the last slash is still read.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// Folders and items are flattened into one table keyed by id, with the parent defaulting to
// "root". A repeated id keeps the last entry, with items after folders. "root" is written last, so
// it replaces any scenario object with that id.
Result<void> StandIn::LoadSecrets(const json& scenario) {
  json store = scenario.value("secrets", json::object());
  if (!store.is_object()) return Error("scenario: secrets must be an object");
  secret_objects_.clear();
  for (const auto& f : store.value("folders", json::array())) {
    json o = f;
    o["type"] = "folder";
    o["parent"] = f.value("parent", "root");
    secret_objects_[f.value("id", "")] = o;
  }
  for (const auto& s : store.value("items", json::array())) {
    json o = s;
    o["type"] = "key_value_secret";
    o["parent"] = s.value("parent", "root");
    secret_objects_[s.value("id", "")] = o;
  }
  secret_objects_["root"] = {{"id", "root"}, {"name", "/"}, {"type", "folder"}, {"parent", ""}};
  // The vault key is made only once per StandIn, so values sealed before a reload still open
  // afterwards.
  if (vault_key_.empty()) {
    KX_ASSIGN_OR_RETURN(jose::Jwk k, jose::Jwk::Generate("RSA", "2048"));
    k.set_alg("RSA-OAEP-256");
    k.set_kid("vault-1");
    vault_key_ = k.ToJSON(/*include_private=*/true);
  }
  return Ok();
}

// Returns true when it has written a response, and false when the route belongs to neither of its
// endpoints. The lock is held only while scenario data is copied.
bool StandIn::HandleConnectAPI(const std::string& tp, const json& body, const httplib::Request& req,
                               httplib::Response& res) {
  std::unique_lock<std::mutex> l(mu_);
  if (tp == "/connection_info" && req.method == "POST") {
    json ci = scenario_.value("connection_info", json::object());
    json known = scenario_.value("servers", json::array());
    for (const auto& d : scenario_.value("databases", json::array())) known.push_back(d);
    l.unlock();
    if (!body.is_object()) {
      ErrorBody(res, 400, "invalid_request", "body is not a JSON object");
      return true;
    }
    // The platform builds no connection to a destination it cannot resolve
    // (bastions named by host name pass: the scenario's hops stand for them).
    // A scenario without server or database records answers for any target.
    if (auto t = body.find("targets");
        !known.empty() && t != body.end() && t->is_array() && !t->empty() && t->back().is_object()) {
      const json& dest = t->back();
      const std::string id = dest.value("id", ""), host = dest.value("hostname", "");
      bool found = false;
      for (const auto& s : known) {
        // An empty id or hostname in the request never matches a record.
        found = found || (!id.empty() && s.value("id", "") == id) || (!host.empty() && s.value("hostname", "") == host);
      }
      if (!found) {
        ErrorBody(res, 404, "not_found", fmt::format("no server found for target {}", id.empty() ? host : id));
        return true;
      }
    }
    // A scenario credential's clear "password" goes out only sealed to the
    // request's key.
    if (auto creds = ci.find("credentials"); creds != ci.end() && creds->is_object()) {
      // ci is a copy of the scenario value, so each request seals afresh and the scenario keeps
      // its clear password.
      for (auto& [key, cred] : creds->items()) {
        if (!cred.contains("details") || !cred["details"].contains("password")) continue;
        // A key is required only when some credential carries a password.
        if (!body.contains("key")) {
          ErrorBody(res, 400, "invalid_request", "a key is required for password credentials");
          return true;
        }
        auto sealed = SealTo(body["key"], cred["details"]["password"].get<std::string>());
        if (!sealed) {
          ErrorBody(res, 400, "invalid_request", "key: " + sealed.error().Message());
          return true;
        }
        cred["details"].erase("password");
        cred["details"]["encrypted_password"] = *sealed;
      }
    }
    JSONBody(res, ci);
    return true;
  }
  if (tp == "/resolve" && req.method == "POST") {
    json sc = scenario_;
    l.unlock();
    if (sc.value("resolve_not_implemented", false)) {
      ErrorBody(res, 404, "not_found", "no such endpoint");
      return true;
    }
    if (!body.is_object() || !body.contains("names")) {
      ErrorBody(res, 400, "invalid_request", "names are required");
      return true;
    }
    // "database" searches the databases list, and any other resource_type searches servers.
    const bool databases = body.value("resource_type", "") == "database";
    json results = json::array();
    for (const auto& name : body["names"]) {
      json servers = json::array();
      for (const auto& s : sc.value(databases ? "databases" : "servers", json::array())) {
        // A name that matches nothing still gets a result, with an empty servers list.
        if (s.value("hostname", "") == name || s.value("id", "") == name) servers.push_back(s);
      }
      json r{{"name", name}, {"servers", servers}};
      if (body.value("include_user_access_methods", false)) {
        r["user_access_methods"] = sc.value("user_access_methods", json::array());
      }
      results.push_back(r);
    }
    // Sent only when the scenario gives a string value.
    if (auto cc = sc.find("resolve_cache_control"); cc != sc.end() && cc->is_string()) {
      res.set_header("Cache-Control", cc->get<std::string>());
    }
    JSONBody(res, {{"results", results}});
    return true;
  }
  return false;
}

// The parent chain is followed until it reaches root, whose parent is "". Each folder is inserted
// at the front, so the path runs root-first. For example, an item in f-app gives [{root, "/"},
// {f-app, "app"}].
json StandIn::SecretRecord(const json& o, bool with_parents) {
  json r{{"id", o["id"]}, {"name", o["name"]}, {"description", o.value("description", json())}};
  if (with_parents) {
    json path = json::array();
    for (std::string p = o.value("parent", ""); !p.empty();) {
      const json& f = secret_objects_[p];
      path.insert(path.begin(), json{{"id", f["id"]}, {"name", f["name"]}});
      p = f.value("parent", "");
    }
    r["path"] = path;
  }
  return r;
}

bool StandIn::HandleSecretsAPI(const std::string& tp, const json& body, const httplib::Request& req,
                               httplib::Response& res) {
  // Unlike HandleConnectAPI, this handler keeps the lock for the whole call.
  std::unique_lock<std::mutex> l(mu_);
  const json store = scenario_.value("secrets", json::object());
  const json group = store.value("resource_group", json{{"id", "rg-1"}, {"name", "default"}});
  const json project = store.value("project", json{{"id", "prj-1"}, {"name", "default"}});
  const std::string base = BaseURL() + "/v1/teams/" + scenario_.value("team", "team");
  const json denied = store.value("denied", json::object());
  // The scenario's "denied" map gives, per object id, the body returned with status 403.
  auto deny = [&](const std::string& id) {
    if (!denied.contains(id)) return false;
    JSONBody(res, denied[id], 403);
    return true;
  };
  auto not_found = [&] {
    JSONBody(res, {{"message", "not found"}}, 404);
    return true;
  };
  // Pages of `items`; the last page's next link ends with "?".
  auto page = [&](const std::vector<json>& items, const std::string& path) {
    const size_t size = store.value("page_size", 100);
    size_t offset = req.has_param("offset") ? std::stoul(req.get_param_value("offset")) : 0;
    auto fault = faults_.find(req.path);
    const bool endless = fault != faults_.end() && fault->second.endless_pages;
    const std::string origin = fault != faults_.end() && !fault->second.next_origin.empty()
                                   ? fault->second.next_origin
                                   : base.substr(0, base.find("/v1"));
    json list = json::array();
    for (size_t i = offset; i < offset + size; ++i) {
      if (i < items.size()) list.push_back(items[i]);
      else if (endless && !items.empty()) list.push_back(items[i % items.size()]);
      else break;
    }
    std::string next =
        endless || offset + size < items.size() ? fmt::format("{}?offset={}", path, offset + size) : path + "?";
    res.set_header("Link", fmt::format("<{}{}>; rel=\"next\"", origin, next));
    JSONBody(res, {{"list", list}});
    return true;
  };
  // Returns only direct children, each tagged with its type and the fixed group and project.
  auto children = [&](const std::string& parent) {
    std::vector<json> out;
    for (const auto& [id, o] : secret_objects_) {
      if (o.value("parent", "") != parent) continue;
      json r = SecretRecord(o, false);
      r["type"] = o["type"];
      r["resource_group"] = group;
      r["project"] = project;
      out.push_back(r);
    }
    return out;
  };

  if (tp == "/vault/jwks.json" && req.method == "GET") {
    if (store.value("vault_empty", false)) return JSONBody(res, {{"keys", json::array()}}), true;
    auto key = jose::Jwk::Parse(vault_key_);
    // Only the public half of the vault key is published.
    JSONBody(res, json::parse(jose::JwkSet{{*key->Public()}}.ToJSON()));
    return true;
  }
  if (tp == "/resolve_secret" && req.method == "POST") {
    if (!body.is_object()) return JSONBody(res, {{"message", "bad request"}}, 400), true;
    // A resource_group name other than the scenario's one gives 404.
    if (body.contains("resource_group") && body["resource_group"].value("name", "") != group.value("name", "")) {
      return not_found();
    }
    std::string found;
    // Lookup by id skips the path walk entirely.
    if (body.contains("id") && body["id"].is_string()) {
      found = body["id"].get<std::string>();
      if (!secret_objects_.contains(found)) return not_found();
    } else {
      // Each path part must name a folder under the current one. If several folders share a name,
      // the last one found wins.
      std::string at = "root";
      for (const std::string& part : SplitPath(body.value("parent_folder_path", ""))) {
        std::string next;
        for (const auto& [id, o] : secret_objects_) {
          if (o["type"] == "folder" && o.value("parent", "") == at && o["name"] == part) next = id;
        }
        if (next.empty()) return not_found();
        at = next;
      }
      // When secret_name is present, a secret is looked up. Otherwise a folder named by
      // secret_folder_name is looked up.
      std::string name = body.value("secret_name", body.value("secret_folder_name", ""));
      std::string type = body.contains("secret_name") ? "key_value_secret" : "folder";
      for (const auto& [id, o] : secret_objects_) {
        if (o["type"] == type && o.value("parent", "") == at && o["name"] == name) found = id;
      }
      if (found.empty()) return not_found();
    }
    json r = SecretRecord(secret_objects_[found], true);
    r["resource_group"] = group;
    r["project"] = project;
    JSONBody(res, r);
    return true;
  }
  if (tp == "/secrets" && req.method == "GET") return page(children("root"), "/v1/teams/" + scenario_.value("team", "team") + "/secrets");

  // With the defaults, the prefix is "/resource_groups/rg-1/projects/prj-1".
  const std::string prefix = fmt::format("/resource_groups/{}/projects/{}", group.value("id", ""), project.value("id", ""));
  if (!tp.starts_with(prefix + "/")) return false;
  const std::string rest = tp.substr(prefix.size());
  const bool folder_op = rest.starts_with("/secret_folders");
  std::string id;
  bool items = false;
  if (rest.starts_with("/secret_folders/")) {
    // 16 is the length of "/secret_folders/" and 6 the length of "/items". For example,
    // "/secret_folders/f-app/items" gives id "f-app" with items set to true.
    id = rest.substr(16);
    if (id.ends_with("/items")) {
      id.resize(id.size() - 6);
      items = true;
    }
  } else if (rest.starts_with("/secrets/")) {
    id = rest.substr(9);
  } else if (rest != "/secrets" && rest != "/secret_folders") {
    return false;
  }

  // Folders and secrets draw their ids from one shared counter, such as "fld-3" or "sec-4".
  if (id.empty() && req.method == "POST") {  // create
    if (!body.is_object()) return JSONBody(res, {{"message", "bad request"}}, 400), true;
    std::string parent = body.value("parent_folder_id", "root");
    if (deny(parent)) return true;
    if (!secret_objects_.contains(parent)) return not_found();
    json o{{"id", fmt::format("{}-{}", folder_op ? "fld" : "sec", next_id_++)},
           {"name", body.value("name", "")},
           {"description", body.value("description", json())},
           {"parent", parent},
           {"type", folder_op ? "folder" : "key_value_secret"}};
    if (!folder_op) {
      // Values arrive sealed to the vault key and are kept open in memory for reveal.
      auto values = OpenSealed(body.value("secret_jwe", ""));
      if (!values) return JSONBody(res, {{"message", values.error().Message()}}, 400), true;
      o["values"] = *values;
    }
    secret_objects_[o["id"]] = o;
    JSONBody(res, SecretRecord(o, true), 201);
    return true;
  }
  // The existence check comes before the denial check, so an unknown id gives 404 even when it is
  // listed as denied.
  if (!secret_objects_.contains(id)) return not_found();
  if (deny(id)) return true;
  json& o = secret_objects_[id];
  // The full request path is passed, so the next link repeats it with the new offset.
  if (items && req.method == "GET") return page(children(id), "/v1/teams/" + scenario_.value("team", "team") + tp);
  if (req.method == "GET") return JSONBody(res, SecretRecord(o, true)), true;
  if (req.method == "DELETE") {
    secret_objects_.erase(id);
    res.status = 204;
    return true;
  }
  if (req.method == "PUT") {
    if (!body.is_object()) return JSONBody(res, {{"message", "bad request"}}, 400), true;
    o["name"] = body.value("name", o.value("name", ""));
    // A PUT without a name keeps the old one, but a missing description resets it to null. Values
    // change only when secret_jwe is non-empty.
    o["description"] = body.value("description", json());
    if (!folder_op && !body.value("secret_jwe", "").empty()) {
      auto values = OpenSealed(body.value("secret_jwe", ""));
      if (!values) return JSONBody(res, {{"message", values.error().Message()}}, 400), true;
      o["values"] = *values;
    }
    if (body.contains("parent_folder_id")) o["parent"] = body["parent_folder_id"];
    JSONBody(res, SecretRecord(o, true));
    return true;
  }
  // A POST on a secret's id reveals it: the stored values are sealed to the public_key the client
  // sends.
  if (req.method == "POST" && !folder_op) {  // reveal
    if (!body.is_object() || !body.contains("public_key")) return JSONBody(res, {{"message", "public_key is required"}}, 400), true;
    auto sealed = SealTo(body["public_key"], o.value("values", json::object()).dump());
    if (!sealed) return JSONBody(res, {{"message", sealed.error().Message()}}, 400), true;
    json r = SecretRecord(o, true);
    r["secret_jwe"] = *sealed;
    JSONBody(res, r);
    return true;
  }
  return false;
}

// Opens a JWE with the vault's private key. The plaintext is parsed without exceptions, and
// anything that is not a JSON object, such as "[1]" or broken text, is rejected.
Result<json> StandIn::OpenSealed(const std::string& text) {
  KX_ASSIGN_OR_RETURN(jose::Jwk key, jose::Jwk::Parse(vault_key_));
  KX_ASSIGN_OR_RETURN(jose::Jwe jwe, jose::Parse(text));
  KX_ASSIGN_OR_RETURN(std::string plain, jose::Decrypt(jwe, key));
  json values = json::parse(plain, nullptr, false);
  if (!values.is_object()) return Error("secret_jwe does not hold a JSON object");
  return values;
}

}  // namespace kx::standin
