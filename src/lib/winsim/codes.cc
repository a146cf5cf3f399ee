/*
 * Turns the Win32 and NET_API_STATUS codes of the simulated host into the system's message text
 * and wraps a code in an Error that carries it as a WinCode payload. SysError builds its text with
 * SystemMessage, and CodeOf reads the payload back. An error that never passed through SysError
 * therefore reports ERROR_INTERNAL_ERROR.
 */
#include "lib/winsim/codes.h"

#include <fmt/format.h>

namespace kx::winsim {

// Only codes listed here get Windows text. Code 0 gives the success text, which also serves
// NERR_Success because both are 0.
std::string SystemMessage(uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 13: return "The data is invalid.";
    case 31: return "A device attached to the system is not functioning.";
    case 87: return "The parameter is incorrect.";
    case 111: return "The file name is too long.";
    case 122: return "The data area passed to a system call is too small.";
    case 126: return "The specified module could not be found.";
    case 127: return "The specified procedure could not be found.";
    case 234: return "More data is available.";
    case 997: return "Overlapped I/O operation is in progress.";
    case 1052: return "The requested control is not valid for this service.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1056: return "An instance of the service is already running.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1061: return "The service cannot accept control messages at this time.";
    case 1062: return "The service has not been started.";
    case 1063: return "The service process could not connect to the service controller.";
    case 1072: return "The specified service has been marked for deletion.";
    case 1073: return "The specified service already exists.";
    case 1168: return "Element not found.";
    case 1322: return "This operation is disallowed as it could result in an administration account being disabled, deleted or unable to logon.";
    case 1371: return "Cannot perform this operation on built-in accounts.";
    case 1326: return "The user name or password is incorrect.";
    case 1332: return "No mapping between account names and security IDs was done.";
    case 1337: return "The security ID structure is invalid.";
    case 1359: return "An internal error occurred.";
    case 1377: return "The specified account name is not a member of the group.";
    case 1378: return "The specified account name is already a member of the group.";
    case 1387: return "A member could not be added to or removed from the local group because the member does not exist.";
    case 1388: return "A new member could not be added to a local group because the member has the wrong account type.";
    case 1630: return "Data of this type is not supported.";
    case 2202: return "The user name or group name parameter is invalid.";
    case 2203: return "The password parameter is invalid.";
    case 2220: return "The group name could not be found.";
    case 2221: return "The user name could not be found.";
    case 2223: return "The specified local group already exists.";
    case 2224: return "The account already exists.";
    case 2245: return "The password does not meet the password policy requirements.";
    case 2351: return "This computer name is invalid.";
    case 2452: return "This operation is not allowed on the last administrative account.";
    // Any code without a case gets a generic text built from its decimal value; for example, 42
    // gives "Winapi error #42.".
    default: return fmt::format("Winapi error #{}.", code);
  }
}

// The text and the payload come from the same code, so an error's message and what CodeOf returns
// always agree.
Error SysError(uint32_t code) { return Error(SystemMessage(code)).WithPayload(WinCode{code}); }

uint32_t CodeOf(const Error& err) {
  const WinCode* c = err.As<WinCode>();
  // An error with no WinCode payload maps to ERROR_INTERNAL_ERROR (1359), never to 0. CodeOf
  // therefore returns nonzero for every failure.
  return c ? c->code : ERROR_INTERNAL_ERROR;
}

}  // namespace kx::winsim
