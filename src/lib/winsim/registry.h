// The registry of the simulated host: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// (one current-user hive for the host), keys and value names matched without
// regard to letter case. Missing keys and values give ERROR_FILE_NOT_FOUND, a
// key marked denied gives ERROR_ACCESS_DENIED.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr uint32_t HKEY_CURRENT_USER = 0x80000001;
inline constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002;

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_QWORD = 11;

// A typed value. `data` holds UTF-8 text for REG_SZ/REG_EXPAND_SZ, raw bytes
// for REG_BINARY and little-endian 4 or 8 bytes for REG_DWORD/REG_QWORD.
struct RegValue {
  uint32_t type = REG_NONE;
  std::string data;

  static RegValue String(std::string_view s) { return {REG_SZ, std::string(s)}; }
  static RegValue ExpandString(std::string_view s) { return {REG_EXPAND_SZ, std::string(s)}; }
  static RegValue Binary(std::string_view b) { return {REG_BINARY, std::string(b)}; }
  static RegValue DWord(uint32_t v);
  static RegValue QWord(uint64_t v);
  // The number of a REG_DWORD or REG_QWORD value.
  uint64_t Integer() const;
};

class Registry {
 public:
  explicit Registry(Host host = Host::Current()) : host_(std::move(host)) {}

  // RegOpenKeyEx: whether the key exists and may be opened.
  Result<void> OpenKey(uint32_t root, std::string_view path) const;
  // RegCreateKeyEx: creates the key and missing parents.
  Result<void> CreateKey(uint32_t root, std::string_view path);
  // RegDeleteTree.
  Result<void> DeleteKey(uint32_t root, std::string_view path);
  Result<RegValue> GetValue(uint32_t root, std::string_view path, std::string_view name) const;
  // Creates the key when missing.
  Result<void> SetValue(uint32_t root, std::string_view path, std::string_view name, const RegValue& v);
  Result<void> DeleteValue(uint32_t root, std::string_view path, std::string_view name);
  Result<std::vector<std::string>> SubKeys(uint32_t root, std::string_view path) const;
  Result<std::vector<std::pair<std::string, RegValue>>> Values(uint32_t root, std::string_view path) const;
  // Makes every access to the key fail with ERROR_ACCESS_DENIED (or lifts it).
  Result<void> SetDenied(uint32_t root, std::string_view path, bool denied);

 private:
  Host host_;
};

}  // namespace kx::winsim
