/*
 * Turns JSON text into model values and back, following the platform decoder's rules. Prepare
 * mends the text first: it refuses NUL bytes, turns invalid UTF-8 and lone surrogate escapes into
 * U+FFFD, and bounds nesting. The text is then parsed whole by Parse, or streamed through
 * Driver::Run, whose Events hand each value to the Slot that the innermost Container gives out. A
 * thread-local chain of Run objects keeps the first type mismatch so decoding can go on, and
 * Finish reports it afterwards. The Decode overloads read one tree value into a field, and the
 * Encode overloads build the JSON the writer prints.
 */
#include "client/lmx/codec.h"

#include <limits>

#include "base/json.h"
#include "base/utf8.h"

namespace kx::client::lmx {
namespace codec {
namespace {

// Any type not listed falls to the default, so integer, unsigned and float values all read as
// "number".
std::string_view KindOf(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::null:
      return "null";
    case OJson::value_t::boolean:
      return "bool";
    case OJson::value_t::string:
      return "string";
    case OJson::value_t::array:
      return "array";
    case OJson::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Keys compare without regard to letter case the way the platform's decoder
// folds them: ASCII letters, and the two non-ASCII runes that fold to one
// (U+017F long s, U+212A Kelvin sign).
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only ASCII capitals are lowered here; other ASCII and multibyte runes pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      // Together with the loop's ++i, this steps past both bytes of U+017F.
      i += 1;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      // Together with the loop's ++i, this steps past all three bytes of U+212A, so a key using
      // the Kelvin sign folds to "kelvin".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Sanitize(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 16);
  for (size_t i = 0; i < data.size();) {
    size_t width = 1;
    char32_t r = DecodeRune(data, i, &width);
    // Only a rejected single byte is replaced, and it grows from one byte to three; valid runes
    // are copied unchanged.
    if (r == kRuneError && width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(data.substr(i, width));
    }
    i += width;
  }
  return out;
}

// Reads four hex digits starting at i, in either case. It returns -1 when fewer than four bytes
// remain or any byte is not hex. Example: "d83D" gives 0xD83D, which is 55357.
int HexValue(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A \u escape of a lone surrogate reads as U+FFFD, as the platform's decoder
// reads it; the JSON library would refuse the whole text. Empty when there is
// none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  bool changed = false, in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // Outside strings each byte is copied and a quote flips in_string. Inside, a backslash and its
    // next byte are taken as one escape, so an escaped quote never ends the string.
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == 'u') {
      int cp = HexValue(s, i + 2);
      // A high surrogate followed by a low one is a valid pair, copied whole as its 12 bytes.
      if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i + 6, 2) == "\\u" && HexValue(s, i + 8) >= 0xDC00 &&
          HexValue(s, i + 8) <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        out += "\\ufffd";
        changed = true;
        i += 6;
        continue;
      }
    }
    out.append(s.substr(i, 2));
    i += 2;
  }
  // Returning nullopt lets Prepare keep its current view and skip the copy.
  if (!changed) return std::nullopt;
  return out;
}

// The platform's decoder refuses deeper nesting; free JSON values are walked
// recursively, so this also bounds the stack.
template <typename Int>
Result<void> DecodeInt(const OJson& v, Int& out, std::string_view type, const Where& w) {
  // Null leaves out unchanged. Example: 3000000000 parses as unsigned, exceeds the int32 maximum
  // 2147483647, and is noted as a mismatch. Floats such as 1.5 fall through to the final mismatch.
  if (v.is_null()) return Ok();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return Run::Mismatch(v, type, w);
    out = static_cast<Int>(u);
    return Ok();
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return Run::Mismatch(v, type, w);
    }
    out = static_cast<Int>(i);
    return Ok();
  }
  return Run::Mismatch(v, type, w);
}

}  // namespace

namespace {
// Holds the innermost live Run on this thread. Runs link through outer_, so they must end in
// reverse order of creation.
thread_local Run* current_run = nullptr;
}  // namespace

Run::Run() : outer_(current_run) { current_run = this; }
Run::~Run() { current_run = outer_; }

