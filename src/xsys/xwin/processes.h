// Processes of the local computer: the process list, a process's owner read
// through its token, and termination. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx::xsys::xwin {

inline constexpr uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr uint32_t TOKEN_QUERY = 0x0008;
inline constexpr uint32_t TokenUser = 1;

// EnumProcesses: the ids of all processes.
Result<std::vector<uint32_t>> EnumProcesses();
// The SID (text form) of the account a process runs as: OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION, OpenProcessToken with TOKEN_QUERY,
// GetTokenInformation(TokenUser). Handles are closed on every path; the
// first failing step's system error is returned.
Result<std::string> GetProcessOwnerSid(uint32_t pid);
// OpenProcess with PROCESS_TERMINATE, then TerminateProcess; a process that
// no longer exists is ERROR_INVALID_PARAMETER.
Result<void> TerminateProcess(uint32_t pid, uint32_t exit_code);

}  // namespace kx::xsys::xwin
