// Configuration file formats, each turned into one JSON object of its
// top-level keys. JSON, TOML and YAML go through their libraries; properties,
// dotenv, INI and HCL have small readers here.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/errorf.h"
#include "base/json.h"
#include "base/utf8.h"
#include "kxtd/config/reader.h"

namespace kx::kxtd::config {

using json = nlohmann::json;

// The extensions the readers below accept, in the order Reader::ReadInConfig tries them in each
// directory. When both app.json and app.yaml exist, app.json is found first.
const std::vector<std::string> SupportedExts = {"json", "toml", "yaml", "yml",  "properties", "props",
                                                "prop", "hcl",  "tfvars", "dotenv", "env", "ini"};

namespace {

// Casts to unsigned char because std::isspace on a negative char is undefined. The result is a
// view into the same buffer as s.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files read like LF files. A final
// newline adds no empty line: "a\n\nb\n" gives {"a", "", "b"}, and empty text gives no lines. The
// views point into text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// ---- TOML

json FromToml(const toml::node& n) {
  // Tables become objects keyed by their key text, and arrays become arrays. The four plain scalar
  // kinds keep their JSON type, and every other kind falls through to its printed text below.
  if (auto* t = n.as_table()) {
    json o = json::object();
    for (auto&& [k, v] : *t) o[std::string(k.str())] = FromToml(v);
    return o;
  }
  if (auto* a = n.as_array()) {
    json arr = json::array();
    for (auto&& v : *a) arr.push_back(FromToml(v));
    return arr;
  }
  if (auto* s = n.as_string()) return s->get();
  if (auto* i = n.as_integer()) return i->get();
  if (auto* f = n.as_floating_point()) return f->get();
  if (auto* b = n.as_boolean()) return b->get();
  std::ostringstream os;  // dates and times keep their text form
  n.visit([&](auto&& v) { os << v; });
  return os.str();
}

// toml++ bounds nested arrays and inline tables, but not dotted keys and
// table headers, whose tables it builds and frees recursively: count the dots
// of each line outside strings and comments (a string running over several
// lines may be refused; no real key is that long).
Result<void> CheckTomlKeyDepth(std::string_view text) {
  // The line number is only for the error message. dots and quote both reset at each newline, so a
  // string running over several lines stops being tracked there.
  size_t line = 1;
  int dots = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      dots = 0;
      quote = 0;
    } else if (quote != 0) {
      // In a basic "..." string a backslash skips the next character, so \" does not close it.
      // Literal '...' strings have no escapes.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      // Jumps to just before the newline, so the newline branch still runs and resets the
      // counters. With no newline the rest of the text is comment and the scan ends.
      size_t nl = text.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl - 1;
    } else if (c == '.' && ++dots >= kMaxJSONDepth) {
      return Errorf("toml: line {}: keys nested deeper than {} levels", line, kMaxJSONDepth);
    }
  }
  return Ok();
}

// The depth check runs before toml::parse, so an over-deep dotted key is refused before toml++
// builds its tables. Parse errors report the line where the failing source region begins.
Result<json> ParseToml(std::string_view text) {
  KX_TRY(CheckTomlKeyDepth(text));
  try {
    toml::table t = toml::parse(text);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    return Errorf("toml: {} (line {})", e.description(), e.source().begin.line);
  }
}

// ---- YAML: scalars stay text; the getters convert them.

// `depth`: the collections around `n`.
Result<json> FromYaml(const YAML::Node& n, int depth) {
  // Only maps and sequences count toward the bound. The root map comes in at depth 0, so at most
  // kMaxJSONDepth collections nest, and a scalar may sit inside the deepest one.
  if (n.IsMap() || n.IsSequence()) {
    if (depth >= kMaxJSONDepth) return kErrJSONTooDeep.Wrap("yaml");
  }
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json o = json::object();
      for (const auto& kv : n) {
        KX_ASSIGN_OR_RETURN(json v, FromYaml(kv.second, depth + 1));
        // A key that is not a scalar makes as<std::string>() throw, and ParseYaml turns that into
        // an error. A repeated key keeps its last value.
        o[kv.first.as<std::string>()] = std::move(v);
      }
      return o;
    }
    case YAML::NodeType::Sequence: {
      json a = json::array();
      for (const auto& e : n) {
        KX_ASSIGN_OR_RETURN(json v, FromYaml(e, depth + 1));
        a.push_back(std::move(v));
      }
      return a;
    }
    case YAML::NodeType::Scalar:
      return n.Scalar();
    default:
      // Null and undefined nodes, such as "key:" with no value, become JSON null.
      return json();
  }
}

