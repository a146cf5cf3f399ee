/*
 * Encodes session event records to their line form and decodes lines back. Each record's Bytes
 * writes its JSON by hand through ObjectWriter, with fixed key names in a fixed order, after the
 * decimal kind and a space. Decode splits at the first space, reads the kind with ParseKind,
 * parses the rest as JSON and hands it to DecodeAs, which fills a fresh record through
 * ObjectReader. The reader leaves absent or null keys at their defaults, and reports a wrong JSON
 * type as "json: cannot decode … into field Type.key". Writer and reader share key names per
 * record, so a decoded line writes back the same text.
 */
#include "shconn/shconn.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/json.h"

namespace kx::shconn {

// Callers match these with Is rather than by message text.
const Error ErrClientMsgMissingType = Error::Sentinel("Client message is missing type.");
const Error ErrClientMsgUnknownType = Error::Sentinel("Client message with unknown type.");

namespace {

using nlohmann::json;

// Writes one JSON object field by field, in the record's order.
class ObjectWriter {
 public:
  // The type is a uint16_t, so it is written as a decimal number before the space and the opening
  // brace.
  explicit ObjectWriter(ClientMsgType type) { out_ = fmt::format("{} {{", type); }

  // first_ puts a comma before every key but the first.
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJSONString(out_, k);
    out_ += ':';
  }
  void Uint(std::string_view k, uint64_t v) {
    Key(k);
    out_ += fmt::format("{}", v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    out_ += fmt::format("{}", v);
  }
  void String(std::string_view k, std::string_view v) {
    Key(k);
    AppendJSONString(out_, v);
  }
  // Instants are nanoseconds since 1970 in 64 bits (years 1677 to 2262), so
  // the JSON form's year limit holds already; checked for any wider clock.
  Result<void> Time(std::string_view k, const Instant& t) {
    // The offset is added before flooring to days, so the year checked is the one written in the
    // local form, not the UTC one.
    auto days = std::chrono::floor<std::chrono::days>(t.time + t.offset);
    int year = int(std::chrono::year_month_day(std::chrono::sys_days(days)).year());
    if (year < 0 || year > 9999) return Error("Time.MarshalJSON: year outside of range [0,9999]");
    // For zero-offset instants the tests expect a Z suffix and a trimmed fraction, such as .5 for
    // half a second.
    String(k, FormatRFC3339Nano(t.time, t.offset));
    return Ok();
  }
  // nullopt is written as null, while an empty string is written as "", so the two stay distinct
  // across a round trip.
  void Bytes(std::string_view k, const std::optional<std::string>& v) {
    if (!v) return Null(k);
    String(k, Base64Encode(*v));
  }
  void Null(std::string_view k) {
    Key(k);
    out_ += "null";
  }
  // std::map iterates in key order, so entries come out sorted, b then a written as a then b,
  // keeping the output deterministic.
  void Map(std::string_view k, const std::optional<std::map<std::string, std::string>>& m) {
    if (!m) return Null(k);
    Key(k);
    out_ += '{';
    bool first = true;
    for (const auto& [mk, mv] : *m) {
      if (!first) out_ += ',';
      first = false;
      AppendJSONString(out_, mk);
      out_ += ':';
      AppendJSONString(out_, mv);
    }
    out_ += '}';
  }
  void List(std::string_view k, const std::optional<std::vector<std::string>>& l) {
    if (!l) return Null(k);
    Key(k);
    out_ += '[';
    for (size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out_ += ',';
      AppendJSONString(out_, (*l)[i]);
    }
    out_ += ']';
  }
  // Moves the buffer out, so the writer must not be used after Finish.
  std::string Finish() {
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Reads the fields of one JSON object; absent and null keys leave the field as it is.
class ObjectReader {
 public:
  // Keeps references only, so the JSON and the type name must outlive the reader.
  ObjectReader(const json& j, std::string_view type) : j_(j), type_(type) {}

  // The JSON library parses non-negative integers as unsigned, so negatives, floats and values
  // above max all give Mismatch. The Winch lines limit of 0xffff turns 70000 into an error.
  Result<void> Uint(const char* k, uint64_t* out, uint64_t max = UINT64_MAX) {
    const json* v = Find(k);
    if (!v) return Ok();
    if (!v->is_number_unsigned() || v->get<uint64_t>() > max) return Mismatch(k, *v);
    *out = v->get<uint64_t>();
    return Ok();
  }
  Result<void> Int(const char* k, int64_t* out) {
    const json* v = Find(k);
    if (!v) return Ok();
    // Non-negative integers arrive as unsigned, so those up to INT64_MAX are converted here and
    // negatives take the signed branch.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      *out = int64_t(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      *out = v->get<int64_t>();
    } else {
      return Mismatch(k, *v);
    }
    return Ok();
  }
  Result<void> String(const char* k, std::string* out) {
    const json* v = Find(k);
    if (!v) return Ok();
    if (!v->is_string()) return Mismatch(k, *v);
    *out = v->get<std::string>();
    return Ok();
  }
  Result<void> Time(const char* k, Instant* out) {
    std::string s;
    // Absent or null keeps the old instant; a non-string gives Mismatch, and a bad timestamp gives
    // the parser's error.
    if (!Find(k)) return Ok();
    KX_TRY(String(k, &s));
    KX_ASSIGN_OR_RETURN(*out, ParseRFC3339(s));
    return Ok();
  }
  // The text must be base64; absent or null leaves the field nullopt.
  Result<void> Bytes(const char* k, std::optional<std::string>* out) {
    std::string s;
    if (!Find(k)) return Ok();
    KX_TRY(String(k, &s));
    KX_ASSIGN_OR_RETURN(*out, Base64Decode(s));
    return Ok();
  }
  // A null entry value becomes an empty string, and any other non-string fails the whole field. A
  // null map leaves the old value unchanged.
  Result<void> Map(const char* k, std::optional<std::map<std::string, std::string>>* out) {
    const json* v = Find(k);
    if (!v) return Ok();
    if (!v->is_object()) return Mismatch(k, *v);
    std::map<std::string, std::string> m;
    for (const auto& [mk, mv] : v->items()) {
      if (mv.is_null()) {
        m[mk] = "";
        continue;
      }
      if (!mv.is_string()) return Mismatch(k, mv);
      m[mk] = mv.get<std::string>();
    }
    *out = std::move(m);
    return Ok();
  }
  Result<void> List(const char* k, std::optional<std::vector<std::string>>* out) {
    const json* v = Find(k);
    if (!v) return Ok();
    if (!v->is_array()) return Mismatch(k, *v);
    std::vector<std::string> l;
    for (const auto& e : *v) {
      if (e.is_null()) {
        l.emplace_back();
        continue;
      }
      if (!e.is_string()) return Mismatch(k, e);
      l.push_back(e.get<std::string>());
    }
    *out = std::move(l);
    return Ok();
  }

 private:
  // Null counts as absent, so "k":null and a missing k behave alike.
  const json* Find(const char* k) const {
    auto it = j_.find(k);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // For example: json: cannot decode string into field CMShellWinch.s.
  Error Mismatch(const char* k, const json& v) const {
    return Errorf("json: cannot decode {} into field {}.{}", KindName(v), type_, k);
  }
  static std::string KindName(const json& v) {
    // Numbers carry their text, as in "number 70000", so range errors show the value.
    if (v.is_number()) return "number " + DumpJSON(v);
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
  }
  const json& j_;
  std::string_view type_;
};

// Only decimal digits are allowed: no sign, no empty text, but leading zeros are fine, so "0004"
// gives 4.
Result<ClientMsgType> ParseKind(std::string_view s) {
  auto syntax = [&] { return Errorf("message type {}: not a decimal number", Quote(s)); };
  if (s.empty()) return syntax();
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    v = v * 10 + uint64_t(c - '0');
    // Clamping at 0x10000 keeps v from overflowing on long inputs while the remaining digits are
    // still checked, so "65536x" is a syntax error but "65536" is out of range.
    if (v > 0xffff) {
      range = true;
      v = 0x10000;
    }
  }
  if (range) return Errorf("message type {}: out of range", Quote(s));
  return ClientMsgType(v);
}

template <typename T>
Result<std::unique_ptr<ClientMsg>> DecodeAs(const json& j, std::string_view name) {
  auto m = std::make_unique<T>();
  // A JSON null body, such as "4 null", yields a record with all defaults.
  if (j.is_null()) return std::unique_ptr<ClientMsg>(std::move(m));
  if (!j.is_object()) {
    return Errorf("json: cannot decode {} into {}", j.is_array() ? "array" : "value", name);
  }
  ObjectReader r(j, name);
  // The field set is chosen at compile time per record type; the final branch serves CMSSHLogin.
  if constexpr (std::is_same_v<T, CMStartShell>) {
    KX_TRY(r.Uint("s", &m->Session));
    KX_TRY(r.Time("t", &m->Time));
    KX_TRY(r.Uint("pid", &m->Pid));
    KX_TRY(r.String("uid", &m->Uid));
    KX_TRY(r.String("username", &m->Username));
    KX_TRY(r.Map("metadata", &m->Metadata));
  } else if constexpr (std::is_same_v<T, CMShellExec>) {
    KX_TRY(r.Uint("s", &m->Session));
    KX_TRY(r.Time("t", &m->Time));
    KX_TRY(r.Int("pid", &m->Pid));
    KX_TRY(r.String("cmd", &m->Cmd));
    KX_TRY(r.List("args", &m->Args));
  } else if constexpr (std::is_same_v<T, CMShellOutput> || std::is_same_v<T, CMShellInput>) {
    KX_TRY(r.Uint("s", &m->Session));
    KX_TRY(r.Time("t", &m->Time));
    KX_TRY(r.Bytes("data", &m->Data));
  } else if constexpr (std::is_same_v<T, CMShellWinch>) {
    KX_TRY(r.Uint("s", &m->Session));
    KX_TRY(r.Time("t", &m->Time));
    // Reading into 64 bits with a 0xffff limit means the uint16_t casts below never truncate; an
    // absent key gives 0.
    uint64_t lines = 0, cols = 0;
    KX_TRY(r.Uint("lines", &lines, 0xffff));
    KX_TRY(r.Uint("cols", &cols, 0xffff));
    m->Lines = uint16_t(lines);
    m->Columns = uint16_t(cols);
  } else if constexpr (std::is_same_v<T, CMAccountConflict>) {
    KX_TRY(r.Time("t", &m->Time));
    KX_TRY(r.String("kind", &m->Kind));
    KX_TRY(r.String("id", &m->ObjectId));
    KX_TRY(r.String("name", &m->Name));
    KX_TRY(r.String("account", &m->Account));
    KX_TRY(r.String("sid", &m->Sid));
    KX_TRY(r.String("owner_id", &m->OwnerObjectId));
  } else {
    KX_TRY(r.Time("t", &m->Time));
    KX_TRY(r.String("user", &m->User));
    KX_TRY(r.String("from_addr", &m->FromAddr));
    KX_TRY(r.String("algo", &m->Algo));
    KX_TRY(r.String("pubkey", &m->Pubkey));
    KX_TRY(r.String("auth_type", &m->AuthType));
    KX_TRY(r.String("cert_id", &m->CertId));
  }
  return std::unique_ptr<ClientMsg>(std::move(m));
}

}  // namespace

// The key names here must match those read in DecodeAs, or a decoded line would write back
// different text.
Result<std::string> CMStartShell::Bytes() const {
  ObjectWriter w(Type());
  w.Uint("s", Session);
  // The instant is the only step that can fail, and it returns before any partial line escapes.
  KX_TRY(w.Time("t", Time));
  w.Uint("pid", Pid);
  w.String("uid", Uid);
  w.String("username", Username);
  w.Map("metadata", Metadata);
  return w.Finish();
}

Result<std::string> CMShellExec::Bytes() const {
  ObjectWriter w(Type());
  w.Uint("s", Session);
  KX_TRY(w.Time("t", Time));
  w.Int("pid", Pid);
  w.String("cmd", Cmd);
  w.List("args", Args);
  return w.Finish();
}

Result<std::string> CMShellOutput::Bytes() const {
  ObjectWriter w(Type());
  w.Uint("s", Session);
  KX_TRY(w.Time("t", Time));
  w.Bytes("data", Data);
  return w.Finish();
}

Result<std::string> CMShellInput::Bytes() const {
  ObjectWriter w(Type());
  w.Uint("s", Session);
  KX_TRY(w.Time("t", Time));
  w.Bytes("data", Data);
  return w.Finish();
}

Result<std::string> CMShellWinch::Bytes() const {
  ObjectWriter w(Type());
  w.Uint("s", Session);
  KX_TRY(w.Time("t", Time));
  w.Uint("lines", Lines);
  w.Uint("cols", Columns);
  return w.Finish();
}

Result<std::string> CMSSHLogin::Bytes() const {
  ObjectWriter w(Type());
  KX_TRY(w.Time("t", Time));
  w.String("user", User);
  w.String("from_addr", FromAddr);
  w.String("algo", Algo);
  w.String("pubkey", Pubkey);
  w.String("auth_type", AuthType);
  w.String("cert_id", CertId);
  return w.Finish();
}

Result<std::string> CMAccountConflict::Bytes() const {
  ObjectWriter w(Type());
  KX_TRY(w.Time("t", Time));
  w.String("kind", Kind);
  w.String("id", ObjectId);
  w.String("name", Name);
  w.String("account", Account);
  w.String("sid", Sid);
  w.String("owner_id", OwnerObjectId);
  return w.Finish();
}

Result<std::unique_ptr<ClientMsg>> Decode(std::string_view buf) {
  // Only the first space splits the kind from the body, so "4{}" has no type and spaces inside the
  // JSON are harmless.
  size_t sp = buf.find(' ');
  if (sp == std::string_view::npos) return ErrClientMsgMissingType;
  KX_ASSIGN_OR_RETURN(ClientMsgType kind, ParseKind(buf.substr(0, sp)));
  // ParseKind already caps kinds at 65535, so 7 to 65535 get the unknown-type sentinel here.
  if (kind > CM_ACCOUNT_CONFLICT) return ErrClientMsgUnknownType;
  // The body includes the trailing line feed, which the tests show is accepted.
  KX_ASSIGN_OR_RETURN(json j, ParseJSON(buf.substr(sp + 1)));
  switch (kind) {
    case CM_START_SHELL:
      return DecodeAs<CMStartShell>(j, "CMStartShell");
    case CM_SHELL_EXEC:
      return DecodeAs<CMShellExec>(j, "CMShellExec");
    case CM_SHELL_OUTPUT:
      return DecodeAs<CMShellOutput>(j, "CMShellOutput");
    case CM_SHELL_INPUT:
      return DecodeAs<CMShellInput>(j, "CMShellInput");
    case CM_SHELL_WINCH:
      return DecodeAs<CMShellWinch>(j, "CMShellWinch");
    case CM_ACCOUNT_CONFLICT:
      return DecodeAs<CMAccountConflict>(j, "CMAccountConflict");
    // Reached only for CM_SSH_LOGIN, since every other kind up to CM_ACCOUNT_CONFLICT has a case
    // and larger kinds were rejected above.
    default:
      return DecodeAs<CMSSHLogin>(j, "CMSSHLogin");
  }
}

}  // namespace kx::shconn