// A hard failure in s wins; otherwise the first noted mismatch becomes the result.
Result<void> Run::Finish(Result<void> s) {
  if (!s) return s;
  if (noted_) return *noted_;
  return Ok();
}

// With no Run active, the error is returned and stops the caller. Inside a Run only the first
// mismatch is kept, and Ok lets decoding continue.
Result<void> Run::Mismatch(const OJson& v, std::string_view type, const Where& w) {
  Error e = TypeError(v, type, w);
  if (!current_run) return e;
  if (!current_run->noted_) current_run->noted_ = std::move(e);
  return Ok();
}

Error TypeError(const OJson& v, std::string_view type, const Where& w) {
  std::string what(KindOf(v));
  if (v.is_number()) what += " " + DumpJSON(v);
  if (w.model.empty()) return Errorf("json: cannot decode {} into {}", what, type);
  return Errorf("json: cannot decode {} into field {}.{} ({})", what, w.model, w.key, type);
}

// Order matters: each mend refills storage and repoints data at the latest copy, and the nesting
// check sees the fully mended text.
Result<std::string_view> Prepare(std::string_view data, std::string& storage) {
  // The parser would take a NUL byte for the end of the text.
  if (size_t nul = data.find('\0'); nul != data.npos) return Errorf("invalid JSON: a NUL byte at offset {}", nul);
  if (!ValidUTF8(data)) {
    storage = Sanitize(data);
    data = storage;
  }
  if (data.find("\\u") != data.npos) {
    if (auto fixed = ReplaceLoneSurrogates(data)) {
      storage = std::move(*fixed);
      data = storage;
    }
  }
  if (!JSONNestingWithin(data)) return kErrJSONTooDeep.Wrap("invalid JSON");
  return data;
}

Error SyntaxError(std::string_view what) {
  // Strips the library's bracketed prefix up to "] ", so only its message follows "invalid JSON:
  // ".
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != what.npos) what.remove_prefix(p + 2);
  return Errorf("invalid JSON: {}", what);
}

Result<OJson> Parse(std::string_view data) {
  // Must outlive the parse, since data may point into it.
  std::string storage;
  KX_ASSIGN_OR_RETURN(data, Prepare(data, storage));
  try {
    return OJson::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    return SyntaxError(e.what());
  }
}

// --- streamed decoding ---

Slot Container::Member(std::string_view) { return SkipSlot(); }
// The base Container hands out skip slots for every member and element, which makes it the reader
// that SkipContainer pushes.
Slot Container::Element() { return SkipSlot(); }

namespace {

Result<void> SkipScalar(const Slot&, const OJson&) { return Ok(); }
// A container nested in a skipped one is pushed too, so its close event has something to pop.
Result<void> SkipOpen(const Slot&, Driver& d, bool) { return SkipContainer(d); }
constexpr SlotOps kSkipOps{&SkipScalar, &SkipOpen};

// A node of a tree being gathered.
class TreeNode : public Container {
 public:
  explicit TreeNode(OJson& node) : node_(node) {}
  Slot Member(std::string_view key) override;
  Slot Element() override;

 private:
  OJson& node_;
};

Result<void> TreeScalar(const Slot& s, const OJson& v) {
  *static_cast<OJson*>(s.out) = v;
  return Ok();
}
Result<void> TreeOpen(const Slot& s, Driver& d, bool object) {
  auto& node = *static_cast<OJson*>(s.out);
  node = object ? OJson::object() : OJson::array();
  d.Push(std::make_unique<TreeNode>(node));
  return Ok();
}
constexpr SlotOps kTreeOps{&TreeScalar, &TreeOpen};

// operator[] creates the member or reuses it, so a repeated key overwrites the earlier value.
Slot TreeNode::Member(std::string_view key) { return Slot{&node_[std::string(key)], {}, &kTreeOps}; }
Slot TreeNode::Element() {
  // The null placeholder gives the slot a target. Nothing else is appended to this array while a
  // child opened there is still being read.
  node_.push_back(nullptr);
  return Slot{&node_.back(), {}, &kTreeOps};
}

// The root of a gathered tree: decodes it into the slot when it ends.
class TreeRoot : public TreeNode {
 public:
  TreeRoot(const Slot& s, bool object, Result<void> (*finish)(const Slot&, const OJson&))
      : TreeNode(root_), slot_(s), finish_(finish) {
    root_ = object ? OJson::object() : OJson::array();
  }
  // Runs at the close of the captured value and decodes the whole gathered tree into the original
  // slot.
  Result<void> End() override { return finish_(slot_, root_); }

