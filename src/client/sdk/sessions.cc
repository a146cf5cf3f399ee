// The client's session endpoints: browser login, token info, unenrollment,
// Kubernetes, trust forwarding and gateway signing keys.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/lmx/client.h"
#include "client/sdk/call.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/search_wire.h"
#include "lib/jose/jwk.h"

namespace kx::client::sdk {

namespace {

using nlohmann::json;

// Returns the string under key, or `keep` when the key is absent or null; a present non-string
// value makes nlohmann's get throw instead of returning an error.
std::string Text(const json& j, const char* key, const std::string& keep) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return keep;
  return it->get<std::string>();
}

// Objects and null pass; arrays, strings, numbers and booleans fail. Each caller then returns
// early on null, so a null answer decodes as "nothing to change".
Result<void> RequireObject(const json& j) {
  if (!j.is_object() && !j.is_null()) return Error("json: cannot decode a non-object into the answer");
  return Ok();
}

// An absent or null key yields the zero SystemTime, which callers read as "not given"; a value
// that DecodeDateTime rejects fails the decode, passed through KX_ASSIGN_OR_WRAP with the key's
// name.
Result<SystemTime> Time(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return SystemTime{};
  KX_ASSIGN_OR_WRAP(DateTime t, wire::DecodeDateTime(*it), key);
  return t.time;
}

// Keys missing from an answer keep the record's values.
Result<void> DecodeLogin(const json& j, ClientLogin& l) {
  KX_TRY(RequireObject(j));
  // A null answer leaves the record exactly as it was.
  if (j.is_null()) return Ok();
  l.id = Text(j, "id", l.id);
  // approved is overwritten only when present, so a poll answer like {"approved":false} keeps the
  // id, token_url and URLs decoded earlier.
  if (auto it = j.find("approved"); it != j.end() && !it->is_null()) l.approved = it->get<bool>();
  l.token_url = Text(j, "token_url", l.token_url);
  l.user_name = Text(j, "user_name", l.user_name);
  l.complete_login_url = Text(j, "complete_login_url", l.complete_login_url);
  return Ok();
}

Result<void> DecodeTokenResponse(const json& j, TokenResponse& out) {
  KX_TRY(RequireObject(j));
  if (j.is_null()) return Ok();
  // bearer_token and credentials come from the shared BearerTokenResp decoding and are moved in.
  BearerTokenResp b;
  wire::Decode(j, b);
  out.bearer_token = std::move(b.bearer_token);
  out.credentials = std::move(b.credentials);
  // user_name is read here, but issueClientLoginToken replaces it with the login's own name
  // afterwards.
  out.user_name = Text(j, "user_name", "");
  KX_ASSIGN_OR_RETURN(SystemTime exp, Time(j, "expires_at"));
  // expires_at stays empty unless a non-zero time arrives, so a timestamp equal to the epoch is
  // treated the same as an absent one.
  if (exp != SystemTime{}) out.expires_at = exp;
  return Ok();
}

std::string EncodeForwardTrust(const ForwardTrustTokenBody& body) {
  wire::ojson j;
  j["target"] = body.target;
  // An empty via list is written as JSON null rather than [], e.g. {"target":"host1","via":null}.
  j["via"] = body.via.empty() ? wire::ojson(nullptr) : wire::ojson(body.via);
  return DumpJSON(j);
}

std::string TokenRequestBody(bool dm) { return DumpJSON(wire::ojson{{"include_dm_credentials", dm}}); }

}  // namespace

// Exact, case-sensitive linear search: "ssh" matches but "SSH" does not.
bool TokenInfo::HasCapability(const std::string& name) const {
  return std::find(current_capabilities.begin(), current_capabilities.end(), name) != current_capabilities.end();
}

Result<ClientLogin> remoteClient::ClientLogin(const Context& ctx, const RawJSON& device_info) {
  // The device info is parsed before anything is sent, so malformed JSON fails the call without a
  // request, and the parsed value is dumped again as the body.
  KX_ASSIGN_OR_RETURN(wire::ojson info, wire::Raw(device_info));
  sdk::ClientLogin out;
  Decoder d = [&](const json& j) { return DecodeLogin(j, out); };
  KX_TRY(send(ctx, {.method = "POST", .path = "/client_logins", .body = DumpJSON(info)}, &d).status);
  return out;
}

