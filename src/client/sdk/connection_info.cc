// Connection information: the request, the record's JSON forms and its
// credential accessors.
#include "client/sdk/connection_info.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cleanup.h"
#include "base/json.h"
#include "cachedhttp/tracing.h"
#include "client/sdk/call.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/search_wire.h"
#include "client/sdk/timefmt.h"
#include "lib/jose/jwk.h"

namespace kx::client::sdk {

namespace {

using nlohmann::json;
using wire::Field;
using wire::ojson;

// ---- raw JSON text: member values as they were sent ----
// The scanner runs only over text the JSON parser accepted.

size_t SkipWS(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  // Returns the first index at or after i that is not JSON whitespace, or s.size() if there is
  // none.
  return i;
}

// i must point at the opening quote. A backslash skips the character after it, so an escaped \"
// does not end the string. The result is the index just past the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// Returns the index just past the value that starts at i. For a string or container that is past
// its closing quote or bracket; for a scalar it is the delimiter that ends it.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one depth counter, which is enough only because CheckJSON has
    // already accepted the text. Strings are jumped over so brackets inside them are not counted.
    // For {"a":[1]} the depth goes 1, 2, 1, 0, and the result is the index after the last brace.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Scalars (numbers, true, false, null) end at the first comma, closing bracket or whitespace.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

std::string_view Trim(std::string_view s) {
  size_t b = SkipWS(s, 0);
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Picks the kind named in an error from the first character alone. Digits, '-' and empty text all
// fall to the default, "number".
const char* KindOf(std::string_view v) {
  switch (v.empty() ? 0 : v[0]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// The members of an object in order (a later duplicate wins when mapped);
// null gives none.
Result<std::vector<std::pair<std::string, std::string_view>>> Members(std::string_view text, const char* what) {
  // The returned views point into text, so they are only valid while the caller's text lives. For
  // example, {"a":1,"a":2} gives both pairs in order.
  text = Trim(text);
  std::vector<std::pair<std::string, std::string_view>> out;
  // Only a whole value of exactly null gives an empty list; any other non-object is an error.
  if (text == "null") return out;
  if (text.empty() || text[0] != '{') {
    return Error(fmt::format("json: cannot unmarshal {} into {}", KindOf(text), what));
  }
  size_t i = SkipWS(text, 1);
  while (i < text.size() && text[i] != '}') {
    size_t kend = SkipString(text, i);
    // The quoted key goes through the JSON parser so escape sequences in it are decoded before
    // keys are compared.
    std::string key = json::parse(text.substr(i, kend - i)).get<std::string>();
    // Adding one steps over the colon, which always follows a key in accepted JSON.
    i = SkipWS(text, kend) + 1;  // ':'
    i = SkipWS(text, i);
    size_t vend = SkipValue(text, i);
    out.emplace_back(std::move(key), text.substr(i, vend - i));
    i = SkipWS(text, vend);
    // Skips at most one comma. Accepted JSON never has two in a row.
    if (i < text.size() && text[i] == ',') i = SkipWS(text, i + 1);
  }
  return out;
}

// Uses the same scheme as Members, applied to arrays: each element is kept as raw text.
Result<std::vector<std::string_view>> Elements(std::string_view text, const char* what) {
  text = Trim(text);
  std::vector<std::string_view> out;
  if (text == "null") return out;
  if (text.empty() || text[0] != '[') {
    return Error(fmt::format("json: cannot unmarshal {} into {}", KindOf(text), what));
  }
  size_t i = SkipWS(text, 1);
  while (i < text.size() && text[i] != ']') {
    size_t vend = SkipValue(text, i);
    out.push_back(text.substr(i, vend - i));
    i = SkipWS(text, vend);
    if (i < text.size() && text[i] == ',') i = SkipWS(text, i + 1);
  }
  return out;
}

Result<void> CheckJSON(std::string_view text) {
  // Whitespace-only text fails here with its own message, before the nesting and parse checks run.
  if (Trim(text).empty()) return Error("unexpected end of JSON input");
  // Bounds every later parse of a part of this text.
  if (!JSONNestingWithin(text)) return kErrJSONTooDeep.Wrap("invalid JSON");
  // A NUL byte anywhere is rejected outright.
  if (text.find('\0') != std::string_view::npos) return Error("invalid JSON");
  if (!json::accept(text)) return Error("invalid JSON");
  return Ok();
}

// Combines the checks with a full parse. The parse itself cannot fail once CheckJSON has passed.
Result<json> Parse(std::string_view text) {
  KX_TRY(CheckJSON(text));
  return json::parse(text);
}

Result<void> RequireObjectOrNull(const json& j, const char* what) {
  // The message uses the library's type names, for example "array", "string" or "boolean".
  if (!j.is_object() && !j.is_null()) {
    return Error(fmt::format("json: cannot unmarshal {} into {}", j.type_name(), what));
  }
  return Ok();
}

Result<void> TimeField(const json& j, const char* key, SystemTime& out) {
  auto it = j.find(key);
  // An absent or null member leaves out unchanged. A value that fails to decode returns an error
  // wrapped with the key name.
  if (it == j.end() || it->is_null()) return Ok();
  KX_ASSIGN_OR_WRAP(out, wire::DecodeTime(*it), key);
  return Ok();
}

// For example, {} becomes null and {"a"} becomes ["a"].
ojson TextsOrNull(const std::vector<std::string>& v) { return v.empty() ? ojson(nullptr) : ojson(v); }

// ---- hop details ----

Result<void> Decode(const json& j, ClientTrustForwardConfig& c) {
  KX_TRY(RequireObjectOrNull(j, "ClientTrustForwardConfig"));
  // null leaves the config at its defaults.
  if (j.is_null()) return Ok();
  KX_TRY(Field(j, "target", c.target));
  return Field(j, "user", c.user);
}

Result<void> Decode(const json& j, SSHConnectionHop& h) {
  KX_TRY(RequireObjectOrNull(j, "SSHConnectionHop"));
  if (j.is_null()) return Ok();
  KX_TRY(Field(j, "address", h.Address));
  KX_TRY(Field(j, "ssh_port", h.SSHPort));
  KX_TRY(Field(j, "broker_port", h.BrokerPort));
  KX_TRY(Field(j, "credential_key", h.CredentialKey));
  if (auto it = j.find("client_config_options"); it != j.end() && !it->is_null()) {
    // Each member is stored under its key. Keys already in the map are overwritten but never
    // removed.
    if (!it->is_object()) return Error("json: client_config_options is not an object");
    for (auto m = it->begin(); m != it->end(); ++m) h.ClientConfigOptions[m.key()] = JsonValue(m.value());
  }
  KX_TRY(Field(j, "requires_broker_session", h.RequiresBrokerSession));
  KX_TRY(Field(j, "broker_credential_key", h.BrokerCredentialKey));
  return Field(j, "broker_host_certs", h.BrokerHostCerts);
}

Result<void> Decode(const json& j, RDPConnectionHop& h) {
  KX_TRY(RequireObjectOrNull(j, "RDPConnectionHop"));
  if (j.is_null()) return Ok();
  KX_TRY(Field(j, "type", h.RDPType));
  KX_TRY(Field(j, "address", h.Address));
  KX_TRY(Field(j, "broker_port", h.BrokerPort));
  KX_TRY(Field(j, "broker_host_certs", h.BrokerHostCerts));
  KX_TRY(Field(j, "ad_identities", h.ADIdentities));
  return Field(j, "credential_key", h.CredentialKey);
}

Result<void> Decode(const json& j, GatewayConnectionHop& h) {
  KX_TRY(RequireObjectOrNull(j, "GatewayConnectionHop"));
  if (j.is_null()) return Ok();
  KX_TRY(Field(j, "address", h.GatewayAddress));
  KX_TRY(Field(j, "credential_key", h.CredentialKey));
  KX_TRY(Field(j, "host_certificates", h.HostCertificates));
  // A present null is passed on, and Decode accepts it as leaving the defaults.
  if (auto it = j.find("client_trust_forward"); it != j.end()) KX_TRY(Decode(*it, h.ClientTrustForward));
  KX_TRY(Field(j, "insecure_forward_agent_enabled", h.InsecureForwardAgentEnabled));
  KX_TRY(Field(j, "encrypted_hops", h.EncryptedHops));
  return Field(j, "mode", h.Mode);
}

// Offline gateways nest whole records; an answer can't make decoding recurse
// without bound.
constexpr int kMaxOfflineNesting = 32;
// Per thread, so decodes running at once on different threads each have their own depth.
thread_local int offline_nesting = 0;

// Raw text: the nested record keeps its credentials as sent.
Result<void> DecodeOffline(std::string_view text, OfflineGatewayConnectionHop& h) {
  // The depth is counted before any parsing. The 33rd nested offline level fails, while levels 1
  // through 32 decode.
  if (offline_nesting >= kMaxOfflineNesting) return Error("cannot unmarshal connection hop: offline hops nested too deeply");
  ++offline_nesting;
  // Undoes the increment on every return path, including failures from the nested decode below.
  Cleanup leave([] { --offline_nesting; });
  KX_ASSIGN_OR_RETURN(json j, Parse(text));
  KX_TRY(RequireObjectOrNull(j, "OfflineGatewayConnectionHop"));
  if (j.is_null()) return Ok();
  KX_TRY(Field(j, "address", h.GatewayAddress));
  KX_TRY(Field(j, "credential_key", h.CredentialKey));
  if (auto it = j.find("client_trust_forward"); it != j.end()) KX_TRY(Decode(*it, h.ClientTrustForward));
  KX_TRY(Field(j, "insecure_forward_agent_enabled", h.InsecureForwardAgentEnabled));
  KX_TRY(Field(j, "offline_group_id", h.OfflineGroupId));
  // The text is scanned a second time so offline_hops can be handed to
  // ConnectionInfo::UnmarshalJSON as raw text, which keeps its credential strings exactly as sent.
  // If the member repeats, the last one wins.
  KX_ASSIGN_OR_RETURN(auto members, Members(text, "OfflineGatewayConnectionHop"));
  for (const auto& [k, v] : members) {
    if (k != "offline_hops") continue;
    // A null offline_hops clears any earlier value instead of decoding an empty record.
    if (Trim(v) == "null") {
      h.OfflineHops.reset();
      continue;
    }
    auto nested = std::make_shared<ConnectionInfo>();
    // This may reach DecodeOffline again for offline hops inside the nested record; the
    // thread-local counter bounds that recursion.
    KX_TRY(nested->UnmarshalJSON(v));
    h.OfflineHops = std::move(nested);
  }
  return Ok();
}

// Both fields are always written, even when empty.
ojson Encode(const ClientTrustForwardConfig& c) { return ojson{{"target", c.target}, {"user", c.user}}; }

ojson Encode(const SSHConnectionHop& h) {
  // The address is always written. Zero ports, empty strings, false and empty lists are left out.
  ojson j = ojson::object();
  j["address"] = h.Address;
  if (h.SSHPort != 0) j["ssh_port"] = h.SSHPort;
  if (h.BrokerPort != 0) j["broker_port"] = h.BrokerPort;
  if (!h.CredentialKey.empty()) j["credential_key"] = h.CredentialKey;
  if (!h.ClientConfigOptions.empty()) {
    ojson o = ojson::object();
    // Each value is turned into text and parsed again to move it from its stored JSON type into
    // ojson.
    for (const auto& [k, v] : h.ClientConfigOptions) o[k] = ojson::parse(DumpJSON(v.json()));
    j["client_config_options"] = std::move(o);
  }
  if (h.RequiresBrokerSession) j["requires_broker_session"] = true;
  if (!h.BrokerCredentialKey.empty()) j["broker_credential_key"] = h.BrokerCredentialKey;
  if (!h.BrokerHostCerts.empty()) j["broker_host_certs"] = h.BrokerHostCerts;
  return j;
}

ojson Encode(const RDPConnectionHop& h) {
  ojson j = ojson::object();
  j["type"] = h.RDPType;
  j["address"] = h.Address;
  if (h.BrokerPort != 0) j["broker_port"] = h.BrokerPort;
  // Unlike the SSH form, empty lists are written as null and the credential key is always written.
  j["broker_host_certs"] = TextsOrNull(h.BrokerHostCerts);
  j["ad_identities"] = TextsOrNull(h.ADIdentities);
  j["credential_key"] = h.CredentialKey;
  return j;
}

ojson Encode(const GatewayConnectionHop& h) {
  ojson j = ojson::object();
  j["address"] = h.GatewayAddress;
  j["credential_key"] = h.CredentialKey;
  j["host_certificates"] = TextsOrNull(h.HostCertificates);
  j["client_trust_forward"] = Encode(h.ClientTrustForward);
  j["insecure_forward_agent_enabled"] = h.InsecureForwardAgentEnabled;
  j["encrypted_hops"] = h.EncryptedHops;
  j["mode"] = h.Mode;
  return j;
}

Result<std::string> EncodeHop(const ConnectionHop& hop) {
  std::string details;
  // The offline form is built as text so the nested record's own MarshalJSON output, with
  // credentials untouched, can be spliced in.
  if (const auto* off = std::get_if<OfflineGatewayConnectionHop>(&hop.Details)) {
    ojson j = ojson::object();
    j["address"] = off->GatewayAddress;
    j["credential_key"] = off->CredentialKey;
    j["client_trust_forward"] = Encode(off->ClientTrustForward);
    j["insecure_forward_agent_enabled"] = off->InsecureForwardAgentEnabled;
    j["offline_group_id"] = off->OfflineGroupId;
    std::string nested = "null";
    if (off->OfflineHops) {
      KX_ASSIGN_OR_RETURN(nested, off->OfflineHops->MarshalJSON());
    }
    details = DumpJSON(j);
    // Removes the object's closing brace, which is always the last character because j is an
    // object. For example, {"address":"a",...} becomes {"address":"a",...,"offline_hops":null}.
    details.pop_back();
    details += ",\"offline_hops\":" + nested + "}";
  } else {
    ojson j = std::visit(
        [](const auto& d) -> ojson {
          if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
            // A hop with no details gets "hop_details":null.
            return nullptr;
          } else if constexpr (std::is_same_v<std::decay_t<decltype(d)>, OfflineGatewayConnectionHop>) {
            return nullptr;  // handled above
          } else {
            return Encode(d);
          }
        },
        hop.Details);
    details = DumpJSON(j);
  }
  // The type string is escaped through DumpJSON. type comes first, as ConnectionHop::UnmarshalJSON
  // expects neither order.
  return fmt::format("{{\"type\":{},\"hop_details\":{}}}", DumpJSON(ojson(hop.Type)), details);
}

// ---- credentials ----

Result<void> Decode(const json& j, SSHCertificateCredentialDetails& d) {
  KX_TRY(RequireObjectOrNull(j, "SSHCertificateCredentialDetails"));
  KX_TRY(Field(j, "username", d.username));
  KX_TRY(Field(j, "public_key", d.public_key));
  KX_TRY(Field(j, "private_key", d.private_key));
  return Field(j, "certificate", d.certificate);
}

Result<void> Decode(const json& j, BrokerCredentialDetails& d) {
  KX_TRY(RequireObjectOrNull(j, "BrokerCredentialDetails"));
  KX_TRY(Field(j, "type", d.type));
  KX_TRY(Field(j, "public_key", d.public_key));
  KX_TRY(Field(j, "private_key", d.private_key));
  return Field(j, "certificate", d.certificate);
}

Result<void> Decode(const json& j, PasswordCredentialDetails& d) {
  KX_TRY(RequireObjectOrNull(j, "PasswordCredentialDetails"));
  KX_TRY(Field(j, "username", d.username));
  KX_TRY(Field(j, "encrypted_password", d.encrypted_password));
  // Absent or null leaves broker_credential_details unset.
  if (auto it = j.find("broker_credential_details"); it != j.end() && !it->is_null()) {
    BrokerCredentialDetails b;
    KX_TRY(Decode(*it, b));
    d.broker_credential_details = std::move(b);
  }
  return Ok();
}

Result<void> Decode(const json& j, RDPCredentialDetails& d) {
  KX_TRY(RequireObjectOrNull(j, "RDPCredentialDetails"));
  KX_TRY(Field(j, "server_username", d.server_username));
  KX_TRY(Field(j, "public_key", d.public_key));
  KX_TRY(Field(j, "private_key", d.private_key));
  return Field(j, "certificate", d.certificate);
}

// Every field is written, including empty strings.
ojson Encode(const SSHCertificateCredentialDetails& d) {
  return ojson{{"username", d.username}, {"public_key", d.public_key}, {"private_key", d.private_key},
               {"certificate", d.certificate}};
}
ojson Encode(const BrokerCredentialDetails& d) {
  return ojson{{"type", d.type}, {"public_key", d.public_key}, {"private_key", d.private_key},
               {"certificate", d.certificate}};
}
ojson Encode(const PasswordCredentialDetails& d) {
  ojson j{{"username", d.username}, {"encrypted_password", d.encrypted_password}};
  // The broker member is written only when it is set.
  if (d.broker_credential_details) j["broker_credential_details"] = Encode(*d.broker_credential_details);
  return j;
}
ojson Encode(const RDPCredentialDetails& d) {
  return ojson{{"server_username", d.server_username}, {"public_key", d.public_key},
               {"private_key", d.private_key}, {"certificate", d.certificate}};
}

// The fields every credential record has, and its details' raw JSON (null
// when absent).
struct CommonFields {
  CredentialType type;
  SystemTime not_valid_after{}, not_valid_before{};
  // Points into the json passed to DecodeCommon, so it is only valid while that object lives.
  const json* details = nullptr;
};

Result<void> DecodeCommon(const json& j, CommonFields& c) {
  KX_TRY(Field(j, "type", c.type.value));
  KX_TRY(TimeField(j, "not_valid_after", c.not_valid_after));
  KX_TRY(TimeField(j, "not_valid_before", c.not_valid_before));
  // A present null gives a non-null pointer to a null value. DecodeDetails treats that differently
  // from an absent member.
  if (auto it = j.find("details"); it != j.end()) c.details = &*it;
  return Ok();
}

template <typename T>
Result<void> DecodeDetails(const json* details, bool required, T& out) {
  // Absent details fail only when required; a present null always keeps the defaults. For example,
  // an "ssh-password" credential with no details member fails, while "details":null decodes to
  // empty password details.
  if (!details) return required ? Result<void>(Error("unexpected end of JSON input")) : Ok();
  if (details->is_null()) return Ok();
  return Decode(*details, out);
}

// No type check is made here. GetBrokerConnectionCred checks SupportsBroker afterwards.
Result<BrokerCredential> DecodeBrokerCredential(std::string_view text) {
  KX_ASSIGN_OR_RETURN(json j, Parse(text));
  KX_TRY(RequireObjectOrNull(j, "BrokerCredential"));
  BrokerCredential out;
  if (j.is_null()) return out;
  CommonFields c;
  KX_TRY(DecodeCommon(j, c));
  out.Type = c.type;
  out.NotValidAfter = c.not_valid_after;
  out.NotValidBefore = c.not_valid_before;
  KX_TRY(DecodeDetails(c.details, false, out.Details));
  return out;
}

// A zero time is still written as a formatted string, not left out.
ojson EncodeTime(SystemTime t) { return FormatRFC3339Nano(t); }

// ---- user access methods ----

Result<void> DecodeConditional(const json& j, UserAccessConditional& c) {
  KX_TRY(RequireObjectOrNull(j, "UserAccessConditional"));
  if (j.is_null()) return Ok();
  KX_TRY(Field(j, "type", c.Type.value));
  KX_TRY(Field(j, "condition_is_met", c.ConditionIsMet));
  KX_TRY(Field(j, "description", c.Description));
  return Field(j, "access_request_type_id", c.AccessRequestTypeID);
}

ojson EncodeMethod(const UserAccessMethod& m) {
  // Empty fields are left out, except short_text, which is always written, and conditionals and
  // rule_ids, which become null when empty.
  ojson j = ojson::object();
  if (!m.Identity.empty()) j["identity"] = m.Identity;
  if (!m.AccessCredential.value.empty()) j["access_credential"] = m.AccessCredential.value;
  if (m.Brokered) j["brokered"] = true;
  j["short_text"] = m.ShortText;
  if (!m.ServerID.empty()) j["server_id"] = m.ServerID;
  if (m.Conditionals.empty()) {
    j["conditionals"] = nullptr;
  } else {
    ojson cs = ojson::array();
    for (const auto& c : m.Conditionals) {
      cs.push_back(ojson{{"type", c.Type.value}, {"condition_is_met", c.ConditionIsMet},
                         {"description", c.Description}, {"access_request_type_id", c.AccessRequestTypeID}});
    }
    j["conditionals"] = std::move(cs);
  }
  j["rule_ids"] = TextsOrNull(m.RuleIDs);
  if (!m.UserAccessType.empty()) j["user_access_type"] = m.UserAccessType;
  // Details are written only when present and not null, parsed again from text to become ojson.
  if (m.Details && !m.Details->json().is_null()) j["details"] = ojson::parse(DumpJSON(m.Details->json()));
  return j;
}

Result<ConnectionCredential> GetConnectionCred(const ConnectionInfo& ci, const std::string& key) {
  // A missing map and a missing key give the same error.
  if (!ci.Creds || !ci.Creds->contains(key)) return Error(fmt::format("Invalid Credential Key: '{}'", key));
  ConnectionCredential c;
  // The stored text is parsed on every call, so edits to the returned copy do not reach the map.
  KX_TRY(c.UnmarshalJSON(ci.Creds->at(key)));
  return c;
}

template <typename T>
Result<void> Store(ConnectionInfo& ci, const std::string& key, const T& cred) {
  // Serializes first, so a marshal failure leaves the map untouched. Otherwise the map is created
  // if absent and any earlier value under key is replaced.
  KX_ASSIGN_OR_RETURN(std::string text, MarshalJSON(cred));
  if (!ci.Creds) ci.Creds.emplace();
  (*ci.Creds)[key] = std::move(text);
  return Ok();
}

}  // namespace

const std::vector<ClientFeature>& AllReleasedClientFeatures() {
  // Built once on first use. The order here is the order in which the features are sent.
  static const std::vector<ClientFeature> kAll = {
      "ad-joined",      "lmx-coarse-grain-access", "gateway-brokered-rdp", "gateways",          "on-demand-users",
      "lmx-mfa",        "lmx-password-accounts",   "lmx-password-gateway", "user-access-methods"};
  return kAll;
}

bool UserAccessConditional::operator==(const UserAccessConditional& o) const {
  return Type.value == o.Type.value && ConditionIsMet == o.ConditionIsMet && Description == o.Description &&
         AccessRequestTypeID == o.AccessRequestTypeID;
}

Result<UserAccessMethod> wire::DecodeUserAccessMethod(const json& j) {
  // A null value gives a default method. conditionals must be an array or null.
  KX_TRY(RequireObjectOrNull(j, "UserAccessMethod"));
  UserAccessMethod m;
  if (j.is_null()) return m;
  KX_TRY(Field(j, "identity", m.Identity));
  KX_TRY(Field(j, "access_credential", m.AccessCredential.value));
  KX_TRY(Field(j, "brokered", m.Brokered));
  KX_TRY(Field(j, "short_text", m.ShortText));
  KX_TRY(Field(j, "server_id", m.ServerID));
  if (auto it = j.find("conditionals"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("json: conditionals is not a list");
    for (const auto& c : *it) {
      // A null element still adds an entry, left at its defaults, because DecodeConditional
      // accepts null.
      KX_TRY(DecodeConditional(c, m.Conditionals.emplace_back()));
    }
  }
  KX_TRY(Field(j, "rule_ids", m.RuleIDs));
  KX_TRY(Field(j, "user_access_type", m.UserAccessType));
  // Details are kept as a JsonValue without being interpreted. Absent or null leaves Details
  // unset.
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) m.Details = JsonValue(*it);
  return m;
}

// ---- targets ----

TargetIdentifier TargetByServerID(std::string id) {
  TargetIdentifier t;
  // The key chosen here becomes the single member name in MarshalJSON, for example {"id":"s-1"}.
  t.targetIDKey_ = "id";
  t.value_ = std::move(id);
  return t;
}

TargetIdentifier TargetByDNSName(std::string name) {
  TargetIdentifier t;
  t.targetIDKey_ = "hostname";
  t.value_ = std::move(name);
  return t;
}

// IPv4 is tried before IPv6. The address is normalized by parsing and printing it again, so ::0001
// becomes ::1. It is sent under the same "hostname" key as a DNS name.
Result<TargetIdentifier> TargetByIP(const std::string& ip) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  TargetIdentifier t;
  t.targetIDKey_ = "hostname";
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    t.value_ = inet_ntop(AF_INET, buf, text, sizeof text);
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    t.value_ = inet_ntop(AF_INET6, buf, text, sizeof text);
  } else {
    // The input is quoted as a JSON string in the message.
    return Error(fmt::format("not an IP address: {}", DumpJSON(ojson(ip))));
  }
  return t;
}

Result<std::string> TargetIdentifier::MarshalJSON() const { return DumpJSON(ojson{{targetIDKey_, value_}}); }

// ---- hops ----

Result<void> ConnectionHop::UnmarshalJSON(std::string_view text) {
  // The whole text is checked first because the raw scanners rely on accepted JSON. Members keeps
  // offline hop details as raw text.
  KX_TRY(CheckJSON(text));
  KX_ASSIGN_OR_RETURN(auto members, Members(text, "ConnectionHop"));
  std::map<std::string, std::string_view> m;
  for (const auto& [k, v] : members) m[k] = v;  // the last duplicate wins
  if (!m.contains("type")) return Error("cannot unmarshal connection hop: missing hop type");
  if (!m.contains("hop_details")) return Error("cannot unmarshal connection hop: missing or invalid hop details");
  // A member value cut from accepted text is itself a complete JSON value.
  json type = json::parse(m["type"]);
  if (!type.is_string()) return Error(fmt::format("json: cannot unmarshal {} into hop type", type.type_name()));
  std::string t = type.get<std::string>();
  std::string_view raw = m["hop_details"];
  HopDetails details;
  // The hop type string chooses the details alternative.
  if (t == "ssh") {
    KX_TRY(Decode(json::parse(raw), details.emplace<SSHConnectionHop>()));
  } else if (t == "rdp") {
    KX_TRY(Decode(json::parse(raw), details.emplace<RDPConnectionHop>()));
  } else if (t == "gateway") {
    KX_TRY(Decode(json::parse(raw), details.emplace<GatewayConnectionHop>()));
  } else if (t == "offline_gateway") {
    KX_TRY(DecodeOffline(raw, details.emplace<OfflineGatewayConnectionHop>()));
  } else {
    return Error(fmt::format("cannot unmarshal connection hop: unknown hop type {}", t));
  }
  // The fields are assigned only after decoding succeeds, so a failure leaves the hop as it was.
  Type = std::move(t);
  Details = std::move(details);
  return Ok();
}

namespace {

// The hop's address and credential key; none when its details are not those
// of its type.
struct HopFields {
  // Both pointers point into the hop and are only valid while it lives unchanged.
  const std::string* address;
  const std::string* credential_key;
};

// The type string must match the held alternative. For example, Type "ssh" holding
// RDPConnectionHop gives none.
std::optional<HopFields> FieldsOf(const ConnectionHop& hop) {
  const HopDetails& d = hop.Details;
  if (hop.Type == "ssh") {
    if (auto* h = std::get_if<SSHConnectionHop>(&d)) return HopFields{&h->Address, &h->CredentialKey};
  } else if (hop.Type == "rdp") {
    if (auto* h = std::get_if<RDPConnectionHop>(&d)) return HopFields{&h->Address, &h->CredentialKey};
  } else if (hop.Type == "gateway") {
    if (auto* h = std::get_if<GatewayConnectionHop>(&d)) return HopFields{&h->GatewayAddress, &h->CredentialKey};
  } else if (hop.Type == "offline_gateway") {
    if (auto* h = std::get_if<OfflineGatewayConnectionHop>(&d)) return HopFields{&h->GatewayAddress, &h->CredentialKey};
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ConnectionHop::GetCredentialKey() const {
  // Details with no value give an empty key, whatever Type says.
  if (std::holds_alternative<std::monostate>(Details)) return std::string();
  auto f = FieldsOf(*this);
  if (!f) return Error(fmt::format("Unknown ConnectionHopType: '{}'", Type));
  return *f->credential_key;
}

Result<std::string> ConnectionHop::GetAddress() const {
  if (std::holds_alternative<std::monostate>(Details)) return std::string();
  auto f = FieldsOf(*this);
  if (!f) return Error("Unknown ConnectionHopType");
  return *f->address;
}

// ---- credentials ----

bool CredentialType::SupportsSSH() const { return value == "ssh" || value.empty() || value == "ssh-password"; }
// "broker.rdp" counts as both RDP and broker. An empty type counts as SSH only.
bool CredentialType::SupportsRDP() const {
  return value == "rdp" || value == "broker.rdp" || value == "rdp-password";
}
bool CredentialType::SupportsBroker() const {
  return value == "broker" || value == "broker.rdp" || value == "adpasswordless";
}

void SetUsername(CredentialDetails& d, std::string name) {
  std::visit(
      [&](auto& rec) {
        // A credential with no details is left unchanged.
        if constexpr (!std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) rec.SetUsername(std::move(name));
      },
      d);
}

// Only the password types require details. "broker" and "adpasswordless" are rejected here and are
// read only through GetBrokerConnectionCred. All fields are assigned after decoding succeeds.
Result<void> ConnectionCredential::UnmarshalJSON(std::string_view text) {
  KX_ASSIGN_OR_RETURN(json j, Parse(text));
  KX_TRY(RequireObjectOrNull(j, "ConnectionCredential"));
  if (j.is_null()) return Ok();
  CommonFields c;
  KX_TRY(DecodeCommon(j, c));
  std::string user;
  std::vector<std::string> known;
  KX_TRY(Field(j, "ssh_user_name", user));
  KX_TRY(Field(j, "ssh_known_hosts", known));
  CredentialDetails details;
  const std::string& t = c.type.value;
  // An empty type decodes like "ssh".
  if (t == "ssh" || t.empty()) {
    KX_TRY(DecodeDetails(c.details, false, details.emplace<SSHCertificateCredentialDetails>()));
  } else if (t == "ssh-password" || t == "rdp-password") {
    KX_TRY(DecodeDetails(c.details, true, details.emplace<PasswordCredentialDetails>()));
  } else if (t == "rdp" || t == "broker.rdp") {
    KX_TRY(DecodeDetails(c.details, false, details.emplace<RDPCredentialDetails>()));
  } else {
    return Error(fmt::format("unknown credential type {}", t));
  }
  Type = c.type;
  SSHUserName = std::move(user);
  SSHKnownHosts = std::move(known);
  NotValidAfter = c.not_valid_after;
  NotValidBefore = c.not_valid_before;
  Details = std::move(details);
  return Ok();
}

Result<std::string> MarshalJSON(const ConnectionCredential& c) {
  // Every field is written, including zero times and empty names. Empty host lists become null.
  ojson j = ojson::object();
  j["type"] = c.Type.value;
  j["ssh_user_name"] = c.SSHUserName;
  j["ssh_known_hosts"] = TextsOrNull(c.SSHKnownHosts);
  j["not_valid_after"] = EncodeTime(c.NotValidAfter);
  j["not_valid_before"] = EncodeTime(c.NotValidBefore);
  j["details"] = std::visit(
      [](const auto& d) -> ojson {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return nullptr;
        } else {
          return Encode(d);
        }
      },
      c.Details);
  return DumpJSON(j);
}

Result<std::string> MarshalJSON(const BrokerCredential& c) {
  ojson j = ojson::object();
  j["type"] = c.Type.value;
  j["not_valid_after"] = EncodeTime(c.NotValidAfter);
  j["not_valid_before"] = EncodeTime(c.NotValidBefore);
  j["details"] = Encode(c.Details);
  return DumpJSON(j);
}

Result<ConnectionCredential> ConnectionInfo::GetSSHConnectionCred(const std::string& key) const {
  KX_ASSIGN_OR_RETURN(ConnectionCredential c, GetConnectionCred(*this, key));
  // For example, a stored "rdp" credential decodes, but then fails this check.
  if (!c.Type.SupportsSSH()) return Error(fmt::format("Invalid credential type for SSH connection: '{}'", c.Type.value));
  return c;
}

Result<ConnectionCredential> ConnectionInfo::GetRDPConnectionCred(const std::string& key) const {
  KX_ASSIGN_OR_RETURN(ConnectionCredential c, GetConnectionCred(*this, key));
  if (!c.Type.SupportsRDP()) return Error(fmt::format("Invalid credential type for RDP connection: '{}'", c.Type.value));
  return c;
}

// Decoded as a BrokerCredential because ConnectionCredential rejects the broker types. The type is
// quoted as JSON in the error.
Result<BrokerCredential> ConnectionInfo::GetBrokerConnectionCred(const std::string& key) const {
  if (!Creds || !Creds->contains(key)) return Error(fmt::format("Invalid Credential Key: '{}'", key));
  KX_ASSIGN_OR_RETURN(BrokerCredential c, DecodeBrokerCredential(Creds->at(key)));
  if (!c.Type.SupportsBroker()) {
    return Error(fmt::format("invalid credential type for broker connection: {}", DumpJSON(ojson(c.Type.value))));
  }
  return c;
}

// No type check is made here: any stored credential is decoded with RDP details.
Result<RDPCredential> ConnectionInfo::GetBrokerRDPCredential(const std::string& key) const {
  if (!Creds || !Creds->contains(key)) return Error(fmt::format("invalid credential key: {}", key));
  KX_ASSIGN_OR_RETURN(json j, Parse(Creds->at(key)));
  KX_TRY(RequireObjectOrNull(j, "RDPCredential"));
  RDPCredential out;
  if (j.is_null()) return out;
  CommonFields c;
  KX_TRY(DecodeCommon(j, c));
  out.NotValidAfter = c.not_valid_after;
  out.NotValidBefore = c.not_valid_before;
  KX_TRY(DecodeDetails(c.details, false, out.Details));
  return out;
}

Result<void> ConnectionInfo::SetSSHConnectionCred(const std::string& key, const ConnectionCredential& cred) {
  // No type check is made. The value is stored under key regardless of its type.
  return Store(*this, key, cred);
}
Result<void> ConnectionInfo::SetRDPConnectionCred(const std::string& key, const ConnectionCredential& cred) {
  return Store(*this, key, cred);
}
Result<void> ConnectionInfo::SetBrokerConnectionCred(const std::string& key, const BrokerCredential& cred) {
  return Store(*this, key, cred);
}

// ---- the record ----

Result<void> ConnectionInfo::UnmarshalJSON(std::string_view text) {
  // Decodes into a local record and assigns only at the end, so a failure leaves this record
  // unchanged. Members other than hops, credentials and metadata are ignored.
  KX_TRY(CheckJSON(text));
  KX_ASSIGN_OR_RETURN(auto members, Members(text, "ConnectionInfo"));
  ConnectionInfo out;
  for (const auto& [k, v] : members) {
    if (k == "hops") {
      KX_ASSIGN_OR_RETURN(auto elems, Elements(v, "the hop list"));
      // A repeated hops member replaces the earlier list instead of appending to it.
      out.Hops.clear();
      for (std::string_view e : elems) KX_TRY(out.Hops.emplace_back().UnmarshalJSON(e));
    } else if (k == "credentials") {
      // The scan runs before the null check, so a value that is neither an object nor null is an
      // error. null leaves Creds absent, while {} gives an empty map.
      KX_ASSIGN_OR_RETURN(auto creds, Members(v, "the credentials"));
      if (Trim(v) == "null") {
        out.Creds.reset();
        continue;
      }
      out.Creds.emplace();
      // Values are kept as raw text and decoded only when a getter asks for them.
      for (const auto& [ck, cv] : creds) (*out.Creds)[ck] = std::string(cv);
    } else if (k == "metadata") {
      json m = json::parse(v);
      // Fields are written into out.Metadata without resetting it first.
      KX_TRY(RequireObjectOrNull(m, "ConnectionInfoMeta"));
      if (m.is_null()) continue;
      ConnectionInfoMeta& md = out.Metadata;
      KX_TRY(Field(m, "trace_id", md.TraceID));
      KX_TRY(Field(m, "user_name", md.UserName));
      KX_TRY(Field(m, "user_id", md.UserID));
      KX_TRY(Field(m, "team_name", md.TeamName));
      KX_TRY(Field(m, "team_id", md.TeamID));
      KX_TRY(Field(m, "target_project_name", md.TargetProjectName));
      KX_TRY(Field(m, "target_server_name", md.TargetServerName));
      KX_TRY(Field(m, "warnings", md.Warnings));
    }
  }
  Hops = std::move(out.Hops);
  Creds = std::move(out.Creds);
  Metadata = std::move(out.Metadata);
  return Ok();
}

Result<std::string> ConnectionInfo::MarshalJSON() const {
  // The record is built as text so stored credential strings go out exactly as kept. Empty Hops
  // becomes null, and metadata is always written in full.
  std::string out = "{\"hops\":";
  if (Hops.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < Hops.size(); ++i) {
      KX_ASSIGN_OR_RETURN(std::string h, EncodeHop(Hops[i]));
      out += (i ? "," : "") + h;
    }
    out += "]";
  }
  out += ",\"credentials\":";
  if (!Creds) {
    out += "null";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : *Creds) {
      // An empty stored string is written as null, because it is not valid JSON text on its own.
      out += (first ? "" : ",") + DumpJSON(ojson(k)) + ":" + (v.empty() ? "null" : v);
      first = false;
    }
    out += "}";
  }
  const ConnectionInfoMeta& m = Metadata;
  ojson md{{"trace_id", m.TraceID},
           {"user_name", m.UserName},
           {"user_id", m.UserID},
           {"team_name", m.TeamName},
           {"team_id", m.TeamID},
           {"target_project_name", m.TargetProjectName},
           {"target_server_name", m.TargetServerName},
           {"warnings", TextsOrNull(m.Warnings)}};
  out += ",\"metadata\":" + DumpJSON(md) + "}";
  return out;
}

Result<std::string> MarshalJSON(const UserAccessMethod& m) { return DumpJSON(EncodeMethod(m)); }

Result<std::string> MarshalJSON(const std::vector<UserAccessMethod>& methods) {
  ojson a = ojson::array();
  for (const auto& m : methods) a.push_back(EncodeMethod(m));
  return DumpJSON(a);
}

Result<std::vector<UserAccessMethod>> UnmarshalUserAccessMethods(std::string_view text) {
  KX_ASSIGN_OR_RETURN(json j, Parse(text));
  std::vector<UserAccessMethod> out;
  // A null array gives no methods. Any element that fails to decode fails the whole call.
  if (j.is_null()) return out;
  if (!j.is_array()) return Error(fmt::format("json: cannot unmarshal {} into the user access methods", j.type_name()));
  for (const json& e : j) {
    KX_ASSIGN_OR_RETURN(UserAccessMethod m, wire::DecodeUserAccessMethod(e));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> MarshalJSON(const ConnectionInfoOptions& o) {
  ojson j = ojson::object();
  if (o.Targets.empty()) {
    j["targets"] = nullptr;
  } else {
    ojson ts = ojson::array();
    // Each target becomes a one-member object, such as {"hostname":"db1"}.
    for (const auto& t : o.Targets) ts.push_back(ojson{{t.key(), t.value()}});
    j["targets"] = std::move(ts);
  }
  j["client_features"] = TextsOrNull(o.ClientFeatures);
  if (!o.ConnectionType.empty()) j["connection_type"] = o.ConnectionType;
  if (!o.UserAccessMethods.empty()) {
    ojson ms = ojson::object();
    for (const auto& [k, m] : o.UserAccessMethods) ms[k] = EncodeMethod(m);
    j["user_access_methods"] = std::move(ms);
  }
  // The key's JSON text is parsed again so it is embedded as an object, not as a string.
  if (o.Key) j["key"] = ojson::parse(o.Key->ToJSON());
  return DumpJSON(j);
}

// ---- the request ----

Result<sdk::ConnectionInfo> remoteClient::ConnectionInfo(const Context& ctx, const ConnectionInfoOptions& in) {
  // Works on a copy, so the caller's options, including its Key, are never changed.
  ConnectionInfoOptions opts = in;
  const auto& f = opts.ClientFeatures;
  // For example, the features include "lmx-password-accounts" and one method's access credential
  // needs a client key, so a key is generated. Without that feature nothing is generated, whatever
  // the methods say.
  bool need_key = std::find(f.begin(), f.end(), "lmx-password-accounts") != f.end() &&
                  std::any_of(opts.UserAccessMethods.begin(), opts.UserAccessMethods.end(),
                              [](const auto& m) { return m.second.AccessCredential.NeedsClientKey(); });
  opts.Key.reset();
  std::shared_ptr<const jose::Jwk> priv;
  if (need_key) {
    // The key length is passed to Generate as a decimal string.
    KX_ASSIGN_OR_RETURN(jose::Jwk key, jose::Jwk::Generate("RSA", std::to_string(ClientRSAPrivateKeyLength)));
    KX_ASSIGN_OR_RETURN(jose::Jwk pub, key.Public());
    // Only the public half that is sent is tagged RS256.
    pub.set_alg("RS256");
    priv = std::make_shared<const jose::Jwk>(std::move(key));
    opts.Key = std::make_shared<const jose::Jwk>(std::move(pub));
  }
  KX_ASSIGN_OR_RETURN(std::string body, MarshalJSON(opts));
  sdk::ConnectionInfo out;
  KX_TRY(send(ctx, {.method = "POST",
                    .path = "/connection_info",
                    .body = std::move(body),
                    .team = true,
                    .secret_answer = true,
                    .raw_decode = [&out](std::string_view text) { return out.UnmarshalJSON(text); }})
             .status);
  // The private key is attached only after the call succeeds; on failure it is dropped.
  out.ClientPrivateKey = std::move(priv);
  return out;
}

}  // namespace kx::client::sdk
