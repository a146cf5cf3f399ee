/*
 * Looks up settings by dotted key through four layers: values set in code, environment variables,
 * a config file, and defaults. The first layer that holds a non-null value wins. ReadInConfig
 * either takes an explicit file or searches each added directory for name plus each supported
 * extension. It parses the file with ParseConfigText and replaces the file layer, with top-level
 * keys lowercased. SetDefault and Set build nested objects from dotted keys, and every getter goes
 * through Find. The getters convert JSON values or text to strings, booleans, ints, lists and
 * maps, falling back to empty or zero. The setup calls must come before ReadInConfig, and
 * SetConfigName clears any earlier SetConfigFile.
 */
#include "kxtd/config/reader.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/intlit.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/text.h"

namespace kx::kxtd::config {

using json = nlohmann::json;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Top-level keys in lower case; nested keys (label names) keep their case.
json LowerKeys(const json& o) {
  json out = json::object();
  // Values are copied as they are. Two keys differing only in case collapse into one, and the
  // later in iteration order wins.
  for (auto it = o.begin(); it != o.end(); ++it) out[Lower(it.key())] = it.value();
  return out;
}

// "a.b" gives {"a", "b"}, "" gives {""}, and "a." gives {"a", ""}.
std::vector<std::string_view> KeyParts(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    key.remove_prefix(dot + 1);
  }
}

// The member a dotted key names; nested names match without regard to case.
const json* Lookup(const json& root, std::string_view key) {
  const json* cur = &root;
  for (std::string_view part : KeyParts(key)) {
    if (!cur->is_object()) return nullptr;
    std::string lower = Lower(part);
    // Tries the exact lowercase name first, then scans for a case-insensitive match. Nested file
    // keys keep their case, so "Server.Port" still finds them.
    auto it = cur->find(lower);
    if (it == cur->end()) {
      for (it = cur->begin(); it != cur->end(); ++it)
        if (Lower(it.key()) == lower) break;
      if (it == cur->end()) return nullptr;
    }
    cur = &*it;
  }
  // A null value counts as unset, so Find goes on to the next layer.
  return cur->is_null() ? nullptr : cur;
}

void SetPath(json& root, std::string_view key, const json& value) {
  json* cur = &root;
  std::vector<std::string_view> parts = KeyParts(key);
  // No setting is named that deep; a key of a file ("a.a.a...") must not
  // build a tree deeper than any parser would.
  if (parts.size() > size_t(kMaxJSONDepth)) return;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    json& next = (*cur)[Lower(parts[i])];
    // A non-object on the path is replaced: Set("a", 1) followed by Set("a.b", 2) leaves a as
    // {"b":2}. Every level is lowercased.
    if (!next.is_object()) next = json::object();
    cur = &next;
  }
  (*cur)[Lower(parts.back())] = value;
}

void LeafKeys(const json& o, const std::string& prefix, std::vector<std::string>& out) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    std::string key = prefix + Lower(it.key());
    // Empty objects count as leaves, so AllSettings keeps them. A key present in several layers is
    // listed once per layer, which is harmless because SetPath stores the same Find result each
    // time.
    if (it->is_object() && !it->empty()) {
      LeafKeys(*it, key + ".", out);
    } else {
      out.push_back(key);
    }
  }
}

std::string ToText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats lose their fraction: 3.0 gives "3", while 2.5 gives "2.5". Arrays, objects and
    // null give "".
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
    return fmt::format("{}", d);
  }
  return "";
}

}  // namespace

bool ParseBoolText(std::string_view s, bool* out) {
  std::optional<bool> b = ParseBool(s);
  if (b) *out = *b;
  return b.has_value();
}

// "8.00" gives 8, "8.5" is refused, and underscores are skipped, so "1_000" gives 1000.
bool ParseIntText(std::string_view s, long long* out) {
  // A trailing decimal point followed only by zeros is dropped.
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    if (s.substr(dot + 1).find_first_not_of('0') != std::string_view::npos) return false;
    s = s.substr(0, dot);
  }
  Result<int64_t> v = ParseIntLiteral(s, /*skip_underscores=*/true);
  if (!v) return false;
  *out = *v;
  return true;
}

// All three owned layers start as empty objects, and the extension list starts as SupportedExts.
Reader::Reader()
    : exts_(SupportedExts),
      defaults_(std::make_unique<json>(json::object())),
      file_(std::make_unique<json>(json::object())),
      override_(std::make_unique<json>(json::object())) {}

Reader::~Reader() = default;

void Reader::SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }

void Reader::SetConfigName(std::string name) {
  name_ = std::move(name);
  explicit_file_.clear();
}

void Reader::AddConfigPath(std::string dir) { paths_.push_back(std::move(dir)); }

void Reader::SetConfigFile(std::string path) { explicit_file_ = std::move(path); }

void Reader::SetConfigType(std::string ext) { config_type_ = Lower(ext); }

void Reader::SetSupportedExts(std::vector<std::string> exts) { exts_ = std::move(exts); }

void Reader::SetDefault(std::string_view key, const json& value) { SetPath(*defaults_, key, value); }

void Reader::Set(std::string_view key, const json& value) { SetPath(*override_, key, value); }

