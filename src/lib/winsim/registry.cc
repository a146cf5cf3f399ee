/*
 * Implements the simulated registry on top of the host's record store. Each public method first
 * runs fault checks named after the matching Windows call, then works inside internal::Locked: it
 * maps the root handle to a hive name and calls the internal Reg* record functions. Methods that
 * only read pass false to Locked, and those that change keys or values pass true. Values are
 * stored as JSON (text as strings, DWORD/QWORD as numbers, anything else through Hex) and come
 * back through FromRecord as the bytes RegValue holds. Access checks go through Open, which turns
 * a missing or denied key into its Windows error.
 */
#include "lib/winsim/registry.h"

#include "lib/winsim/codes.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

using internal::json;
using internal::State;

namespace {

// Only the two supported roots map to a hive name; any other handle value gives
// ERROR_INVALID_HANDLE before any record is read.
Result<std::string> Hive(uint32_t root) {
  if (root == HKEY_LOCAL_MACHINE) return std::string("HKLM");
  if (root == HKEY_CURRENT_USER) return std::string("HKCU");
  return SysError(ERROR_INVALID_HANDLE);
}

// DWORD and QWORD are stored as their number, so the four bytes 01 00 00 00 become 1. REG_BINARY,
// REG_NONE and any other type go through internal::Hex, so arbitrary bytes are kept as text.
json ToJson(const RegValue& v) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return v.data;
    case REG_DWORD:
    case REG_QWORD: return v.Integer();
    default: return internal::Hex(v.data);
  }
}

// Inverse of ToJson. A DWORD record is narrowed to 32 bits before DWord rebuilds its 4 bytes, so a
// stored 1 comes back as 01 00 00 00. Each get call relies on the record's data having the JSON
// kind that ToJson wrote for that type.
RegValue FromRecord(const internal::RegValueRec& v) {
  const json& d = v.data;
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return {v.type, d.get<std::string>()};
    case REG_DWORD: return RegValue::DWord(static_cast<uint32_t>(d.get<uint64_t>()));
    case REG_QWORD: return RegValue::QWord(d.get<uint64_t>());
    default: return {v.type, internal::Unhex(d.get<std::string>())};
  }
}

// The key for an access, or the Windows error of opening it.
Result<void> Open(State& st, uint32_t root, std::string_view path) {
  KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
  KX_ASSIGN_OR_RETURN(std::optional<internal::RegKeyRec> key, internal::RegFindKey(st, hive, path));
  // A missing key gives ERROR_FILE_NOT_FOUND. Only an existing key can carry the deny flag, which
  // then gives ERROR_ACCESS_DENIED even to read-only callers.
  if (!key) return SysError(ERROR_FILE_NOT_FOUND);
  if (key->deny) return SysError(ERROR_ACCESS_DENIED);
  return Ok();
}

}  // namespace

RegValue RegValue::DWord(uint32_t v) {
  std::string d(4, '\0');
  // Little-endian: byte i holds bits 8i to 8i+7, so 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) d[i] = static_cast<char>(v >> (8 * i));
  return {REG_DWORD, d};
}

RegValue RegValue::QWord(uint64_t v) {
  std::string d(8, '\0');
  for (int i = 0; i < 8; ++i) d[i] = static_cast<char>(v >> (8 * i));
  return {REG_QWORD, d};
}

uint64_t RegValue::Integer() const {
  uint64_t v = 0;
  // Reads at most 8 bytes, low byte first, so both a 4-byte DWORD and an 8-byte QWORD decode.
  // Shorter data leaves the high bytes zero, and empty data gives 0.
  for (size_t i = 0; i < data.size() && i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return v;
}

Result<void> Registry::OpenKey(uint32_t root, std::string_view path) const {
  KX_TRY(internal::CheckFault(host_, "RegOpenKeyEx", path));
  return internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_TRY(Open(st, root, path));
    return Ok();
  });
}

