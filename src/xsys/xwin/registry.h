// Single registry values at fixed locations, and the Windows locations the
// program knows by name. Registry errors come back unchanged: a missing key
// or value is the system error ERROR_FILE_NOT_FOUND (test with IsErrno).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::xsys::xwin {

using HKEY = uint32_t;
// Predefined root keys; a location pairs one of them with a backslash-separated subkey path.
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;

inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
// Registry value type codes, compared against the type field of each value read back;
// ReadIntegerValue accepts both 4 and 11.
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_QWORD = 11;

// A value of an unexpected type.
extern const Error kErrUnexpectedType;

// The struct type records which reader a location is meant for, though the template readers below
// accept any of the three.
struct StringValueLocation {
  HKEY Root;
  const char* Path;
  const char* ValueName;  // "" is the key's default value
};
struct BinaryValueLocation {
  HKEY Root;
  const char* Path;
  const char* ValueName;
};
struct IntegerValueLocation {
  HKEY Root;
  const char* Path;
  const char* ValueName;
};

// RDPServerCertFingerprint returns the value at this location once it is written, ahead of the
// self-signed one.
inline constexpr BinaryValueLocation OverriddenRDPCertFinterprintLocation{
    HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
    "SSLCertificateSHA1Hash"};
inline constexpr BinaryValueLocation DefaultRDPCertFingerprintLocation{
    HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations", "SelfSignedCertificate"};
inline constexpr BinaryValueLocation TrustedRDPCertFingerprintLocation{
    HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Terminal Server Client\\Servers\\127.0.0.1", "CertHash"};
inline constexpr IntegerValueLocation RDPLocalDevice{
    HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Terminal Server Client\\LocalDevices", "127.0.0.1"};
// Read with ReadIntegerValue; the simulated host reports 3389.
inline constexpr IntegerValueLocation RdpPortNumber{
    HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", "PortNumber"};
inline constexpr StringValueLocation CurrentMachineDomainLocation{
    HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\History", "MachineDomain"};
// A string value; on the simulated host it reads "ServerNT".
inline constexpr StringValueLocation CurrentLocalMachineType{
    HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType"};

// REG_SZ, or REG_EXPAND_SZ with its environment references expanded.
Result<std::string> ReadStringValue(HKEY root, std::string_view path, std::string_view name);
// Stores REG_SZ; a value that cannot be converted to UTF-16 is refused before anything is written.
Result<void> SetStringValue(HKEY root, std::string_view path, std::string_view name, std::string_view value);
// REG_BINARY only.
Result<std::string> ReadBinaryValue(HKEY root, std::string_view path, std::string_view name);
// Stores the bytes as REG_BINARY with no conversion.
Result<void> SetBinaryValue(HKEY root, std::string_view path, std::string_view name, std::string_view value);
// REG_DWORD or REG_QWORD.
Result<uint64_t> ReadIntegerValue(HKEY root, std::string_view path, std::string_view name);
// Always writes REG_DWORD.
Result<void> SetDWordValue(HKEY root, std::string_view path, std::string_view name, uint32_t value);

// Takes any type with Root, Path and ValueName members, so each location constant above can be
// passed directly.
template <typename L>
Result<std::string> ReadStringValue(const L& l) { return ReadStringValue(l.Root, l.Path, l.ValueName); }
template <typename L>
Result<std::string> ReadBinaryValue(const L& l) { return ReadBinaryValue(l.Root, l.Path, l.ValueName); }
template <typename L>
Result<uint64_t> ReadIntegerValue(const L& l) { return ReadIntegerValue(l.Root, l.Path, l.ValueName); }

}  // namespace kx::xsys::xwin
