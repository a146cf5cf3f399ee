// Host facts that have no portable source, and service failure actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx::xsys::xwin {

inline constexpr uint32_t DHCPCAPI_REQUEST_PERSISTENT = 1;
inline constexpr uint32_t DHCPCAPI_REQUEST_SYNCHRONOUS = 2;
inline constexpr uint32_t APIENTRY_ERROR_SUCCESS = 0;
inline constexpr uint32_t APIENTRY_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t APIENTRY_ERROR_MORE_DATA = 234;

// "Unexpectedly large response from DHCP!"
extern const Error ErrDhcpResponseTooBig;
// The limit of the whole multi-adapter wait.
inline constexpr auto dhcpTimeout = std::chrono::milliseconds(1200);

inline constexpr uint16_t WSC_SECURITY_PROVIDER_FIREWALL = 1;
inline constexpr uint16_t WSC_SECURITY_PROVIDER_AUTOUPDATE_SETTINGS = 2;
inline constexpr uint16_t WSC_SECURITY_PROVIDER_ANTIVIRUS = 4;
inline constexpr uint16_t WSC_SECURITY_PROVIDER_ANTISPYWARE = 8;
inline constexpr uint32_t WSC_SECURITY_PROVIDER_HEALTH_GOOD = 0;
inline constexpr uint32_t WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED = 1;
inline constexpr uint32_t WSC_SECURITY_PROVIDER_HEALTH_POOR = 2;
inline constexpr uint32_t WSC_SECURITY_PROVIDER_HEALTH_SNOOZE = 3;
inline constexpr uint32_t S_OK = 0;
using HRESULT = uint32_t;

inline constexpr uint32_t SC_ACTION_NONE = 0;
inline constexpr uint32_t SC_ACTION_RESTART = 1;
inline constexpr uint32_t SC_ACTION_REBOOT = 2;
inline constexpr uint32_t SC_ACTION_RUN_COMMAND = 3;

struct SC_ACTION {
  uint32_t Type = SC_ACTION_NONE;
  uint32_t Delay = 0;  // milliseconds
};

struct ServiceFailureActions {
  std::vector<SC_ACTION> Actions;
  uint32_t ResetPeriod = 0;  // seconds
};

// One Ethernet adapter's record.
struct AdapterAddress {
  std::string AdapterName;
  std::string Description;
  uint32_t IfType = 0;
  std::vector<std::string> Addresses;
};

// The option as every Ethernet adapter's DHCP server answers it, asked in
// parallel; gives up waiting after dhcpTimeout with what has arrived.
Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context& ctx, uint32_t option);
Result<std::string> DhcpGetOption(std::string_view adapter, uint32_t option);
// The same, ending early with `ctx`.
Result<std::string> DhcpGetOption(const Context& ctx, std::string_view adapter, uint32_t option);
Result<std::vector<std::string>> getInterfaceNames();
Result<std::vector<AdapterAddress>> adapterAddresses();

// (result, error): 1337 with "wscapi.dll not found" when Security Center is
// missing (tried once per process).
std::pair<HRESULT, Result<void>> WscGetSecurityProviderHealth(uint16_t provider, uint32_t* health);
Result<uint32_t> getSecurityProviderHealth(uint16_t provider);
Result<bool> GetFirewallHealth();
Result<bool> GetAutoUpdateHealth();
Result<bool> GetAntiVirusHealth();
Result<bool> GetAntiSpywareHealth();

Result<std::string> PhysicalNetBIOSName();

// `service` is the open service (its name on this host).
Result<void> ServiceApplyFailureActions(std::string_view service, const ServiceFailureActions& actions);

// The operating system's version as GetVersionExW reports it.
struct OSVersionInfo {
  uint32_t MajorVersion = 0;
  uint32_t MinorVersion = 0;
  uint32_t BuildNumber = 0;
  uint32_t ProductType = 0;
};
Result<OSVersionInfo> GetVersion();

}  // namespace kx::xsys::xwin