 private:
  OJson root_;
  Slot slot_;
  Result<void> (*finish_)(const Slot&, const OJson&);
};

}  // namespace

Slot SkipSlot() { return Slot{nullptr, {}, &kSkipOps}; }

Result<void> SkipContainer(Driver& d) {
  d.Push(std::make_unique<Container>());
  return Ok();
}

Result<void> Capture(const Slot& s, Driver& d, bool object, Result<void> (*finish)(const Slot&, const OJson&)) {
  d.Push(std::make_unique<TreeRoot>(s, object, finish));
  return Ok();
}

// With an empty stack the value is the document root. After a key event, the pending member slot
// is used once. Otherwise the innermost container is an array and gives a new element.
Slot Driver::Next() {
  if (stack_.empty()) return root_;
  if (has_pending_) {
    has_pending_ = false;
    return pending_;
  }
  return stack_.back()->Element();
}

void Driver::Fail(Result<void> s) {
  // Only the first decoding failure is kept.
  if (!s && !failed_) failed_ = s.error();
}

// The parser's events. After a decoding failure the rest of the text is only
// checked for syntax.
struct Events {
  Driver& d;

  bool Scalar(const OJson& v) {
    if (d.failed_) return true;
    Slot s = d.Next();
    d.Fail(s.ops->scalar(s, v));
    return true;
  }
  bool Open(bool object) {
    if (d.failed_) return true;
    Slot s = d.Next();
    d.Fail(s.ops->open(s, d, object));
    return true;
  }
  bool Close() {
    if (d.failed_) return true;
    // End runs before the pop, so a container can still write to its target: TreeRoot decodes and
    // VectorContainer flushes.
    Result<void> s = d.stack_.back()->End();
    d.stack_.pop_back();
    d.Fail(s);
    return true;
  }

  bool null() { return Scalar(OJson(nullptr)); }
  bool boolean(bool v) { return Scalar(OJson(v)); }
  bool number_integer(OJson::number_integer_t v) { return Scalar(OJson(v)); }
  bool number_unsigned(OJson::number_unsigned_t v) { return Scalar(OJson(v)); }
  bool number_float(OJson::number_float_t v, const std::string&) { return Scalar(OJson(v)); }
  bool string(std::string& v) { return Scalar(OJson(std::move(v))); }
  // Returning false stops the parse.
  bool binary(OJson::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(true); }
  bool key(std::string& k) {
    if (d.failed_) return true;
    // The member slot is chosen at the key and held until the value's event, because Next does not
    // see keys.
    d.pending_ = d.stack_.back()->Member(k);
    d.has_pending_ = true;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Kept apart from failed_ so that Run can prefer it.
    d.syntax_ = SyntaxError(e.what());
    return false;
  }
};

Result<void> Driver::Run(std::string_view text, Slot root, bool* syntax) {
  // The Driver's destructor pops any containers left open after a syntax error, innermost first.
  Driver d(root);
  Events ev{d};
  OJson::sax_parse(text.begin(), text.end(), &ev);
  *syntax = d.syntax_.has_value();
  if (d.syntax_) return *d.syntax_;
  if (d.failed_) return *d.failed_;
  return Ok();
}