// token_url is used as a full URL (.absolute), not joined to the API base. The DisconnectedMode
// option decides whether disconnected-mode credentials are asked for.
Result<TokenResponse> remoteClient::issueClientLoginToken(const Context& ctx, const sdk::ClientLogin& login) {
  TokenResponse out;
  Decoder d = [&](const json& j) { return DecodeTokenResponse(j, out); };
  KX_TRY(send(ctx,
              {.method = "POST", .path = login.token_url, .body = TokenRequestBody(opts_.DisconnectedMode),
               .absolute = true, .secret_answer = true},
              &d)
             .status);
  // The name always comes from the approved login record, whatever the token answer said.
  out.user_name = login.user_name;
  return out;
}

// Polls the login at once and then once a second, with no attempt limit; the loop ends only on
// approval, a failed poll or a failed Sleep such as a cancelled context. Each answer is decoded
// over a copy, so fields absent from later polls keep their earlier values.
Result<TokenResponse> remoteClient::WaitForClientLogin(const Context& ctx, const sdk::ClientLogin& login) {
  sdk::ClientLogin polled = login;
  Decoder d = [&](const json& j) { return DecodeLogin(j, polled); };
  // The id is one path segment, whatever it holds.
  const std::string path = "/client_logins/" + PathSegment(login.id);
  while (true) {
    KX_TRY(send(ctx, {.method = "GET", .path = path}, &d).status);
    // Passing polled rather than login lets a token_url or user_name that first appears on the
    // approving poll be used for the token fetch.
    if (polled.approved) return issueClientLoginToken(ctx, polled);
    KX_TRY(clock().Sleep(ctx, std::chrono::seconds(1)));
  }
}

Result<sdk::TokenInfo> remoteClient::TokenInfo(const Context& ctx) {
  sdk::TokenInfo out;
  Decoder d = [&](const json& j) -> Result<void> {
    KX_TRY(RequireObject(j));
    if (j.is_null()) return Ok();
    out.team = Text(j, "team", "");
    out.Username = Text(j, "user", "");
    // A missing or null list leaves current_capabilities empty, so HasCapability is false for
    // every name.
    if (auto it = j.find("current_capabilities"); it != j.end() && !it->is_null()) {
      out.current_capabilities = it->get<std::vector<std::string>>();
    }
    return Ok();
  };
  KX_TRY(send(ctx, {.method = "GET", .path = "/info"}, &d).status);
  return out;
}

Result<void> remoteClient::UnenrollClient(const Context& ctx) {
  // .team places the path under the team, e.g. /v1/teams/acme/client_unenroll; no decoder is
  // given, so the answer body is not read.
  return send(ctx, {.method = "POST", .path = "/client_unenroll", .team = true}).status;
}

Result<std::vector<KubernetesCluster>> remoteClient::ListKubernetesClusters(const Context& ctx) {
  std::vector<KubernetesCluster> out;
  Decoder d = [&](const json& j) -> Result<void> {
    if (j.is_null()) return Ok();
    // Only a bare array reaches this check; the tests also show an answer wrapped as
    // {"list":[...]} succeeding, which is unwrapped before this decoder under .list_target.
    if (!j.is_array()) return Error("json: cannot decode a non-list into the cluster list");
    for (const json& e : j) {
      // A null element passes RequireObject and, since find on null finds nothing, becomes a
      // cluster with every field empty.
      KX_TRY(RequireObject(e));
      KubernetesCluster c;
      c.id = Text(e, "id", "");
      c.key = Text(e, "key", "");
      c.api_url = Text(e, "api_url", "");
      c.auth = Text(e, "auth", "");
      if (auto it = e.find("labels"); it != e.end() && !it->is_null()) c.labels = *it;
      c.public_certificate = Text(e, "public_certificate", "");
      // A malformed created_at or updated_at fails the whole list, not just that cluster.
      KX_ASSIGN_OR_RETURN(c.created_at, Time(e, "created_at"));
      KX_ASSIGN_OR_RETURN(c.updated_at, Time(e, "updated_at"));
      out.push_back(std::move(c));
    }
    return Ok();
  };
  KX_TRY(send(ctx, {.method = "GET", .path = "/kubernetes/clusters", .team = true, .list_target = true}, &d).status);
  return out;
}

