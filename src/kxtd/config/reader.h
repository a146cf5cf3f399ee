// A layered configuration reader: a key's value comes from the first layer
// that has it: a value set at run time, the environment (<PREFIX>_<KEY>), the
// configuration file, the defaults. Keys match without regard to case; a
// dotted key ("LDAP.UseLDAPS") names a member of a nested table.
//
// Set-up (SetDefault, Set, SetConfigFile, ReadInConfig, ...) belongs to one
// thread; once set up, the getters are safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kx::kxtd::config {

// The extensions the file search tries, in order.
extern const std::vector<std::string> SupportedExts;

// Parses the text of a configuration file in the format named by `ext`
// (one of SupportedExts) into a JSON object of its top-level keys.
Result<nlohmann::json> ParseConfigText(std::string_view ext, std::string_view text);
// Writes a JSON object as a configuration file of format `ext`: json, toml,
// yaml or yml.
Result<std::string> EncodeConfigText(std::string_view ext, const nlohmann::json& settings);

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Environment overrides: <prefix>_<KEY in upper case>.
  void SetEnvPrefix(std::string prefix);
  // The base name searched for in the search paths; forgets an explicit file.
  void SetConfigName(std::string name);
  void AddConfigPath(std::string dir);
  // Read exactly this file (its extension selects the format).
  void SetConfigFile(std::string path);
  // The format of every file read, whatever its extension.
  void SetConfigType(std::string ext);
  // The extensions searched for and accepted (default SupportedExts).
  void SetSupportedExts(std::vector<std::string> exts);
  const std::vector<std::string>& SupportedExtensions() const { return exts_; }
  void SetDefault(std::string_view key, const nlohmann::json& value);
  // The run-time layer, above everything else.
  void Set(std::string_view key, const nlohmann::json& value);

  // Finds and reads the file. Errors: the file was not found, could not be
  // read, has an unsupported extension, or does not parse.
  Result<void> ReadInConfig();
  // The file found (or given), also when reading it failed; empty when none.
  const std::string& ConfigFileUsed() const { return used_; }

  bool IsSet(std::string_view key) const;
  // Conversions never fail: a value that does not convert reads as the zero
  // value of the type.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int GetInt(std::string_view key) const;
  // A text value is split at white space.
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // A text value is read as a JSON object of strings.
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const;
  // Every key any layer but the environment knows, with its value as Get
  // finds it (so the environment still overrides), nested by the dots; keys
  // in lower case.
  nlohmann::json AllSettings() const;

 private:
  // The value of the first layer that has the key, or null.
  const nlohmann::json* Find(std::string_view key, nlohmann::json& env_slot) const;

  std::string env_prefix_;
  std::string name_;
  std::vector<std::string> paths_;
  std::string explicit_file_;
  std::string config_type_;
  std::vector<std::string> exts_;
  std::string used_;
  std::unique_ptr<nlohmann::json> defaults_;
  std::unique_ptr<nlohmann::json> file_;
  std::unique_ptr<nlohmann::json> override_;
};

// Text conversions of the getters, shared with tests.
bool ParseBoolText(std::string_view s, bool* out);
bool ParseIntText(std::string_view s, long long* out);

}  // namespace kx::kxtd::config