// An empty document is an empty settings object. A document whose top level is a list or a scalar
// is refused, since the result must be an object of settings.
Result<json> ParseYaml(std::string_view text) {
  try {
    YAML::Node n = YAML::Load(std::string(text));
    if (n.IsNull()) return json::object();
    if (!n.IsMap()) return Error("yaml: the document is not a mapping");
    return FromYaml(n, 0);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.what());
  }
}

// ---- properties: key = value, key: value or key value; # and ! comments;
// a line ending in a backslash goes on in the next.

std::string UnescapeProps(std::string_view s) {
  // \n, \t and \r become control characters, and any other escaped character stands for itself:
  // "\=" gives "=" and "\\" gives "\". A lone backslash at the very end is kept.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += c;
    }
  }
  return out;
}

// logical collects a line and its continuations until an entry is complete, and flush parses one
// complete entry. A repeated key keeps its last value.
Result<json> ParseProperties(std::string_view text) {
  json o = json::object();
  std::string logical;
  auto flush = [&](std::string_view line) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '!') return;
    size_t i = 0;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
        continue;
      }
      if (line[i] == '=' || line[i] == ':' || std::isspace(static_cast<unsigned char>(line[i]))) break;
    }
    // A backslash as the last character pushes i one past the end, hence the min.
    std::string key = UnescapeProps(line.substr(0, std::min(i, line.size())));
    std::string_view rest = i < line.size() ? line.substr(i) : std::string_view();
    rest = Trim(rest);
    // In the "key value" form, the separator is whitespace optionally followed by one '=' or ':'.
    // Both "key : v" and "key v" give "v".
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest = Trim(rest.substr(1));
    o[key] = UnescapeProps(rest);
  };
  for (std::string_view line : Lines(text)) {
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      // Both sides of a join are trimmed. "k = a \" followed by "    b" gives "k = ab": the space
      // before the backslash and the indentation are both lost.
      logical += Trim(line.substr(0, line.size() - 1));
      continue;
    }
    logical += logical.empty() ? line : Trim(line);
    flush(logical);
    logical.clear();
  }
  // A file ending on a continuation line still yields its last entry.
  if (!logical.empty()) flush(logical);
  return o;
}

// ---- dotenv: KEY=VALUE with optional "export", quotes and # comments.

Result<json> ParseDotenv(std::string_view text) {
  json o = json::object();
  // Counts every line, blank and comment lines included, so messages name the line in the file.
  int n = 0;
  for (std::string_view line : Lines(text)) {
    ++n;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only "export" followed by a space is stripped; "export\tA=1" would keep the word in the key.
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    // The first '=' or ':' splits the line: "KEY=a:b" gives KEY = "a:b", but "URL:x=1" gives the
    // key "URL".
    size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) return Errorf("dotenv: line {}: expected KEY=VALUE", n);
    std::string key(Trim(line.substr(0, eq)));
    if (key.empty()) return Errorf("dotenv: line {}: empty key", n);
    std::string_view v = Trim(line.substr(eq + 1));
    std::string value;
    // Single-quoted values are literal. Double-quoted values take \n, \t and \r, and any other
    // escaped character stands for itself. Text after the closing quote is ignored, so A="x" #
    // note gives "x".
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
      char q = v[0];
      size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        if (v[i] == q) {
          closed = true;
          break;
        }
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) {
          char c = v[++i];
          value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
          continue;
        }
        value += v[i];
      }
      if (!closed) return Errorf("dotenv: line {}: unterminated quoted value", n);
    } else {
      // A comment needs a space before '#': "A=b#c" keeps "b#c", while "A=b # c" gives "b". With
      // no match, substr(0, npos) keeps the whole value.
      size_t hash = v.find(" #");
      value = std::string(Trim(v.substr(0, hash)));
    }
    // Every value is stored as a string, and a repeated key keeps its last value.
    o[key] = value;
  }
  return o;
}

