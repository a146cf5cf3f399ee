// Interactive sessions through the Remote Desktop Services session interface.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kx::xsys::xwin {

inline constexpr uint32_t WTSUserName = 5;
inline constexpr uint32_t WTSClientProtocolType = 16;
inline constexpr uint32_t WTSSessionInfoEx = 25;
inline constexpr uint32_t WTSDisconnected = 4;

// One interactive session. A time Windows reports as 0 is SystemTime{}.
struct SessionInfo {
  uint32_t SessionID = 0;
  std::string WinStationName;
  std::string UserName;
  std::string DomainName;
  SystemTime LogonTime{};
  SystemTime ConnectTime{};
  SystemTime DisconnectTime{};
  SystemTime LastInputTime{};
};

// A Windows time (100 ns since 1601-01-01 UTC) as a point in time; 0 stays zero.
SystemTime ConvertFromWindowsEpoch(int64_t t);

// Console and RDP sessions, without "Services" and, unless asked for, without
// disconnected ones, in enumeration order.
Result<std::vector<SessionInfo>> GetCurrentSessions(bool include_disconnected);
// The user's RDP sessions (disconnected ones included); user names compare
// without regard to letter case, as Windows account names do.
Result<int> GetRdpSessionCountForUser(std::string_view name);
// The user's console and RDP sessions, the ones LogoutRDPSessions would log
// off; asks only.
Result<int> GetSessionCountForUser(std::string_view name);
// Logs off every console and RDP session of the user (names compare without
// regard to letter case) and waits for each; failed logoffs are collected
// into "WTSLogoffSession: errors: ..." while the others proceed.
Result<void> LogoutRDPSessions(std::string_view name);

}  // namespace kx::xsys::xwin