Result<KubernetesCredentialResponse> remoteClient::CreateKubernetesCredentials(const Context& ctx,
                                                                              const std::string& cluster_id) {
  KubernetesCredentialResponse out;
  Decoder d = [&](const json& j) -> Result<void> {
    KX_TRY(RequireObject(j));
    if (j.is_null()) return Ok();
    out.type = Text(j, "type", "");
    out.token = Text(j, "token", "");
    KX_ASSIGN_OR_RETURN(SystemTime exp, Time(j, "expiration"));
    // expiration keeps its default unless a non-zero time is given.
    if (exp != SystemTime{}) out.expiration = exp;
    return Ok();
  };
  KX_TRY(send(ctx,
              {.method = "POST", .path = fmt::format("/kubernetes/clusters/{}/credentials", PathSegment(cluster_id)),
               .team = true, .secret_answer = true},
              &d)
             .status);
  return out;
}

// Builds the same request that ForwardTrustToken sends, but returns it unsent; the body is encoded
// the same way.
Result<cachedhttp::Request> remoteClient::ForwardTrustTokenRequest(const ForwardTrustTokenBody& body) {
  KX_ASSIGN_OR_RETURN(remoteRequest r, relativeRequest("POST", "/client_trust_forward_token", EncodeForwardTrust(body)));
  return r.req;
}

Result<cachedhttp::Request> remoteClient::UnenrollClientRequest() {
  // Uses the team form of the request builder, matching UnenrollClient's .team path.
  KX_ASSIGN_OR_RETURN(remoteRequest r, relativeTeamRequest("POST", "/client_unenroll", std::nullopt));
  return r.req;
}

Result<sdk::ForwardTrustToken> remoteClient::ForwardTrustToken(const Context& ctx, const ForwardTrustTokenBody& body) {
  sdk::ForwardTrustToken out;
  Decoder d = [&](const json& a) -> Result<void> {
    KX_TRY(RequireObject(a));
    if (a.is_null()) return Ok();
    out.bearer_token = Text(a, "bearer_token", "");
    KX_ASSIGN_OR_RETURN(out.expires_at, Time(a, "expires_at"));
    return Ok();
  };
  KX_TRY(send(ctx, {.method = "POST", .path = "/client_trust_forward_token", .body = EncodeForwardTrust(body), .secret_answer = true},
              &d)
             .status);
  // When the answer has no expires_at, the token is given an expiry 165 seconds after the client
  // clock's current time.
  if (out.expires_at == SystemTime{}) out.expires_at = clock().Now() + std::chrono::seconds(165);
  return out;
}

// An absent or null public_keys yields an empty vector. Each key is dumped back to text and parsed
// as a JWK, so one key that fails to parse fails the whole call and drops the keys already parsed.
Result<std::vector<jose::Jwk>> remoteClient::GatewaySigningKeys(const Context& ctx, const std::string& key_id) {
  std::vector<jose::Jwk> out;
  Decoder d = [&](const json& j) -> Result<void> {
    KX_TRY(RequireObject(j));
    if (j.is_null()) return Ok();
    auto it = j.find("public_keys");
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_array()) return Error("json: public_keys is not a list");
    for (const json& k : *it) {
      KX_ASSIGN_OR_RETURN(jose::Jwk key, jose::Jwk::Parse(DumpJSON(k)));
      out.push_back(std::move(key));
    }
    return Ok();
  };
  // The key id is query-encoded, e.g. "a b&c" becomes key_id=a+b%26c.
  lmx::QueryParams q{{"key_id", {key_id}}};
  KX_TRY(send(ctx, {.method = "GET", .path = "/gateway_signing_keys?" + lmx::EncodeQuery(q), .team = true}, &d)
             .status);
  return out;
}

}  // namespace kx::client::sdk
