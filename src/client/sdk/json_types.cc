/*
 * Converts the SDK's request and response structs to and from the JSON bodies the client sends and
 * receives. Encoders build ordered JSON so keys come out in insertion order, write empty lists as
 * null or leave them out, and parse raw info strings so invalid JSON fails before any request.
 * Decoders read through Get and GetTime, which skip missing or null keys and keep the target's
 * existing value, and report type mismatches by throwing nlohmann exceptions. The account-state
 * decoder returns Result errors instead.
 */
#include "client/sdk/json_types.h"


#include <fmt/format.h>

#include "base/json.h"
#include "client/sdk/timefmt.h"

namespace kx::client::sdk::wire {
namespace {

// A null document counts as absent, so the field keeps its value. Any other non-object throws
// type_error 302, and a value of the wrong type throws from get<T>.
template <typename T>
void Get(const json& j, const char* key, T& out) {
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw json::type_error::create(302, fmt::format("cannot read {} from a non-object", key), &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

// Unlike Get, a non-object is silently skipped. An unparsable time is rethrown as other_error 501
// carrying the parse message.
void GetTime(const json& j, const char* key, SystemTime& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = DecodeTime(*it);
  if (!t) throw json::other_error::create(501, t.error().Message(), &j);
  out = *t;
}

// An empty vector encodes as null rather than [], as in "team_user_ids":null.
template <typename T>
ojson List(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

void DecodeCredential(const json& j, DMCredential& c) {
  Get(j, "group_id", c.group_id);
  Get(j, "group_name", c.group_name);
  Get(j, "certificate", c.certificate);
  Get(j, "private_key", c.private_key);
  GetTime(j, "not_valid_before", c.not_valid_before);
  GetTime(j, "not_valid_after", c.not_valid_after);
  Get(j, "fingerprint", c.fingerprint);
}

// Both enrollment record types share these five fields, so one template fills either.
template <typename R>
void DecodePending(const json& j, R& out) {
  Get(j, "id", out.id);
  Get(j, "url", out.url);
  Get(j, "token_url", out.token_url);
  Get(j, "complete_enrollment_url", out.complete_enrollment_url);
  Get(j, "completed", out.completed);
}

}  // namespace

std::string Base64(std::string_view data) { return Base64Encode(data); }

// Only strings are accepted; the text must be RFC 3339.
Result<SystemTime> DecodeTime(const json& j) {
  if (!j.is_string()) return Error("time: not a string");
  return ParseRFC3339(j.get<std::string>());
}

// Empty input gives null. Anything else is parsed and later re-dumped, so whitespace is normalized
// ({"a": 1} becomes {"a":1}) while key order is kept by the ordered type.
Result<ojson> Raw(const RawJSON& raw) {
  if (raw.empty()) return ojson(nullptr);
  auto v = ParseOrderedJSONOrDiscarded(raw);
  if (v.is_discarded()) return Error("json: error calling MarshalJSON for the device record: invalid JSON");
  return v;
}

Result<std::string> Encode(const EnrollServerOptions& o) {
  ojson j = ojson::object();
  // A Raw failure returns before the body is built.
  KX_ASSIGN_OR_RETURN(j["info"], Raw(o.info));
  // The token key is written only when non-empty, so {"{}", ""} encodes as {"info":{}}.
  if (!o.server_enrollment_token.empty()) j["server_enrollment_token"] = o.server_enrollment_token;
  return DumpJSON(j);
}

Result<std::string> Encode(const EnrollDeviceOptions& o) {
  ojson j = ojson::object();
  j["type"] = o.type;
  if (!o.team_hint.empty()) j["team_hint"] = o.team_hint;
  KX_ASSIGN_OR_RETURN(j["info"], Raw(o.info));
  return DumpJSON(j);
}

Result<std::string> Encode(const EnrollDeviceTokenOptions& o) {
  ojson j = ojson::object();
  j["type"] = o.type;
  // Unlike team_hint in the device encoder, team_name is always written, even when empty.
  j["team_name"] = o.team_name;
  KX_ASSIGN_OR_RETURN(j["info"], Raw(o.info));
  j["token_secret"] = o.token_secret;
  return DumpJSON(j);
}

// All three keys are always present, so an empty Have still sends "have":"".
std::string Encode(const ServerSyncOptions& o) {
  ojson j = ojson::object();
  j["protocol"] = o.Protocol;
  j["version"] = o.Version;
  j["have"] = o.Have;
  return DumpJSON(j);
}

std::string Encode(const sdk::ServerEvents& e) {
  // No events gives "events":null; otherwise each event is appended as {type, time, details}.
  ojson events = e.Events.empty() ? ojson(nullptr) : ojson::array();
  for (const ServerEvent& ev : e.Events) {
    ojson d = ojson::object();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, TermStartEvent>) {
            // Terminal event ids are sent as decimal strings, not numbers.
            d["s"] = std::to_string(x.Id);
            d["host_pid"] = x.Pid;
            d["host_uid"] = x.Uid;
            d["host_username"] = x.Username;
            // Empty metadata is sent as null, not {}.
            if (x.Metadata.empty()) {
              d["metadata"] = nullptr;
            } else {
              d["metadata"] = ojson::object();
              for (const auto& [k, v] : x.Metadata) d["metadata"][k] = v;
            }
          } else if constexpr (std::is_same_v<T, TermExecEvent>) {
            d["s"] = std::to_string(x.Id);
            d["pid"] = x.Pid;
            d["cmd"] = x.Cmd;
            d["args"] = List(x.Args);
          } else if constexpr (std::is_same_v<T, TermStreamEvent>) {
            d["s"] = std::to_string(x.Id);
            // Empty stream data is null; otherwise the bytes go out base64-encoded.
            d["data"] = x.Data.empty() ? ojson(nullptr) : ojson(Base64(x.Data));
          } else if constexpr (std::is_same_v<T, TermWinchEvent>) {
            d["s"] = std::to_string(x.Id);
            d["lines"] = x.Lines;
            d["cols"] = x.Columns;
          } else if constexpr (std::is_same_v<T, AccountConflictEventDetails>) {
            d["kind"] = x.Kind;
            d["object_id"] = x.ObjectId;
            d["attribute_name"] = x.AttributeName;
            d["attribute_value"] = x.AttributeValue;
            d["account"] = x.Account;
            d["sid"] = x.Sid;
            // owner_object_id is the only optional key of a conflict event, omitted when empty.
            if (!x.OwnerObjectId.empty()) d["owner_object_id"] = x.OwnerObjectId;
          } else {
            d["user"] = x.User;
            d["algo"] = x.Algo;
            d["from_addr"] = x.FromAddr;
            d["pubkey"] = x.Pubkey;
            d["auth_type"] = x.AuthType;
            d["cert_id"] = x.CertId;
          }
        },
        ev.Details);
    ojson o = ojson::object();
    o["type"] = ev.Type;
    // Times go out in RFC 3339 with nanosecond precision.
    o["time"] = FormatRFC3339Nano(ev.Time);
    o["details"] = std::move(d);
    events.push_back(std::move(o));
  }
  ojson j = ojson::object();
  j["events"] = std::move(events);
  return DumpJSON(j);
}

std::string Encode(const ServerAccessCheckRequest& r) {
  ojson j = ojson::object();
  j["team_user_ids"] = List(r.team_user_ids);
  ojson si = r.session_info.empty() ? ojson(nullptr) : ojson::array();
  for (const auto& s : r.session_info) {
    ojson o = ojson::object();
    o["team_user_id"] = s.team_user_id;
    o["opaque_session_id"] = s.opaque_session_id;
    si.push_back(std::move(o));
  }
  j["session_info"] = std::move(si);
  return DumpJSON(j);
}

Result<std::string> Encode(const ServerAccountStateRequest& r) {
  ojson j = ojson::object();
  // Each array is written only when non-empty, so an empty request encodes as {}.
  if (!r.server_account_state.empty()) {
    ojson a = ojson::array();
    for (const auto& s : r.server_account_state) {
      ojson o = ojson::object();
      o["account_id"] = s.account_id;
      o["username"] = s.username;
      o["password_managed"] = s.password_managed;
      // password_id is left out when empty, while account_id, username and password_managed are
      // always written.
      if (!s.password_id.empty()) o["password_id"] = s.password_id;
      a.push_back(std::move(o));
    }
    j["server_account_state"] = std::move(a);
  }
  if (!r.password_action_reports.empty()) {
    ojson a = ojson::array();
    for (const auto& p : r.password_action_reports) {
      ojson o = ojson::object();
      o["account_id"] = p.account_id;
      o["username"] = p.username;
      o["password_id"] = p.password_id;
      o["password_rotated"] = p.password_rotated;
      // No faults means no password_faults key at all.
      if (!p.password_faults.empty()) {
        ojson f = ojson::array();
        for (const auto& x : p.password_faults) f.push_back(ojson{{"fault_type", x.fault_type}});
        o["password_faults"] = std::move(f);
      }
      a.push_back(std::move(o));
    }
    j["password_action_reports"] = std::move(a);
  }
  if (r.reveal_format_options) {
    // The options' JSON is re-parsed so it is embedded as an object; unparsable text fails the
    // whole encode.
    auto v = ParseOrderedJSONOrDiscarded(r.reveal_format_options->JSON());
    if (v.is_discarded()) return Error("reveal format options: invalid JSON");
    j["reveal_format_options"] = std::move(v);
  }
  return DumpJSON(j);
}

std::string Encode(const ServiceAuthBody& b) { return DumpJSON(ojson{{"uid", b.uid}}); }

void Decode(const json& j, sdk::EnrollServer& out) { DecodePending(j, out); }
void Decode(const json& j, sdk::EnrollDevice& out) { DecodePending(j, out); }

void Decode(const json& j, BearerTokenResp& out) {
  Get(j, "bearer_token", out.bearer_token);
  // Credentials are replaced only when the key is present and non-null; get_ref throws if it is
  // not an array.
  if (j.is_object()) {
    if (auto it = j.find("credentials"); it != j.end() && !it->is_null()) {
      out.credentials.clear();
      for (const json& c : it->get_ref<const json::array_t&>()) {
        DMCredential d;
        DecodeCredential(c, d);
        out.credentials.push_back(std::move(d));
      }
    }
  }
}

// Clears first, so a null answer yields an empty list; a non-array, non-null answer throws from
// get_ref.
void Decode(const json& j, std::vector<ServerAccessCheckResponse>& out) {
  out.clear();
  if (j.is_null()) return;
  for (const json& e : j.get_ref<const json::array_t&>()) {
    ServerAccessCheckResponse r;
    Get(e, "team_user_id", r.team_user_id);
    Get(e, "has_access", r.has_access);
    Get(e, "has_admin_access", r.has_admin_access);
    Get(e, "entitlement_ids", r.entitlement_ids);
    out.push_back(std::move(r));
  }
}

// Clears first, so decoding into a reused response never keeps old policies. Null decodes to an
// empty response, and other non-objects return an error.
Result<void> Decode(const json& j, ServerAccountStateResponse& out) {
  out.server_account_policies.clear();
  if (!j.is_object()) {
    if (j.is_null()) return Ok();
    return Error("json: cannot decode a non-object into ServerAccountStateResponse");
  }
  auto it = j.find("server_account_policies");
  if (it == j.end() || it->is_null()) return Ok();
  for (const json& p : it->get_ref<const json::array_t&>()) {
    ServerAccountPolicy pol;
    Get(p, "account_id", pol.account_id);
    Get(p, "username", pol.username);
    Get(p, "password_id", pol.password_id);
    Get(p, "password_unmanaged", pol.password_unmanaged);
    // A missing or null password leaves pol.password empty, as for the second policy in the
    // account-state test.
    if (auto pw = p.find("password"); pw != p.end() && !pw->is_null()) {
      if (!pw->is_object()) return Error("json: cannot decode a non-object into ServerAccountPassword");
      auto fmt_it = pw->find("password_format");
      // Both keys must be present, though either may be null; a missing one returns an error
      // naming it.
      if (fmt_it == pw->end()) return Error("cannot unmarshal server account password: missing password format");
      auto fp = pw->find("formatted_password");
      if (fp == pw->end()) return Error("cannot unmarshal server account password: missing formatted password");
      ServerAccountPassword sp;
      // A non-string format throws from get rather than returning an error.
      sp.PasswordFormat = fmt_it->get<std::string>();
      if (sp.PasswordFormat == "crypt") {
        auto c = std::make_shared<CryptFormattedPassword>();
        Get(*fp, "crypt_entry", c->crypt_entry);
        sp.FormattedPassword = c;
      } else if (sp.PasswordFormat == "envelope") {
        auto e = std::make_shared<EnvelopeFormattedPassword>();
        Get(*fp, "envelope_format_type", e->envelope_format_type);
        Get(*fp, "edk", e->B64EDK);
        Get(*fp, "encrypted_secret", e->B64EncryptedSecret);
        sp.FormattedPassword = e;
      } else {
        // For a format "x" this gives "...: unknown password format x"; the whole decode stops and
        // later policies are dropped.
        return Error("cannot unmarshal server account password: unknown password format " + sp.PasswordFormat);
      }
      pol.password = std::move(sp);
    }
    out.server_account_policies.push_back(std::move(pol));
  }
  return Ok();
}

void Decode(const json& j, PlatformDefinedCapabilitiesResponse& out) { Get(j, "capabilities", out.capabilities); }

// Null is treated as no certificates. Entries are appended to whatever ssh and x509 already hold,
// in answer order.
void Decode(const json& j, sdk::ServerCerts& out) {
  if (!j.is_object()) {
    if (!j.is_null()) throw json::type_error::create(302, "ServerCerts: not an object", &j);
    return;
  }
  if (auto it = j.find("ssh"); it != j.end() && !it->is_null()) {
    for (const json& s : it->get_ref<const json::array_t&>()) {
      SSHCert c;
      Get(s, "public_key", c.public_key);
      out.ssh.push_back(std::move(c));
    }
  }
  if (auto it = j.find("x509"); it != j.end() && !it->is_null()) {
    for (const json& s : it->get_ref<const json::array_t&>()) {
      X509CASummary c;
      Get(s, "certificate", c.certificate);
      GetTime(s, "not_valid_before", c.not_valid_before);
      GetTime(s, "not_valid_after", c.not_valid_after);
      out.x509.push_back(std::move(c));
    }
  }
}

void Decode(const json& j, ServiceAuthToken& out) {
  Get(j, "bearer_token", out.Token);
  Get(j, "url", out.url);
}

}  // namespace kx::client::sdk::wire
