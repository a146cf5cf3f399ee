/*
 * Turns the account event loop's state into JSON text and back. EncodeState builds an ordered JSON
 * object in a fixed key order and hands each report and each stored password to a helper.
 * DecodeState walks a parsed object member by member through Member, Text and Bool, which read
 * absent or null members as empty and throw on a member of the wrong kind. DecodeState catches
 * those throws in one place and returns them as an Error. Empty values are written in forms that
 * decode back to the same empty values, so decoding encoded text and encoding it again gives the
 * same text.
 */
#include "tasks/account_event_loop/state.h"

#include "base/json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kx::tasks::account_event_loop {

namespace sdk = client::sdk;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Keys are written in a fixed order. password_faults is left out when empty, and DecodeState reads
// that back as an empty list, so the output is the same either way.
ojson EncodeReport(const sdk::PasswordActionReport& r) {
  ojson o = ojson::object();
  o["account_id"] = r.account_id;
  o["username"] = r.username;
  o["password_id"] = r.password_id;
  o["password_rotated"] = r.password_rotated;
  if (!r.password_faults.empty()) {
    ojson f = ojson::array();
    for (const auto& x : r.password_faults) f.push_back(ojson{{"fault_type", x.fault_type}});
    o["password_faults"] = std::move(f);
  }
  return o;
}

Result<ojson> EncodePassword(const sdk::ServerAccountPassword& p) {
  ojson fp = ojson::object();
  // The concrete type behind FormattedPassword picks the fields. password_format is written from
  // PasswordFormat as stored, apart from that type.
  if (const auto* e = dynamic_cast<const sdk::EnvelopeFormattedPassword*>(p.FormattedPassword.get())) {
    fp["envelope_format_type"] = e->envelope_format_type;
    fp["edk"] = e->B64EDK;
    fp["encrypted_secret"] = e->B64EncryptedSecret;
  } else if (const auto* c = dynamic_cast<const sdk::CryptFormattedPassword*>(p.FormattedPassword.get())) {
    fp["crypt_entry"] = c->crypt_entry;
  } else if (p.FormattedPassword) {
    // A formatted password of any other type cannot be written, and this error stops EncodeState.
    return Error("unknown formatted password");
  } else {
    // A missing formatted password is written as null. On decode, null reads as an empty object,
    // which gives a password of the stored format with empty fields.
    fp = nullptr;
  }
  return ojson{{"password_format", p.PasswordFormat}, {"formatted_password", std::move(fp)}};
}

// Absent and null read as the empty value; anything else must be `kind`.
const json* Member(const json& obj, const char* key, json::value_t kind) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // A wanted integer accepts any JSON number; otherwise the kind must match. For example, with
  // "edk": 5, Text throws a type_error naming edk and number, and DecodeState's catch turns it
  // into an Error.
  if (it->type() != kind && !(kind == json::value_t::number_integer && it->is_number())) {
    throw json::type_error::create(302, fmt::format("{}: unexpected JSON type {}", key, it->type_name()), &*it);
  }
  return &*it;
}

std::string Text(const json& obj, const char* key) {
  const json* v = Member(obj, key, json::value_t::string);
  return v ? v->get<std::string>() : "";
}

bool Bool(const json& obj, const char* key) {
  const json* v = Member(obj, key, json::value_t::boolean);
  return v && v->get<bool>();
}

// Unlike the helpers above, both keys must be present here, and a null value counts as present. A
// password_format that is not a string reads as empty and then fails as an unknown format.
Result<sdk::ServerAccountPassword> DecodePassword(const json& pw) {
  auto f = pw.find("password_format");
  if (f == pw.end()) return Error("cannot unmarshal server account password: missing password format");
  auto fp = pw.find("formatted_password");
  if (fp == pw.end()) return Error("cannot unmarshal server account password: missing formatted password");
  sdk::ServerAccountPassword out;
  out.PasswordFormat = f->is_string() ? f->get<std::string>() : "";
  const json empty = json::object();
  // A formatted_password that is not an object, null included, is read as an empty object, so its
  // fields all become empty strings.
  const json& fv = fp->is_object() ? *fp : empty;
  // Only "envelope" and "crypt" decode; any other format, the empty one included, fails.
  if (out.PasswordFormat == "envelope") {
    auto e = std::make_shared<sdk::EnvelopeFormattedPassword>();
    e->envelope_format_type = Text(fv, "envelope_format_type");
    e->B64EDK = Text(fv, "edk");
    e->B64EncryptedSecret = Text(fv, "encrypted_secret");
    out.FormattedPassword = std::move(e);
  } else if (out.PasswordFormat == "crypt") {
    auto c = std::make_shared<sdk::CryptFormattedPassword>();
    c->crypt_entry = Text(fv, "crypt_entry");
    out.FormattedPassword = std::move(c);
  } else {
    return Error("cannot unmarshal server account password: unknown password format " + out.PasswordFormat);
  }
  return out;
}

}  // namespace