Result<void> Reader::ReadInConfig() {
  std::string path = explicit_file_;
  if (path.empty()) {
    for (const auto& dir : paths_) {
      // Searches directory by directory in the order they were added, then extension by extension.
      // The first existing entry that is not a directory wins. An explicit file skips this search
      // and is only checked when opened.
      for (const auto& ext : exts_) {
        std::string candidate = (std::filesystem::path(dir) / (name_ + "." + ext)).string();
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
          path = candidate;
          break;
        }
      }
      if (!path.empty()) break;
    }
    if (path.empty()) {
      return Errorf("Config File {} Not Found in {}", Quote(name_), StringListLiteral(paths_));
    }
  }
  // Recorded before the type check and the read, so it names the chosen file even when reading
  // fails.
  used_ = path;
  // SetConfigType overrides the extension, so "app.conf" can be read as TOML.
  std::string ext = config_type_;
  if (ext.empty()) {
    ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) ext = ext.substr(1);
  }
  bool supported = false;
  // The lowered extension is compared with the entries as given, so an upper-case entry in exts_
  // never matches.
  for (const auto& e : exts_) supported |= Lower(ext) == e;
  if (!supported) return Errorf("Unsupported Config Type {}", Quote(ext));

  std::ifstream in(path, std::ios::binary);
  if (!in) return PathError("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return PathError("read", path, errno);
  auto parsed = ParseConfigText(ext, ss.str());
  if (!parsed) return parsed.error().Wrap(fmt::format("While parsing config {}", path));
  *file_ = LowerKeys(*parsed);
  return Ok();
}

const json* Reader::Find(std::string_view key, json& env_slot) const {
  if (const json* v = Lookup(*override_, key)) return v;
  if (!env_prefix_.empty()) {
    // Both parts are uppercased and joined with '_', and dots stay: prefix "app" and key
    // "log.level" give "APP_LOG.LEVEL". An empty variable counts as unset.
    std::string name = Upper(env_prefix_) + "_" + Upper(key);
    if (const char* v = std::getenv(name.c_str()); v && *v) {
      // The value lives in the caller's env_slot, so the returned pointer is valid only as long as
      // that slot.
      env_slot = std::string(v);
      return &env_slot;
    }
  }
  if (const json* v = Lookup(*file_, key)) return v;
  return Lookup(*defaults_, key);
}

json Reader::AllSettings() const {
  std::vector<std::string> keys;
  LeafKeys(*defaults_, "", keys);
  LeafKeys(*file_, "", keys);
  LeafKeys(*override_, "", keys);
  json out = json::object();
  for (const auto& key : keys) {
    json slot;
    // Environment values appear only for keys that some layer already holds.
    if (const json* v = Find(key, slot)) SetPath(out, key, *v);
  }
  return out;
}

bool Reader::IsSet(std::string_view key) const {
  json slot;
  return Find(key, slot) != nullptr;
}

std::string Reader::GetString(std::string_view key) const {
  json slot;
  const json* v = Find(key, slot);
  return v ? ToText(*v) : "";
}

bool Reader::GetBool(std::string_view key) const {
  json slot;
  const json* v = Find(key, slot);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Any nonzero number is true, and strings go through ParseBool. Anything else, or an unparsable
  // string, is false.
  if (v->is_number()) return v->get<double>() != 0;
  bool b = false;
  if (v->is_string() && ParseBoolText(v->get<std::string>(), &b)) return b;
  return false;
}

static int GetIntOf(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return static_cast<int>(v.get<long long>());
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  long long i = 0;
  if (v.is_string() && ParseIntText(v.get<std::string>(), &i)) {
    // A string outside the 32-bit range gives 0 rather than a wrapped value.
    if (i > INT32_MAX || i < INT32_MIN) return 0;
    return static_cast<int>(i);
  }
  return 0;
}

int Reader::GetInt(std::string_view key) const {
  json slot;
  const json* v = Find(key, slot);
  return v ? GetIntOf(*v) : 0;
}

std::vector<std::string> Reader::GetStringSlice(std::string_view key) const {
  json slot;
  const json* v = Find(key, slot);
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v) out.push_back(ToText(e));
  } else if (v->is_string()) {
    // A string is split on whitespace, so an environment value "a b  c" gives {"a", "b", "c"}.
    std::istringstream in(v->get<std::string>());
    std::string word;
    while (in >> word) out.push_back(word);
  }
  return out;
}

std::map<std::string, std::string> Reader::GetStringMapString(std::string_view key) const {
  json slot;
  const json* v = Find(key, slot);
  std::map<std::string, std::string> out;
  if (!v) return out;
  json obj;
  if (v->is_object()) {
    obj = *v;
  } else if (v->is_string()) {
    // A string must hold a JSON object whose members are all strings, or the result is empty. An
    // object value instead takes any member types through ToText, which turns nested values into
    // "".
    obj = ParseJSONOrDiscarded(v->get<std::string>());
    if (obj.is_discarded() || !obj.is_object()) return out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!it.value().is_string()) return {};
    }
  } else {
    return out;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key()] = ToText(it.value());
  return out;
}

}  // namespace kx::kxtd::config
