/*
 * Reads and edits sectioned HCL configuration. A record's Bind member fills a Binder with section
 * and key tables of field pointers; Decode parses the text and walks every root item, routing each
 * value node through DecodeValue into the bound holder or plain field, and holders also record the
 * source position. Lookup and Set read or convert a single bound field in memory. EditAndSave
 * works on the file itself: it takes a cross-process lock, reads the file (a missing file counts
 * as empty), changes or adds one key in the parsed tree, prints the tree back, and replaces the
 * file whole.
 */
#include "sectionfile/sectionfile.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/filelock.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/json.h"
#include "base/text.h"
#include "mkdirperms/mkdirperms.h"
#include "safefile/safefile.h"

namespace kx::sectionfile {

const Error ErrNotAPointer = Error::Sentinel("out must be a pointer");

namespace {

using hcl::MakePosError;
using hcl::Node;
using hcl::NodeKind;
using hcl::ObjectItem;
using hcl::TokenType;

// EditAndSave waits up to this long for the lock of another editor.
constexpr Duration kEditLockTimeout = std::chrono::seconds(30);

struct TypeNameVisitor {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string&) const { return "string"; }
  std::string operator()(int32_t) const { return "int32"; }
  std::string operator()(int64_t) const { return "int64"; }
  std::string operator()(bool) const { return "bool"; }
  std::string operator()(const std::vector<std::string>&) const { return "[]string"; }
  std::string operator()(double) const { return "float64"; }
};

// The case numbers follow the order of the FieldRef alternatives (String*, Bool*, Int64*,
// StringSlice*, std::string*, int64_t*, bool*, double*, then OtherField); reordering the variant
// would mislabel fields in messages.
std::string HolderTypeName(const FieldRef& f) {
  switch (f.index()) {
    case 0: return "sectionfile.String";
    case 1: return "sectionfile.Bool";
    case 2: return "sectionfile.Int64";
    case 3: return "sectionfile.StringSlice";
    case 4: return "string";
    case 5: return "int64";
    case 6: return "bool";
    case 7: return "float64";
    default: return std::get<OtherField>(f).kind;
  }
}

template <typename T>
std::string RenderHolder(const Holder<T>& h, std::string v) {
  // Example: a set String holding x prints as {source:<pos> value:"x" isset:true}.
  return fmt::format("{{source:{} value:{} isset:{}}}", h.Source().String(), v, h.IsSet());
}

// Plain fields and OtherField carry no holder state, so only their type name is rendered.
std::string RenderField(const FieldRef& f) {
  if (auto p = std::get_if<String*>(&f)) return RenderHolder(**p, Quote((*p)->Value()));
  if (auto p = std::get_if<Bool*>(&f)) return RenderHolder(**p, (*p)->Value() ? "true" : "false");
  if (auto p = std::get_if<Int64*>(&f)) return RenderHolder(**p, std::to_string((*p)->Value()));
  if (auto p = std::get_if<StringSlice*>(&f)) {
    const auto& v = (*p)->Value();
    // An unset list prints as "[]string(nil)", which keeps it distinct from a set, empty list.
    return RenderHolder(**p, v ? StringListLiteral(*v) : "[]string(nil)");
  }
  return HolderTypeName(f);
}

std::string KeysOf(const ObjectItem& item) {
  std::string out;
  // Keys are joined with single spaces, e.g. keys a and b give item{keys:[a b] value:...}.
  for (const auto& k : item.keys) out += (out.empty() ? "" : " ") + k.text;
  return fmt::format("item{{keys:[{}] value:{}}}", out, item.val.Debug());
}

// Decodes one value node into a field; `key` is the key as written.
Result<void> DecodeValue(const FieldRef& field, const std::string& key, const Node& n) {
  // Every conversion error carries the node's position and the key as written.
  auto unknown = [&](std::string_view what) {
    return MakePosError(n.position(), fmt::format("{}: unknown type{} {}", key, what, hcl::TypeName(n)));
  };
  bool literal = n.kind == NodeKind::kLiteral;
  TokenType t = n.token.type;
  // Quoted strings and heredocs both count as string text.
  bool stringy = literal && (t == TokenType::kString || t == TokenType::kHeredoc);

  auto as_string = [&]() -> Result<std::string> {
    if (stringy) return hcl::StringValue(n.token);
    // A number or float literal is accepted for a string field as its raw text, so port = 8080
    // stores "8080".
    if (literal && (t == TokenType::kNumber || t == TokenType::kFloat)) return n.token.text;
    return unknown(" for string");
  };
  auto as_int = [&]() -> Result<int64_t> {
    // Float literals are rejected for integers; a quoted string is parsed as an integer instead.
    if (literal && t == TokenType::kNumber) return hcl::ParseInt(n.token.text);
    if (stringy) {
      KX_ASSIGN_OR_RETURN(std::string s, hcl::StringValue(n.token));
      return hcl::ParseInt(s);
    }
    return unknown("");
  };
  auto as_bool = [&]() -> Result<bool> {
    // A bare true or false is taken directly; a quoted string goes through ParseBool.
    if (literal && t == TokenType::kBool) return n.token.text == "true";
    if (stringy) {
      KX_ASSIGN_OR_RETURN(std::string s, hcl::StringValue(n.token));
      return hcl::ParseBool(s);
    }
    return unknown("");
  };
  auto as_list = [&]() -> Result<std::vector<std::string>> {
    if (n.kind != NodeKind::kList) return unknown(" for string slice");
    std::vector<std::string> out;
    for (size_t i = 0; i < n.elems.size(); ++i) {
      const Node& e = n.elems[i];
      // Errors for list entries point at the list's opening bracket and name the index, e.g.
      // tags[1].
      if (e.kind != NodeKind::kLiteral)
        return MakePosError(n.open, fmt::format("{}[{}]: unknown entry for string slice {}", key, i, hcl::TypeName(e)));
      if (e.token.type != TokenType::kString && e.token.type != TokenType::kHeredoc)
        return MakePosError(n.open,
                            fmt::format("{}[{}]: unknown entry type for string slice {}", key, i, hcl::TypeName(e)));
      KX_ASSIGN_OR_RETURN(std::string s, hcl::StringValue(e.token));
      out.push_back(std::move(s));
    }
    return out;
  };

  // Holders get both the value and the source position, which also marks them as set; plain fields
  // keep only the value.
  auto store = [&](auto* holder, auto result) -> Result<void> {
    if (!result) return std::move(result).error();
    holder->SetValue(std::move(*result));
    holder->SetSource(n.position());
    return Ok();
  };
  auto plain = [&](auto* target, auto result) -> Result<void> {
    if (!result) return std::move(result).error();
    *target = std::move(*result);
    return Ok();
  };

  return std::visit(
      [&](auto f) -> Result<void> {
        using F = decltype(f);
        if constexpr (std::is_same_v<F, String*>) return store(f, as_string());
        else if constexpr (std::is_same_v<F, Bool*>) return store(f, as_bool());
        else if constexpr (std::is_same_v<F, Int64*>) return store(f, as_int());
        else if constexpr (std::is_same_v<F, StringSlice*>) {
          auto l = as_list();
          if (!l) return l.error();
          // Storing the converted vector marks the list as set even when the file wrote [], which
          // is how a set, empty list differs from an absent one.
          f->SetValue(std::move(*l));
          f->SetSource(n.position());
          return Ok();
        }
        else if constexpr (std::is_same_v<F, std::string*>) return plain(f, as_string());
        else if constexpr (std::is_same_v<F, bool*>) return plain(f, as_bool());
        else if constexpr (std::is_same_v<F, int64_t*>) return plain(f, as_int());
        else if constexpr (std::is_same_v<F, double*>) {
          // Doubles are taken only from float literals, so an integer literal such as 3 is
          // rejected for a double field.
          if (!literal || t != TokenType::kFloat) return unknown("");
          return plain(f, hcl::ParseFloat(n.token.text));
        } else {
          // OtherField targets, which come from unsigned, non-holder integer, float or struct
          // members, cannot be decoded and report their kind.
          return MakePosError(n.position(), fmt::format("{}: unknown kind to decode into: {}", key, f.kind));
        }
      },
      field);
}

// Only an unquoted identifier matches, so a quoted "section" key is not treated as a block
// keyword.
bool IsBare(const hcl::Token& t, std::string_view word) { return t.type == TokenType::kIdent && t.text == word; }

// Decoding is strict: a one-key item must be a bound top-level key, a two-key item must be a
// section or when block, and anything unknown stops decoding at the first error. Items are applied
// in file order, so a key written twice keeps its last value.
Result<void> DecodeTree(Binder& b, const hcl::File& file) {
  if (file.root.kind != NodeKind::kObjectList)
    return MakePosError(file.root.position(), fmt::format("invalid config: missing root objects: {}", file.root.Debug()));
  for (const ObjectItem& item : file.root.items) {
    if (item.keys.size() == 1) {
      const FieldRef* f = b.FindTop(item.keys[0].text);
      if (f == nullptr) return MakePosError(item.keys[0].pos, fmt::format("unknown key: {}", item.keys[0].text));
      KX_TRY(DecodeValue(*f, item.keys[0].text, item.val));
      continue;
    }
    if (item.keys.size() != 2) {
      hcl::Pos at = item.keys.empty() ? hcl::Pos{} : item.keys[0].pos;
      return MakePosError(at, fmt::format("invalid config: expected: section, when, or top level key: {}", KeysOf(item)));
    }
    // when blocks are skipped entirely; none of their contents is decoded.
    if (IsBare(item.keys[0], "when")) continue;
    if (!IsBare(item.keys[0], "section"))
      return MakePosError(item.keys[0].pos, fmt::format("unkown section type '{}' expected 'section' or 'when'",
                                                        item.keys[0].text));
    KX_ASSIGN_OR_RETURN(std::string name, hcl::KeyName(item.keys[1]));
    const Binder::SectionTable* sec = b.FindSection(name);
    if (sec == nullptr) return MakePosError(item.keys[1].pos, fmt::format("unknown section: {}", name));
    if (item.val.kind != NodeKind::kObject)
      return MakePosError(item.val.position(), fmt::format("expected flat keys under section {}", name));
    for (const ObjectItem& inner : item.val.items) {
      if (inner.keys.size() != 1) {
        hcl::Pos at = inner.keys.empty() ? inner.val.position() : inner.keys[0].pos;
        return MakePosError(at, fmt::format("expected flat keys under section {}", name));
      }
      KX_ASSIGN_OR_RETURN(std::string key, hcl::KeyName(inner.keys[0]));
      const FieldRef* f = nullptr;
      // The loop does not break, so if a key is bound twice in one section, the last binding
      // receives the value.
      for (const auto& [k, ref] : sec->keys)
        if (k == key) f = &ref;
      if (f == nullptr) return MakePosError(inner.keys[0].pos, fmt::format("unknown key: {}.{}", name, key));
      KX_TRY(DecodeValue(*f, inner.keys[0].text, inner.val));
    }
  }
  return Ok();
}

// Doubles and the empty monostate have no node form here, so EditAndSave rejects them.
Result<Node> ValueNode(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return hcl::StringLiteral(*s);
  if (auto i = std::get_if<int32_t>(&v)) return hcl::NumberLiteral(*i);
  if (auto i = std::get_if<int64_t>(&v)) return hcl::NumberLiteral(*i);
  if (auto b = std::get_if<bool>(&v)) return hcl::BoolLiteral(*b);
  if (auto l = std::get_if<std::vector<std::string>>(&v)) {
    std::vector<Node> elems;
    for (const auto& s : *l) elems.push_back(hcl::StringLiteral(s));
    return hcl::ListOf(std::move(elems));
  }
  return Error("unsupported value");
}

// A missing file reads as empty text.
Result<std::string> ReadOrEmpty(const std::string& path) {
  auto data = ReadWholeFile(DefaultFileSystem(), path);
  // Only a not-exist error becomes empty text; every other read error is passed on.
  if (!data && IsNotExist(data.error())) return std::string();
  return data;
}

}  // namespace