// The user list is present and empty, so it encodes as {} rather than null; a default-built state
// encodes it as null.
TicketedAccountState NewState() {
  TicketedAccountState s;
  s.AllAccountUsernames.emplace();
  return s;
}

Result<std::string> EncodeState(const TicketedAccountState& s) {
  ojson j = ojson::object();
  // An empty report list is written as null, which DecodeState reads back as an empty list.
  if (s.LastLoopPasswordActions.empty()) {
    j["last_loop_password_acitons"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const auto& r : s.LastLoopPasswordActions) a.push_back(EncodeReport(r));
    j["last_loop_password_acitons"] = std::move(a);
  }
  ojson m = ojson::object();
  // ManagedAccounts is a sorted map, so the order of accounts in the text follows their ids.
  for (const auto& [id, acc] : s.ManagedAccounts) {
    ojson o = ojson::object();
    o["username"] = acc.Username;
    o["password_id"] = acc.PasswordId;
    o["passwordResetRequired"] = acc.PasswordResetRequired;
    if (acc.EncryptedPassword) {
      // A formatted password of unknown type returns its Error from here, and no text is produced.
      KX_ASSIGN_OR_RETURN(o["encrypted_password"], EncodePassword(*acc.EncryptedPassword));
    } else {
      o["encrypted_password"] = nullptr;
    }
    o["password_hash"] = acc.PasswordHash;
    m[id] = std::move(o);
  }
  j["managed_accounts"] = std::move(m);
  if (s.AllAccountUsernames) {
    ojson u = ojson::object();
    // Each name becomes a key whose value is true; DecodeState drops any key whose value is false.
    for (const auto& n : *s.AllAccountUsernames) u[n] = true;
    j["all_account_usernames"] = std::move(u);
  } else {
    j["all_account_usernames"] = nullptr;
  }
  j["PasswordCorrectionRequired"] = s.PasswordCorrectionRequired;
  // Anything DumpJSON throws as a std::exception comes back as an Error instead.
  try {
    return DumpJSON(j);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<TicketedAccountState> DecodeState(std::string_view text) {
  // Text that does not parse gives a discarded value and an error. The literal null decodes to a
  // default state, whose user list is absent rather than empty as in NewState.
  json j = ParseJSONOrDiscarded(text);
  if (j.is_discarded()) return Error("invalid JSON");
  TicketedAccountState s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Error("json: cannot decode a non-object into the account state");
  try {
    // A member of the wrong kind throws from Member and ends the whole decode through the catch
    // below. An element of the wrong kind returns an error directly.
    if (const json* a = Member(j, "last_loop_password_acitons", json::value_t::array)) {
      for (const json& e : *a) {
        if (!e.is_object()) return Error("password action report: not an object");
        sdk::PasswordActionReport r;
        r.account_id = Text(e, "account_id");
        r.username = Text(e, "username");
        r.password_id = Text(e, "password_id");
        r.password_rotated = Bool(e, "password_rotated");
        if (const json* f = Member(e, "password_faults", json::value_t::array)) {
          for (const json& x : *f) {
            if (!x.is_object()) return Error("password fault: not an object");
            r.password_faults.push_back({Text(x, "fault_type")});
          }
        }
        s.LastLoopPasswordActions.push_back(std::move(r));
      }
    }
    if (const json* m = Member(j, "managed_accounts", json::value_t::object)) {
      for (const auto& [id, e] : m->items()) {
        // A null account entry is skipped rather than stored.
        if (e.is_null()) continue;
        if (!e.is_object()) return Error(fmt::format("managed account {}: not an object", id));
        managedServerAccount acc;
        acc.Username = Text(e, "username");
        acc.PasswordId = Text(e, "password_id");
        acc.PasswordResetRequired = Bool(e, "passwordResetRequired");
        // An absent or null password leaves EncryptedPassword empty. An object must pass
        // DecodePassword, or the whole decode fails.
        if (const json* pw = Member(e, "encrypted_password", json::value_t::object)) {
          KX_ASSIGN_OR_RETURN(acc.EncryptedPassword, DecodePassword(*pw));
        }
        acc.PasswordHash = Text(e, "password_hash");
        s.ManagedAccounts.emplace(id, std::move(acc));
      }
    }
    if (const json* u = Member(j, "all_account_usernames", json::value_t::object)) {
      // Any object, even {}, makes the list present, so an empty list stays distinct from an
      // absent one.
      s.AllAccountUsernames.emplace();
      for (const auto& [name, v] : u->items()) {
        if (!v.is_boolean()) return Error(fmt::format("all_account_usernames: {}: not a boolean", name));
        // Only true values add a name: {"a": true, "b": false} gives the set {a}.
        if (v.get<bool>()) s.AllAccountUsernames->insert(name);
      }
    }
    s.PasswordCorrectionRequired = Bool(j, "PasswordCorrectionRequired");
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  return s;
}

}  // namespace kx::tasks::account_event_loop
