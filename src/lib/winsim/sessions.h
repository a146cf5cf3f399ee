// Remote Desktop sessions and processes of the simulated host. Times are
// Windows times (100 ns since 1601-01-01 UTC; 0 = never).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/winsim/host.h"

namespace kx::winsim {

inline constexpr uint32_t WTS_PROTOCOL_CONSOLE = 0;
inline constexpr uint32_t WTS_PROTOCOL_RDP = 2;

// WTS_CONNECTSTATE_CLASS.
inline constexpr uint32_t WTSActive = 0;
inline constexpr uint32_t WTSConnected = 1;
inline constexpr uint32_t WTSDisconnected = 4;
inline constexpr uint32_t WTSListen = 6;

inline constexpr uint32_t ERROR_CTX_WINSTATION_NOT_FOUND = 7022;

struct Session {
  uint32_t id = 0;
  std::string station;  // window station, e.g. "Console", "RDP-Tcp#3", "Services"
  uint32_t protocol = WTS_PROTOCOL_RDP;
  uint32_t state = WTSActive;
  std::string user;     // empty: nobody logged on
  std::string domain;
  int64_t logon = 0;
  int64_t connect = 0;
  int64_t disconnect = 0;
  int64_t last_input = 0;
};

struct Process {
  uint32_t pid = 0;
  std::string name;
  std::string sid;  // owner
  uint32_t session = 0;
};

class Sessions {
 public:
  explicit Sessions(Host host = Host::Current()) : host_(std::move(host)) {}

  // WTSEnumerateSessions, in session-id order.
  Result<std::vector<Session>> Enumerate() const;
  // WTSQuerySessionInformation; ERROR_CTX_WINSTATION_NOT_FOUND for an unknown id.
  Result<Session> Query(uint32_t id) const;
  // WTSLogoffSession: an RDP session ends, the console goes back to the logon
  // screen; the session's processes end either way.
  Result<void> Logoff(uint32_t id);

  // Seeding: adds a session (id 0 picks the next free one; times 0 become now
  // for an active session; the domain defaults to the computer name) and
  // returns its id. A logged-on local user gets a profile.
  Result<uint32_t> Add(Session s);
  Result<void> SetState(uint32_t id, uint32_t state);

  Result<std::vector<Process>> Processes() const;
  // Returns the new pid.
  Result<uint32_t> StartProcess(std::string_view name, std::string_view owner_sid, uint32_t session);
  // ERROR_INVALID_PARAMETER for an unknown pid.
  Result<void> TerminateProcess(uint32_t pid);
  // The owner SID read through the process's token: OpenProcess,
  // OpenProcessToken and GetTokenInformation, each a fault target by pid;
  // ERROR_INVALID_PARAMETER for an unknown pid.
  Result<std::string> ProcessOwner(uint32_t pid) const;

 private:
  Host host_;
};

}  // namespace kx::winsim
