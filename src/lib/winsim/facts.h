// Host facts of the simulated host: names, OS version, network adapters with
// their DHCP answers, Security Center health, the computer-system product
// UUID, uptime, memory, system DLLs present, and the maker's support library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr uint32_t IF_TYPE_IEEE80211 = 71;

inline constexpr uint32_t VER_NT_WORKSTATION = 1;
inline constexpr uint32_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr uint32_t VER_NT_SERVER = 3;

struct Adapter {
  std::string name;  // adapter name, a GUID in braces
  std::string description;
  uint32_t type = IF_TYPE_ETHERNET_CSMACD;
  std::string mac;                   // "00-15-5D-01-02-03"
  std::vector<std::string> ipv4;
  std::map<uint32_t, std::string> dhcp;  // option id -> answer bytes
  int64_t dhcp_delay_ms = 0;         // how long a DHCP request on it takes
  bool dhcp_fails = false;           // requests fail with ERROR_GEN_FAILURE
};

struct OsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
  uint32_t product_type = VER_NT_SERVER;
  std::string product_name;
  std::string csd;  // service pack text
};

struct HostFacts {
  std::string computer_name;  // NetBIOS and physical NetBIOS name
  std::string dns_hostname;
  OsVersion os;
  std::vector<Adapter> adapters;
  bool wsc_present = true;                  // Wscapi.dll installed
  std::map<uint32_t, uint32_t> wsc_health;  // provider (1, 2, 4, 8) -> health
  std::string product_uuid;                 // Win32_ComputerSystemProduct.UUID
  int64_t boot_time = 0;                    // Windows time
  uint64_t memory_total = 0;
  uint64_t memory_available = 0;
  bool support_library_present = false;     // the maker's support DLL
  uint32_t bitlocker_status = 0;            // what its BitLocker export reports
  std::vector<std::string> missing_dlls;    // system DLLs that fail to load
};

class Facts {
 public:
  explicit Facts(Host host = Host::Current()) : host_(std::move(host)) {}

  Result<HostFacts> Get() const;
  Result<void> Set(const HostFacts& facts);

  // DhcpRequestParams on one adapter: waits the adapter's delay, then returns
  // the option's answer (empty when the server sent none).
  // ERROR_NOT_FOUND for an unknown adapter.
  Result<std::string> DhcpRequestParams(std::string_view adapter, uint32_t option) const;
  // The same; the adapter's delay ends early with `ctx` (its error is returned).
  Result<std::string> DhcpRequestParams(const Context& ctx, std::string_view adapter, uint32_t option) const;
  // WscGetSecurityProviderHealth: ERROR_MOD_NOT_FOUND without Security Center.
  Result<uint32_t> SecurityProviderHealth(uint32_t provider) const;
  // GetWindowsBitLockerProtectionStatus of the maker's support library:
  // ERROR_MOD_NOT_FOUND when the library is not installed.
  Result<uint32_t> BitLockerProtectionStatus() const;
  // Whether a system DLL loads (LoadLibraryEx from the system directory).
  Result<bool> DllPresent(std::string_view dll) const;

 private:
  Host host_;
};

}  // namespace kx::winsim