// ---- INI: keys before any section, or in [DEFAULT], are top-level; other
// sections become nested objects.

Result<json> ParseIni(std::string_view text) {
  json o = json::object();
  // section points into o. The pointer stays valid because nlohmann objects are std::map by
  // default, whose elements do not move on insertion.
  json* section = &o;
  int n = 0;
  for (std::string_view line : Lines(text)) {
    ++n;
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // "[a" is refused. "[]" names the section "" and becomes o[""].
      if (line.back() != ']') return Errorf("ini: line {}: unclosed section header", n);
      std::string name(Trim(line.substr(1, line.size() - 2)));
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // [DEFAULT] in any case returns to the top level.
      if (lower == "default") {
        section = &o;
      } else {
        // A repeated header merges into the same object. A top-level key of that name holding a
        // string is replaced by the section.
        json& s = o[name];
        if (!s.is_object()) s = json::object();
        section = &s;
      }
      continue;
    }
    // The first '=' or ':' splits the line. Inline comments are not stripped, so "a = 1 ; x" gives
    // "1 ; x", and "= v" stores the empty key.
    size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) return Errorf("ini: line {}: expected key = value", n);
    std::string key(Trim(line.substr(0, eq)));
    std::string_view v = Trim(line.substr(eq + 1));
    // Strips one pair of matching outer quotes with no escape processing. All values stay strings.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    (*section)[key] = std::string(v);
  }
  return o;
}

// ---- HCL (version 1), the subset a flat configuration uses: assignments of
// strings, numbers, booleans, lists and objects, and nested blocks.

class HclParser {
 public:
  // s_ is a view, so the text must outlive the parser.
  explicit HclParser(std::string_view s) : s_(s) {}

  // The top level is an unbraced body that ends at the end of the text.
  Result<json> Document() {
    json o = json::object();
    KX_TRY(Body(o, /*braced=*/false));
    return o;
  }

 private:
  // The line is counted from the start only when an error is built.
  Error Fail(std::string_view what) {
    int line = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
    return Errorf("hcl: line {}: {}", line, what);
  }

