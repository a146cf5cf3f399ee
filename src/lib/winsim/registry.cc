#include "lib/winsim/registry.h"

#include "lib/winsim/codes.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

using internal::json;
using internal::State;

namespace {

Result<std::string> Hive(uint32_t root) {
  if (root == HKEY_LOCAL_MACHINE) return std::string("HKLM");
  if (root == HKEY_CURRENT_USER) return std::string("HKCU");
  return SysError(ERROR_INVALID_HANDLE);
}

json ToJson(const RegValue& v) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return v.data;
    case REG_DWORD:
    case REG_QWORD: return v.Integer();
    default: return internal::Hex(v.data);
  }
}

RegValue FromJson(const json& j) {
  uint32_t type = j.value("type", REG_NONE);
  const json& d = j["data"];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return {type, d.get<std::string>()};
    case REG_DWORD: return RegValue::DWord(static_cast<uint32_t>(d.get<uint64_t>()));
    case REG_QWORD: return RegValue::QWord(d.get<uint64_t>());
    default: return {type, internal::Unhex(d.get<std::string>())};
  }
}

// The key for an access, or the Windows error of opening it.
Result<json*> Open(State& st, uint32_t root, std::string_view path) {
  KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
  json* key = internal::RegFindKey(st.Doc("registry"), hive, path);
  if (!key) return SysError(ERROR_FILE_NOT_FOUND);
  if (key->value("deny", false)) return SysError(ERROR_ACCESS_DENIED);
  return key;
}

}  // namespace

RegValue RegValue::DWord(uint32_t v) {
  std::string d(4, '\0');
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
    json& key = internal::RegCreateKey(st.Doc("registry"), hive, path);
    if (key.value("deny", false)) return SysError(ERROR_ACCESS_DENIED);
    return Ok();
  });
}

Result<void> Registry::DeleteKey(uint32_t root, std::string_view path) {
  KX_TRY(internal::CheckFault(host_, "RegDeleteTree", path));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_TRY(Open(st, root, path));
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    internal::RegDeleteTree(st.Doc("registry"), hive, path);
    return Ok();
  });
}

Result<RegValue> Registry::GetValue(uint32_t root, std::string_view path, std::string_view name) const {
  KX_TRY(internal::CheckFault(host_, "RegOpenKeyEx", path));
  KX_TRY(internal::CheckFault(host_, "RegQueryValueEx", name));
  RegValue out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(json * key, Open(st, root, path));
    const json& values = (*key)["values"];
    auto it = values.find(internal::Lower(name));
    if (it == values.end()) return SysError(ERROR_FILE_NOT_FOUND);
    out = FromJson(*it);
    return Ok();
  }));
  return out;
}

Result<void> Registry::SetValue(uint32_t root, std::string_view path, std::string_view name, const RegValue& v) {
  KX_TRY(internal::CheckFault(host_, "RegCreateKeyEx", path));
  KX_TRY(internal::CheckFault(host_, "RegSetValueEx", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    json& key = internal::RegCreateKey(st.Doc("registry"), hive, path);
    if (key.value("deny", false)) return SysError(ERROR_ACCESS_DENIED);
    internal::RegSetValue(st.Doc("registry"), hive, path, name, v.type, ToJson(v));
    return Ok();
  });
}

Result<void> Registry::DeleteValue(uint32_t root, std::string_view path, std::string_view name) {
  KX_TRY(internal::CheckFault(host_, "RegDeleteValue", name));
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(json * key, Open(st, root, path));
    if ((*key)["values"].erase(internal::Lower(name)) == 0) return SysError(ERROR_FILE_NOT_FOUND);
    return Ok();
  });
}

Result<std::vector<std::string>> Registry::SubKeys(uint32_t root, std::string_view path) const {
  std::vector<std::string> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_TRY(Open(st, root, path));
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    std::string prefix = internal::NormKey(path) + "\\";
    for (const auto& [k, v] : st.Doc("registry")[hive].items()) {
      if (!k.starts_with(prefix) || k.find('\\', prefix.size()) != std::string::npos) continue;
      std::string stored = v.value("path", k);
      out.push_back(stored.substr(stored.rfind('\\') + 1));
    }
    return Ok();
  }));
  return out;
}

Result<std::vector<std::pair<std::string, RegValue>>> Registry::Values(uint32_t root,
                                                                         std::string_view path) const {
  std::vector<std::pair<std::string, RegValue>> out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(json * key, Open(st, root, path));
    for (const auto& [k, v] : (*key)["values"].items()) out.emplace_back(v.value("name", k), FromJson(v));
    return Ok();
  }));
  return out;
}

Result<void> Registry::SetDenied(uint32_t root, std::string_view path, bool denied) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    KX_ASSIGN_OR_RETURN(std::string hive, Hive(root));
    internal::RegCreateKey(st.Doc("registry"), hive, path)["deny"] = denied;
    return Ok();
  });
}

}  // namespace kx::winsim
