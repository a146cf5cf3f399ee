/*
 * Reads and writes single registry values of the simulated Windows host, checked by type. The
 * anonymous-namespace Read and Write first confirm that the path and name convert to UTF-16 and
 * that the matching Advapi32 entry point resolves, and only then call winsim::Registry. The public
 * functions check the type of what Read returns and build typed values for Write. A value of the
 * wrong type yields kErrUnexpectedType, while lookup errors pass through unchanged.
 */
#include "xsys/xwin/registry.h"

#include "lib/winsim/registry.h"
#include "lib/winsim/security.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

const Error kErrUnexpectedType = Error::Sentinel("unexpected key value type");

namespace {

constexpr LazyProc procRegOpenKeyExW("Advapi32.dll", "RegOpenKeyExW");
constexpr LazyProc procRegSetValueExW("Advapi32.dll", "RegSetValueExW");

// The converted UTF-16 strings are not kept. Each KX_TRY only makes an unconvertible path or name,
// or an unresolved RegOpenKeyExW, return early before the registry is touched.
Result<winsim::RegValue> Read(HKEY root, std::string_view path, std::string_view name) {
  KX_TRY(UTF16FromString(path));
  KX_TRY(UTF16FromString(name));
  KX_TRY(procRegOpenKeyExW.Find());
  return winsim::Registry().GetValue(root, path, name);
}

Result<void> Write(HKEY root, std::string_view path, std::string_view name, const winsim::RegValue& v) {
  KX_TRY(UTF16FromString(path));
  KX_TRY(UTF16FromString(name));
  KX_TRY(procRegSetValueExW.Find());
  return winsim::Registry().SetValue(root, path, name, v);
}

}  // namespace

Result<std::string> ReadStringValue(HKEY root, std::string_view path, std::string_view name) {
  KX_ASSIGN_OR_RETURN(auto v, Read(root, path, name));
  if (v.type == REG_SZ) return v.data;
  // Expansion happens at read time, so "%SystemRoot%\x" with SystemRoot set to "C:\Windows" reads
  // back as "C:\Windows\x".
  if (v.type == REG_EXPAND_SZ) return winsim::ExpandEnvironmentStrings(v.data);
  return kErrUnexpectedType;
}

Result<void> SetStringValue(HKEY root, std::string_view path, std::string_view name, std::string_view value) {
  // Only string values are checked for UTF-16 conversion; binary data is stored byte for byte.
  KX_TRY(UTF16FromString(value));
  return Write(root, path, name, winsim::RegValue::String(value));
}

Result<std::string> ReadBinaryValue(HKEY root, std::string_view path, std::string_view name) {
  KX_ASSIGN_OR_RETURN(auto v, Read(root, path, name));
  if (v.type != REG_BINARY) return kErrUnexpectedType;
  return v.data;
}

Result<void> SetBinaryValue(HKEY root, std::string_view path, std::string_view name, std::string_view value) {
  return Write(root, path, name, winsim::RegValue::Binary(value));
}

Result<uint64_t> ReadIntegerValue(HKEY root, std::string_view path, std::string_view name) {
  KX_ASSIGN_OR_RETURN(auto v, Read(root, path, name));
  if (v.type != REG_DWORD && v.type != REG_QWORD) return kErrUnexpectedType;
  // Both widths come back as uint64_t, so the caller cannot tell a DWORD from a QWORD.
  return v.Integer();
}

Result<void> SetDWordValue(HKEY root, std::string_view path, std::string_view name, uint32_t value) {
  return Write(root, path, name, winsim::RegValue::DWord(value));
}

}  // namespace kx::xsys::xwin
