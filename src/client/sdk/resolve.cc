// Server and database name resolution, and the resolution requests of secret
// and folder identifiers.
#include "client/sdk/resolve.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cachedhttp/tracing.h"
#include "client/lmx/client.h"
#include "client/lmx/services.h"
#include "client/sdk/call.h"
#include "client/sdk/errors.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/search_wire.h"

namespace kx::client::sdk {

// Resolve returns this sentinel when the endpoint answers 404, so callers can compare against it
// instead of reading a status code.
const Error ErrResolveNotImplemented = Error::Sentinel("server resolution API not implemented by this platform");

namespace {

using nlohmann::json;

// Builds the /resolve body. An empty name list becomes null, not []. client_features is always
// sent. include_user_access_methods appears only when true, for example
// {"names":["a"],"client_features":…} for {"a"}, false.
std::string ResolveBody(const std::vector<std::string>& names, bool include_user_access_methods) {
  wire::ojson j = wire::ojson::object();
  j["names"] = names.empty() ? wire::ojson(nullptr) : wire::ojson(names);
  j["client_features"] = AllReleasedClientFeatures();
  if (include_user_access_methods) j["include_user_access_methods"] = true;
  return DumpJSON(j);
}

}  // namespace

// Appends to `out` without clearing it. A null root, or a missing or null "results", succeeds with
// nothing added. The first malformed entry stops decoding with an error, and the entries already
// appended stay in `out`.
Result<void> wire::DecodeResolveAnswer(const json& j, std::vector<ServerResolutionResult>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Error("json: cannot decode a non-object into the resolution answer");
  auto it = j.find("results");
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Error("json: results is not a list");
  for (const json& r : *it) {
    if (!r.is_object()) return Error("json: cannot decode a non-object into a resolution result");
    ServerResolutionResult res;
    KX_TRY(wire::Field(r, "name", res.Name));
    if (auto s = r.find("servers"); s != r.end() && !s->is_null()) {
      if (!s->is_array()) return Error("json: servers is not a list");
      for (const json& e : *s) {
        // The server is added to res before it is decoded. On failure the return skips the push of
        // res below, so the partial server is not kept.
        Server& srv = res.Servers.emplace_back();
        KX_TRY(wire::DecodeRecord(e, srv));
        // Without this flag Selectable::Get returns "" for every label, and selectors would never
        // match.
        srv.selectable = true;  // answers label queries from its own fields
      }
    }
    if (auto m = r.find("user_access_methods"); m != r.end() && !m->is_null()) {
      if (!m->is_array()) return Error("json: user_access_methods is not a list");
      for (const json& e : *m) {
        KX_ASSIGN_OR_RETURN(UserAccessMethod uam, wire::DecodeUserAccessMethod(e));
        res.UserAccessMethods.push_back(std::move(uam));
      }
    }
    out.push_back(std::move(res));
  }
  return Ok();
}

namespace {

lmx::SecretResolveParent Named(const std::string& name, const char* type) {
  lmx::SecretResolveParent p;
  p.SetName(name);
  p.SetType(lmx::NamedObjectType(type));
  return p;
}

// Every secret or folder request starts from the same two named parents: the resource group, then
// the project.
lmx::ResolveSecretOrFolderRequest Base(const std::string& resource_group, const std::string& project) {
  return lmx::NewResolveSecretOrFolderRequest(Named(resource_group, "resource_group"), Named(project, "project"));
}

// Repacks the (cacheable, max age) pair that parseCacheControl reads from the headers.
Cacheability CacheabilityOf(const cachedhttp::Header& header) {
  auto [cacheable, age] = parseCacheControl(header);
  return {cacheable, age};
}

}  // namespace

// Builds the same POST that Resolve sends, with the same body, but only returns the underlying
// HTTP request without sending it.
Result<cachedhttp::Request> remoteClient::ResolveRequest(const std::vector<std::string>& names,
                                                         bool include_user_access_methods) {
  KX_ASSIGN_OR_RETURN(remoteRequest r, relativeRequest("POST", "/resolve", ResolveBody(names, include_user_access_methods)));
  return r.req;
}

// Runs inside its own trace span. A 404 is mapped to ErrResolveNotImplemented. Cacheability is
// read from the headers only on success.
Result<ResolveResult> remoteClient::Resolve(const Context& ctx, const std::vector<std::string>& names,
                                            bool include_user_access_methods) {
  cachedhttp::ScopedSpan sctx_span(ctx, "client.http.Resolve");
  Context sctx = sctx_span.ctx();
  ResolveResult out;
  Decoder d = [&](const json& j) { return wire::DecodeResolveAnswer(j, out.results); };
  CallResult r = send(sctx, {.method = "POST", .path = "/resolve", .body = ResolveBody(names, include_user_access_methods)},
                      &d);
  if (!r.status) {
    if (r.code == 404) return ErrResolveNotImplemented;
    return r.status.error();
  }
  out.cache = CacheabilityOf(r.header);
  return out;
}

// Goes through the generated REST client rather than send, asking for databases with user access
// methods always included. If the result or response is absent, the answer stays default-built and
// so does the cache setting (cacheable, max age 0).
Result<ResolveDBResult> remoteClient::ResolveDB(const Context& ctx, const std::vector<std::string>& names) {
  KX_ASSIGN_OR_RETURN(std::unique_ptr<lmx::APIClient> api, lmxClient());
  lmx::ResolveResourceNamesRequest req;
  req.Names = names;
  req.ClientFeatures = AllReleasedClientFeatures();
  req.IncludeUserAccessMethods = true;
  req.ResourceType = lmx::ResolveResourceType("database");
  auto got = api->ServersAPI->ResolveResource(ctx).ResolveResourceNamesRequest(std::move(req)).Execute();
  if (got.error) return *got.error;
  ResolveDBResult out;
  if (got.result) out.answer = std::move(*got.result);
  if (got.response) out.cache = CacheabilityOf(got.response->Header);
  return out;
}

// ID-based identifiers add only the id to the common parents; the name-based ones below add a
// parent folder path and a name instead.
lmx::ResolveSecretOrFolderRequest IDBasedSecretIdentifier::ToResolveRequest() const {
  auto r = Base(ResourceGroupName, ProjectName);
  r.SetId(SecretID);
  return r;
}

lmx::ResolveSecretOrFolderRequest IDBasedSecretFolderIdentifier::ToResolveRequest() const {
  auto r = Base(ResourceGroupName, ProjectName);
  r.SetId(SecretFolderID);
  return r;
}

lmx::ResolveSecretOrFolderRequest NameBasedSecretIdentifier::ToResolveRequest() const {
  auto r = Base(ResourceGroupName, ProjectName);
  r.SetParentFolderPath(ParentFolderPath);
  r.SetSecretName(SecretName);
  return r;
}

lmx::ResolveSecretOrFolderRequest NameBasedSecretFolderIdentifier::ToResolveRequest() const {
  auto r = Base(ResourceGroupName, ProjectName);
  r.SetParentFolderPath(ParentFolderPath);
  r.SetSecretFolderName(SecretFolderName);
  return r;
}

}  // namespace kx::client::sdk