  void Skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // Skips ahead but consumes only whitespace and comments, never c itself.
  bool Peek(char c) {
    Skip();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  // Bare keys may contain '.', so "a.b = 1" stores the literal key "a.b", not a nested object.
  Result<std::string> Key() {
    Skip();
    if (pos_ >= s_.size()) return Fail("expected a key");
    if (s_[pos_] == '"') return String();
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                s_[pos_] == '-' || s_[pos_] == '.')) {
      ++pos_;
    }
    if (start == pos_) return Fail("expected a key");
    return std::string(s_.substr(start, pos_ - start));
  }

  // Must be called with pos_ on the opening '"'. A string cannot span lines.
  Result<std::string> String() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\n') return Fail("newline in string");
      if (c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        continue;
      }
      out += c;
    }
    if (pos_ >= s_.size()) return Fail("unterminated string");
    ++pos_;
    return out;
  }

  Result<void> Body(json& o, bool braced) {
    // depth_ counts open bodies and lists together, so 100 bounds both. An error leaves it raised,
    // but the parse ends there anyway.
    if (++depth_ > 100) return Fail("nested too deeply");
    while (true) {
      Skip();
      if (pos_ >= s_.size()) {
        if (braced) return Fail("missing }");
        break;
      }
      if (s_[pos_] == '}') {
        if (!braced) return Fail("unexpected }");
        ++pos_;
        break;
      }
      KX_ASSIGN_OR_RETURN(std::string key, Key());
      if (Peek('=')) {
        ++pos_;
        KX_ASSIGN_OR_RETURN(json v, Value());
        o[key] = std::move(v);
      } else {
        // A block: key ["label" ...] { ... }; labels nest.
        json* target = &o[key];
        while (Peek('"')) {
          KX_ASSIGN_OR_RETURN(std::string label, String());
          if (!target->is_object()) *target = json::object();
          target = &(*target)[label];
        }
        if (!Peek('{')) return Fail("expected = or {");
        ++pos_;
        json inner = json::object();
        // The block is parsed into a separate object and moved in afterwards. o is not touched
        // meanwhile, so target stays valid.
        KX_TRY(Body(inner, true));
        *target = std::move(inner);
      }
      // Commas between members are optional.
      if (Peek(',')) ++pos_;
    }
    --depth_;
    return Ok();
  }

  Result<json> Value() {
    Skip();
    if (pos_ >= s_.size()) return Fail("expected a value");
    char c = s_[pos_];
    if (c == '"') return String();
    if (c == '[') {
      ++pos_;
      if (++depth_ > 100) return Fail("nested too deeply");
      json a = json::array();
      while (!Peek(']')) {
        // Checks for the end before calling Value, so an unclosed list reports "missing ]". A
        // trailing comma, as in [1, 2,], is accepted.
        if (pos_ >= s_.size()) return Fail("missing ]");
        KX_ASSIGN_OR_RETURN(json v, Value());
        a.push_back(std::move(v));
        if (Peek(',')) ++pos_;
      }
      ++pos_;
      --depth_;
      return a;
    }
    if (c == '{') {
      ++pos_;
      json o = json::object();
      KX_TRY(Body(o, true));
      return o;
    }
    // A bare word is true, false, an integer or a float; any other identifier is refused.
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '_')) {
      ++pos_;
    }
    std::string word(s_.substr(start, pos_ - start));
    if (word == "true") return true;
    if (word == "false") return false;
    if (word.empty()) return Fail("expected a value");
    long long i = 0;
    // ParseIntText would accept "5.0" as 5, so the '.' check keeps such words floats. "1_000" is
    // the integer 1000.
    if (ParseIntText(word, &i) && word.find('.') == std::string::npos) return i;
    try {
      size_t used = 0;
      // stod must use the whole word: "1e3" gives 1000.0, while "1.5x" and "abc" fall through to
      // the error.
      double d = std::stod(word, &used);
      if (used == word.size()) return d;
    } catch (...) {
    }
    return Fail("invalid value " + word);
  }

  std::string_view s_;
  // Read position in s_.
  size_t pos_ = 0;
  // Current nesting of bodies and lists, shared by Body and Value.
  int depth_ = 0;
};

// ---- writers

toml::table ToTomlTable(const json& o);
// Declared ahead because AddToml and the two writers call each other.
toml::array ToTomlArray(const json& a);

// Null has no TOML form: such members are left out.
template <typename Put>
void AddToml(const json& v, Put&& put) {
  // put receives the converted value and inserts it, into a table under a key or at the end of an
  // array.
  if (v.is_object()) {
    put(ToTomlTable(v));
  } else if (v.is_array()) {
    put(ToTomlArray(v));
  } else if (v.is_string()) {
    put(v.get<std::string>());
  } else if (v.is_boolean()) {
    put(v.get<bool>());
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    put(v.get<int64_t>());
  } else if (v.is_number_float()) {
    put(v.get<double>());
  }
}

toml::table ToTomlTable(const json& o) {
  toml::table t;
  for (auto it = o.begin(); it != o.end(); ++it) {
    // insert_or_assign keeps one entry per key.
    AddToml(it.value(), [&](auto&& x) { t.insert_or_assign(it.key(), std::forward<decltype(x)>(x)); });
  }
  return t;
}

toml::array ToTomlArray(const json& a) {
  toml::array arr;
  for (const auto& e : a) AddToml(e, [&](auto&& x) { arr.push_back(std::forward<decltype(x)>(x)); });
  return arr;
}

void EmitYaml(YAML::Emitter& out, const json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A plain "key:" may be at most 1024 characters long as written, so a
      // long key (its escapes can double it) is written in the "? key" form.
      if (it.key().size() > 256) out << YAML::LongKey;
      out << YAML::Key << it.key() << YAML::Value;
      EmitYaml(out, it.value());
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v) EmitYaml(out, e);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    out << v.get<std::string>();
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    // Numbers and booleans go through DumpJSON, so 1.5 and true keep their JSON spelling.
    out << DumpJSON(v);  // numbers and booleans in their JSON spelling
  }
}

}  // namespace