std::string TypeNameOf(const Value& v) { return std::visit(TypeNameVisitor{}, v); }

std::string Render(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return Quote(*s);
  if (auto i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto l = std::get_if<std::vector<std::string>>(&v)) return StringListLiteral(*l);
  // Doubles use the JSON float format; the monostate renders as "<nil>".
  if (auto d = std::get_if<double>(&v)) return FormatJSONFloat(*d);
  return "<nil>";
}

Position SourceOf(const FieldRef& f) {
  return std::visit(
      [](auto p) -> Position {
        // Only the four holder types record a source position; plain fields always report an empty
        // one.
        if constexpr (std::is_same_v<decltype(p), String*> || std::is_same_v<decltype(p), Bool*> ||
                      std::is_same_v<decltype(p), Int64*> || std::is_same_v<decltype(p), StringSlice*>) {
          return p->Source();
        } else {
          return Position{};
        }
      },
      f);
}

// A linear scan, so the first of two sections bound under the same name is the one found; FindTop
// behaves the same way.
const Binder::SectionTable* Binder::FindSection(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

const FieldRef* Binder::FindTop(std::string_view name) const {
  for (const auto& [k, f] : top_)
    if (k == name) return &f;
  return nullptr;
}

namespace internal {

Result<void> Decode(Binder& b, std::string_view filename, std::string_view data) {
  auto file = hcl::Parse(data);
  // Both parse errors and decode errors get the file name filled in, giving "<filename>:line:col"
  // messages.
  if (!file) return hcl::FillFilename(file.error(), filename);
  Result<void> s = DecodeTree(b, *file);
  if (!s) return hcl::FillFilename(s.error(), filename);
  return Ok();
}

// Only section keys can be looked up; top-level keys are unreachable through this path.
Result<FieldRef> Lookup(const Binder& b, std::string_view section, std::string_view key) {
  const Binder::SectionTable* sec = b.FindSection(section);
  if (sec == nullptr) return Errorf("unknown section: {}", section);
  for (const auto& [k, f] : sec->keys)
    if (k == key) return f;
  return Errorf("unknown key: {} in section {}", key, section);
}

// Converts the given value to the field's kind and calls SetValue, which marks the field set but
// leaves the source position unchanged. Plain fields and OtherField always end in the error built
// by other.
Result<void> Set(const FieldRef& f, std::string_view section, std::string_view key, const Value& value) {
  auto other = [&]() {
    return Errorf("unknown key: {}.{} is {}, not known type, failed to set to from '{}'", section, key,
                  HolderTypeName(f), RenderField(f));
  };
  if (auto s = std::get_if<std::string>(&value)) {
    if (auto h = std::get_if<String*>(&f)) {
      (*h)->SetValue(*s);
      return Ok();
    }
    if (auto h = std::get_if<Bool*>(&f)) {
      // Only the exact strings "true" and "false" are accepted; for example "1" or "True" fails.
      if (*s != "true" && *s != "false")
        return Errorf("key: {}.{} failed to set bool from string: '{}'", section, key, *s);
      (*h)->SetValue(*s == "true");
      return Ok();
    }
    if (auto h = std::get_if<StringSlice*>(&f)) {
      // A string for a list must be a JSON array of strings, e.g. ["a","b"]; any non-string
      // element rejects the whole value.
      auto j = ParseJSON(*s);
      if (!j || !j->is_array()) return Errorf("'{}.{}' must be a list of strings", section, key);
      std::vector<std::string> list;
      for (const auto& e : *j) {
        if (!e.is_string()) return Errorf("'{}.{}' must be a list of strings", section, key);
        list.push_back(e.get<std::string>());
      }
      (*h)->SetValue(std::move(list));
      return Ok();
    }
    // Integers are never parsed from strings here, unlike in decoding.
    if (std::holds_alternative<Int64*>(f)) return Errorf("key: {}.{} failed to set from string", section, key);
    return other();
  }
  if (auto h = std::get_if<Int64*>(&f)) {
    // Both int32 and int64 values are stored in the 64-bit holder.
    if (auto i = std::get_if<int32_t>(&value)) {
      (*h)->SetValue(*i);
      return Ok();
    }
    if (auto i = std::get_if<int64_t>(&value)) {
      (*h)->SetValue(*i);
      return Ok();
    }
  }
  if (auto h = std::get_if<Bool*>(&f); h && std::holds_alternative<bool>(value)) {
    (*h)->SetValue(std::get<bool>(value));
    return Ok();
  }
  if (auto h = std::get_if<StringSlice*>(&f); h && std::holds_alternative<std::vector<std::string>>(value)) {
    (*h)->SetValue(std::get<std::vector<std::string>>(value));
    return Ok();
  }
  return other();
}

}  // namespace internal

Result<void> HC::EditAndSave(const Context& ctx, const std::string& filename, std::string_view section,
                       std::string_view key, const Value& value) const {
  // When the parent directory is missing it is created with mode 0700 before the lock file is made
  // inside it; the result of that call is discarded.
  std::filesystem::path dir = std::filesystem::path(filename).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) (void)mkdirperms::MakeDirsWithPerms(dir.string(), 0700);
  }
  // The lock is taken before reading, so two editors cannot both read the old text and overwrite
  // each other's change.
  KX_ASSIGN_OR_WRAP(FileLock lock, FileLock::Acquire(ctx, filename + ".lock", kEditLockTimeout),
                    "lock " + filename);
  KX_ASSIGN_OR_RETURN(std::string data, ReadOrEmpty(filename));
  auto parsed = hcl::Parse(data);
  if (!parsed) return hcl::FillFilename(parsed.error(), filename);
  hcl::File& file = *parsed;
  if (file.root.kind != NodeKind::kObjectList)
    return MakePosError(file.root.position(), fmt::format("invalid config: missing root objects: {}", file.root.Debug()));

  auto node = ValueNode(value);
  if (!node) {
    std::string msg = fmt::format("invalid set: unknown type {} trying to set {}.{} = {}", TypeNameOf(value), section,
                                  key, Render(value));
    // An empty file has no item whose position the error could point at.
    if (file.root.items.empty()) return Error(msg);
    return hcl::FillFilename(MakePosError(file.root.items[0].position(), msg), filename);
  }
  ObjectItem key_item;
  key_item.keys.push_back(hcl::MakeIdent(std::string(key)));
  key_item.val = *node;

  bool found_section = false;
  for (ObjectItem& item : file.root.items) {
    // Only blocks with a bare section keyword and an object body are candidates. The loop does not
    // stop at the first match, so every block with this name gets the key.
    if (item.keys.size() != 2 || !IsBare(item.keys[0], "section") || item.val.kind != NodeKind::kObject) continue;
    auto name = hcl::KeyName(item.keys[1]);
    if (!name || *name != section) continue;
    found_section = true;
    bool replaced = false;
    for (ObjectItem& inner : item.val.items) {
      // A nested key inside the section aborts the edit before anything is written.
      if (inner.keys.size() != 1) {
        hcl::Pos at = inner.keys.empty() ? inner.val.position() : inner.keys[0].pos;
        return hcl::FillFilename(MakePosError(at, fmt::format("expected flat keys under section {}", section)), filename);
      }
      auto k = hcl::KeyName(inner.keys[0]);
      if (k && *k == key) {
        // Only the first matching key in a block is replaced; if the key is absent, it is appended
        // at the end of that block.
        inner.val = *node;
        replaced = true;
        break;
      }
    }
    if (!replaced) item.val.items.push_back(key_item);
  }
  // A missing section is appended at the end of the file as section "<name>" { key = value }, with
  // the name written as a quoted string.
  if (!found_section) {
    ObjectItem block;
    block.keys.push_back(hcl::MakeIdent("section"));
    block.keys.push_back(hcl::StringLiteral(section).token);
    block.val.kind = NodeKind::kObject;
    block.val.items.push_back(std::move(key_item));
    file.root.items.push_back(std::move(block));
  }
  // The whole tree is printed back. The 0600 passed to ReplaceFile applies only when the file is
  // new; an existing file keeps its mode and owner.
  KX_ASSIGN_OR_RETURN(std::string out, hcl::Print(file));
  // People share and open up this file; an edit keeps its mode and owner.
  return safefile::ReplaceFile(filename, out, 0600);
}

}  // namespace kx::sectionfile
