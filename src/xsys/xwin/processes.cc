/*
 * Lists processes, reads a process's owner SID and terminates processes through winsim's session
 * table. Each call first resolves the exports that the native sequence would use, so a missing
 * export fails before the session table is consulted.
 */
#include "xsys/xwin/processes.h"

#include "lib/winsim/sessions.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

namespace {

constexpr LazyProc procEnumProcesses("psapi.dll", "EnumProcesses");
constexpr LazyProc procOpenProcess("kernel32.dll", "OpenProcess");
constexpr LazyProc procGetTokenInformation("Advapi32.dll", "GetTokenInformation");
constexpr LazyProc procTerminateProcess("kernel32.dll", "TerminateProcess");

}  // namespace

Result<std::vector<uint32_t>> EnumProcesses() {
  KX_TRY(procEnumProcesses.Find());
  KX_ASSIGN_OR_RETURN(auto procs, winsim::Sessions().Processes());
  std::vector<uint32_t> out;
  out.reserve(procs.size());
  for (const auto& p : procs) out.push_back(p.pid);
  return out;
}

Result<std::string> GetProcessOwnerSid(uint32_t pid) {
  // Resolved in the order of the native sequence, and the first missing export is the error
  // returned.
  KX_TRY(procOpenProcess.Find());
  KX_TRY(procOpenProcessToken.Find());
  KX_TRY(procGetTokenInformation.Find());
  return winsim::Sessions().ProcessOwner(pid);
}

// The exit code is not passed on; the simulated termination takes only the pid.
Result<void> TerminateProcess(uint32_t pid, uint32_t /*exit_code*/) {
  KX_TRY(procOpenProcess.Find());
  KX_TRY(procTerminateProcess.Find());
  return winsim::Sessions().TerminateProcess(pid);
}

}  // namespace kx::xsys::xwin