// The exact pass runs first. Example: with keys {"Id","id"}, key "id" gives 1, while "ID" gives 0,
// the first folded match.
int MatchKey(std::span<const std::string_view> keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  const std::string folded = Fold(key);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (Fold(keys[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

Result<void> Decode(const OJson& v, std::string& out, const Where& w) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Run::Mismatch(v, "string", w);
  out = v.get_ref<const std::string&>();
  return Ok();
}

Result<void> Decode(const OJson& v, bool& out, const Where& w) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Run::Mismatch(v, "bool", w);
  out = v.get<bool>();
  return Ok();
}

Result<void> Decode(const OJson& v, int32_t& out, const Where& w) { return DecodeInt(v, out, "int32", w); }

Result<void> Decode(const OJson& v, int64_t& out, const Where& w) { return DecodeInt(v, out, "int64", w); }

Result<void> Decode(const OJson& v, Time& out, const Where&) {
  if (v.is_null()) return Ok();
  // This is not a Run mismatch: a non-string, or a failing Time::Parse, returns a hard error at
  // once.
  if (!v.is_string()) return Error("Time.UnmarshalJSON: input is not a JSON string");
  KX_ASSIGN_OR_RETURN(out, Time::Parse(v.get_ref<const std::string&>()));
  return Ok();
}

// Numbers inside free objects are held as doubles, as the platform's decoder
// holds them, so they are written back in its float form.
Json Floats(const OJson& v) {
  // Every number becomes a double, so 7 becomes 7.0. Converting to Json also drops input key
  // order, as its objects sort keys.
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Floats(e));
    return a;
  }
  if (v.is_object()) {
    Json o = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = Floats(it.value());
    return o;
  }
  return Json(v);
}

// Free objects take the pairs into what they hold, like maps.
Result<void> Decode(const OJson& v, JsonValue& out, const Where& w) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Run::Mismatch(v, "map[string]interface {}", w);
  // Pairs merge into an existing object and replace same-named entries; a held value that is not
  // an object is replaced first.
  if (!out.json().is_object()) out.json() = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) out.json()[it.key()] = Floats(it.value());
  return Ok();
}

// It has no decoding of its own: a plain record with the one key "Payload".
Result<void> Decode(const OJson& v, EncryptedString& out, const Where& w) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Run::Mismatch(v, "EncryptedString", w);
  static constexpr std::string_view kKeys[] = {"Payload"};
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Other keys are ignored. A repeated Payload key decodes again, so the last one wins.
    if (MatchKey(kKeys, it.key()) == 0) KX_TRY(Decode(it.value(), out.Payload, {"EncryptedString", "Payload"}));
  }
  return Ok();
}

Result<Json> Encode(const std::string& v) { return Json(v); }
Result<Json> Encode(bool v) { return Json(v); }
// Widened to int64 for the writer.
Result<Json> Encode(int32_t v) { return Json(static_cast<int64_t>(v)); }
Result<Json> Encode(int64_t v) { return Json(v); }

Result<Json> Encode(const Time& v) {
  KX_ASSIGN_OR_RETURN(std::string s, v.Format());
  return Json(std::move(s));
}

Result<Json> Encode(const JsonValue& v) { return v.json(); }
Result<Json> Encode(const EncryptedString& v) { return Json(v.Payload); }

}  // namespace codec

Result<void> DecodeEnum(const nlohmann::ordered_json& v, std::string& out, std::string_view name,
                  std::span<const std::string_view> allowed) {
  std::string text;
  // Null is read as empty text and checked against allowed like any other value. A type error here
  // returns directly rather than through a Run.
  if (!v.is_null()) {
    if (!v.is_string()) return codec::TypeError(v, "string", {});
    text = v.get_ref<const std::string&>();
  }
  for (std::string_view a : allowed) {
    if (a == text) {
      out = std::move(text);
      return Ok();
    }
  }
  // On failure, out is left unchanged.
  return Errorf("{} is not a valid {}", text, name);
}

// Writes only the payload, as a JSON string.
Result<std::string> EncryptedString::MarshalJSON() const { return WriteJSON(nlohmann::json(Payload)); }

// Explicit instantiations of Nullable for the scalar field types.
template class Nullable<bool>;
template class Nullable<int32_t>;
template class Nullable<int64_t>;
template class Nullable<std::string>;
template class Nullable<Time>;

}  // namespace kx::client::lmx