// The extension is matched without regard to case. Only JSON, YAML and TOML have writers, and each
// result ends in a newline.
Result<std::string> EncodeConfigText(std::string_view ext, const json& settings) {
  std::string e(ext);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == "json") return DumpJSON(settings, 2) + "\n";
  if (e == "yaml" || e == "yml") {
    YAML::Emitter out;
    EmitYaml(out, settings);
    if (!out.good()) return Errorf("yaml: {}", out.GetLastError());
    return std::string(out.c_str()) + "\n";
  }
  if (e == "toml") {
    // The library writes a key holding a tab, a line feed or a lone quote
    // bare, as text that no reader takes back.
    std::vector<const json*> todo{&settings};
    // Walks with an explicit stack so deep values do not recurse. Array elements are walked too,
    // but only object keys are checked.
    while (!todo.empty()) {
      const json* v = todo.back();
      todo.pop_back();
      if (!v->is_structured()) continue;
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (v->is_object() && it.key().find_first_of("\t\n'") != std::string::npos) {
          return Errorf("toml: the key {:?} has no TOML form here", it.key());
        }
        todo.push_back(&it.value());
      }
    }
    std::ostringstream os;
    os << ToTomlTable(settings) << "\n";
    return os.str();
  }
  return Errorf("Unsupported Config Type \"{}\"", ext);
}

namespace {

// The deepest nesting of arrays and objects in `root`, without recursion.
int Depth(const json& root) {
  int most = 0;
  // The root counts as 1 if it is an array or object, and a scalar root gives 0. {"a":[1]} gives
  // 2: the object at 1 and the array at 2. Empty arrays and objects count as well.
  std::vector<std::pair<const json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    most = std::max(most, d);
    for (const auto& e : *v) todo.emplace_back(&e, d + 1);
  }
  return most;
}

Result<json> ParseConfigTextAnyDepth(std::string_view ext, std::string_view text) {
  // Settings end up in logs and JSON documents, which hold only UTF-8; a file
  // saved in a legacy code page is refused where it goes wrong.
  for (size_t i = 0, line = 1; i < text.size();) {
    size_t w;
    // A kRuneError one byte wide marks a byte that does not decode. Any other width is taken as a
    // decoded character and stepped over.
    if (DecodeRune(text, i, &w) == kRuneError && w == 1) {
      return Errorf("line {}: the text is not UTF-8 (save the file as UTF-8)", line);
    }
    if (text[i] == '\n') ++line;
    i += w;
  }
  std::string e(ext);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == "json") {
    auto j = ParseJSON(text);
    // The depth error keeps its kind so the caller can tell it apart. Any other JSON failure
    // becomes a plain message without detail.
    if (!j && j.error().Is(kErrJSONTooDeep)) return j.error().Wrap("json");
    if (!j) return Error("json: the file does not parse");
    if (!j->is_object()) return Error("json: the document is not an object");
    return std::move(*j);
  }
  if (e == "toml") return ParseToml(text);
  if (e == "yaml" || e == "yml") return ParseYaml(text);
  if (e == "properties" || e == "props" || e == "prop") return ParseProperties(text);
  // hcl and tfvars share one parser, whose own bound is 100 levels.
  if (e == "hcl" || e == "tfvars") return HclParser(text).Document();
  if (e == "dotenv" || e == "env") return ParseDotenv(text);
  if (e == "ini") return ParseIni(text);
  return Errorf("Unsupported Config Type \"{}\"", ext);
}

}  // namespace

// Every format comes through here, so this final check bounds the depth of anything read.
Result<json> ParseConfigText(std::string_view ext, std::string_view text) {
  KX_ASSIGN_OR_RETURN(json j, ParseConfigTextAnyDepth(ext, text));
  // One bound for every format, so that whatever one reads, the others write
  // and read back.
  if (Depth(j) > kMaxJSONDepth) return kErrJSONTooDeep;
  return j;
}

}  // namespace kx::kxtd::config