Result<void> Registry::CreateKey(uint32_t root, std::string_view path) {
  KX_TRY(internal::CheckFault(host_, "RegCreateKeyEx", path));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    // The deny flag is checked on the record RegCreateKey returns, so creating a key that is
    // marked denied gives ERROR_ACCESS_DENIED.
    KX_ASSIGN_OR_RETURN(internal::RegKeyRec key, internal::RegCreateKey(st, hive, path));
    if (key.deny) return SysError(ERROR_ACCESS_DENIED);
    return Ok();
  });
}

Result<void> Registry::DeleteKey(uint32_t root, std::string_view path) {
  KX_TRY(internal::CheckFault(host_, "RegDeleteTree", path));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    // Open runs first, so a missing or denied key fails with its Windows error before
    // RegDeleteTree is called.
    KX_TRY(Open(st, root, path));
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    KX_TRY(internal::RegDeleteTree(st, hive, path));
    return Ok();
  });
}

Result<RegValue> Registry::GetValue(uint32_t root, std::string_view path, std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "RegOpenKeyEx", path));
  // Two fault points are checked in order before the lock is taken: one for opening the key (by
  // path) and one for the query (by value name).
  KX_TRY(internal::CheckFault(host_, "RegQueryValueEx", name));
  RegValue out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_TRY(Open(st, root, path));
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    KX_ASSIGN_OR_RETURN(std::optional<internal::RegValueRec> v, internal::RegGetValue(st, hive, path, name));
    if (!v) return SysError(ERROR_FILE_NOT_FOUND);
    out = FromRecord(*v);
    return Ok();
  }));
  return out;
}

Result<void> Registry::SetValue(uint32_t root, std::string_view path, std::string_view name, const RegValue& v) {
  KX_TRY(internal::CheckFault(host_, "RegCreateKeyEx", path));
  KX_TRY(internal::CheckFault(host_, "RegSetValueEx", name));
  // Unlike GetValue and DeleteValue, a missing key is created rather than checked through Open. A
  // denied key is still refused before the value is written.
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    KX_ASSIGN_OR_RETURN(internal::RegKeyRec key, internal::RegCreateKey(st, hive, path));
    if (key.deny) return SysError(ERROR_ACCESS_DENIED);
    return internal::RegSetValue(st, hive, path, name, v.type, ToJson(v));
  });
}

Result<void> Registry::DeleteValue(uint32_t root, std::string_view path, std::string_view name) {
  KX_TRY(internal::CheckFault(host_, "RegDeleteValue", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_TRY(Open(st, root, path));
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    // The flag tells whether a value of that name existed; false maps to ERROR_FILE_NOT_FOUND.
    KX_ASSIGN_OR_RETURN(bool deleted, internal::RegDeleteValue(st, hive, path, name));
    if (!deleted) return SysError(ERROR_FILE_NOT_FOUND);
    return Ok();
  });
}

Result<std::vector<std::string>> Registry::SubKeys(uint32_t root, std::string_view path) const {
  std::vector<std::string> out;
  // SubKeys and Values take no fault check. The result is filled inside the locked call and
  // returned only when that call succeeds.
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_TRY(Open(st, root, path));
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    KX_ASSIGN_OR_RETURN(out, internal::RegSubKeys(st, hive, path));
    return Ok();
  }));
  return out;
}

Result<std::vector<std::pair<std::string, RegValue>>> Registry::Values(uint32_t root,
                                                                         std::string_view path) const {
  std::vector<std::pair<std::string, RegValue>> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_TRY(Open(st, root, path));
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    KX_ASSIGN_OR_RETURN(std::vector<internal::RegValueRec> values, internal::RegValues(st, hive, path));
    // Each record is converted with FromRecord, keeping its stored name and the order RegValues
    // returns.
    for (const auto& v : values) out.emplace_back(v.name, FromRecord(v));
    return Ok();
  }));
  return out;
}

Result<void> Registry::SetDenied(uint32_t root, std::string_view path, bool denied) {
  // No fault check and no Open, so the flag can be set or lifted on a key that is already denied.
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    return internal::RegSetDeny(st, hive, path, denied);
  });
}

}  // namespace kx::winsim
