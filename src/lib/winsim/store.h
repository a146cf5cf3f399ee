// Internal: the state files under the root and the lock that serializes them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim::internal {

using json = nlohmann::json;

// The documents of one locked transaction. Documents are loaded on first use;
// in a writing transaction every loaded document is written back (temp file,
// fsync, rename) after the body succeeded. A reading transaction works on the
// process's parsed copy of the file's current version (shared: the root's
// lock is held), so it must not change what it reads.
class State {
 public:
  State(const Host& host, bool write) : host_(host), write_(write) {}
  // A document that cannot be read is handed out empty and remembered in
  // LoadError(); the transaction then fails without writing anything.
  json& Doc(const std::string& name);
  // The shared parsed copy of a document in a reading transaction, whose
  // identity names the file's version; null in a writing one.
  std::shared_ptr<const json> ReadOnly(const std::string& name);
  const std::optional<Error>& LoadError() const { return load_error_; }
  const Host& host() const { return host_; }
  Result<void> WriteBack();

 private:
  const Host& host_;
  bool write_;
  std::map<std::string, std::shared_ptr<json>> docs_;
  std::map<std::string, json> unreadable_;  // placeholders, never written
  std::optional<Error> load_error_;
};

// Runs `fn` under the root's exclusive lock (30 s limit), seeding a default
// host on first use.
Result<void> Locked(const Host& host, bool write, const std::function<Result<void>(State&)>& fn);

// The current version of document `name` read without the root's lock (files
// are only ever replaced whole, so it is one complete version), from the
// process's parsed copy when unchanged; null when missing or not an object.
std::shared_ptr<const json> ReadUnlocked(const Host& host, const std::string& name);

// Applies an injected fault for operation `op` (and `target`, when the fault
// names one): sleeps its delay outside the lock, then returns its code.
Result<void> CheckFault(const Host& host, std::string_view op, std::string_view target = {});

// The file under the root that notes every call of an operation that changes
// accounts, groups, sessions, processes, profiles or stored credentials.
inline constexpr const char* kChangeLog = "changes.log";

// Writes the default host into `st` (documents of a fresh root).
void Seed(State& st, std::string_view language);

std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);
int64_t NowFiletime();

// Registry documents: {"HKLM": {<lower-case key path>: {"path", "deny",
// "values": {<lower-case name>: {"name", "type", "data"}}}}, "HKCU": ...}.
std::string NormKey(std::string_view path);
json* RegFindKey(json& reg, std::string_view hive, std::string_view path);
json& RegCreateKey(json& reg, std::string_view hive, std::string_view path);
void RegSetValue(json& reg, std::string_view hive, std::string_view path, std::string_view name,
                 uint32_t type, json data);
bool RegDeleteTree(json& reg, std::string_view hive, std::string_view path);

// Names of well-known accounts and built-in groups in the host's language
// ("en" or "fr"); empty for a SID without a built-in name.
std::string BuiltinName(std::string_view sid, std::string_view language);
std::string BuiltinDomain(std::string_view sid, std::string_view language);
std::string Language(State& st);

// The SAM key of a user, and the "V" record written on every password change.
std::string SamKey(uint32_t rid);
void WriteSamRecord(json& reg, std::string_view name, uint32_t rid, std::string_view password);

}  // namespace kx::winsim::internal
