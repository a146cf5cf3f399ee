// Windows result codes of the simulated host, and the error that carries one.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kx::winsim {

// Win32 error codes.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;  // 0x490
inline constexpr uint32_t ERROR_LOGON_FAILURE = 1326;
inline constexpr uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t ERROR_LAST_ADMIN = 1322;
inline constexpr uint32_t ERROR_SPECIAL_ACCOUNT = 1371;
inline constexpr uint32_t ERROR_MEMBER_NOT_IN_ALIAS = 1377;
inline constexpr uint32_t ERROR_MEMBER_IN_ALIAS = 1378;
inline constexpr uint32_t ERROR_NO_SUCH_MEMBER = 1387;
inline constexpr uint32_t ERROR_INVALID_MEMBER = 1388;
inline constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;
inline constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;

// NET_API_STATUS codes.
inline constexpr uint32_t NERR_Success = 0;
inline constexpr uint32_t NERR_BadUsername = 2202;
inline constexpr uint32_t NERR_BadPassword = 2203;
inline constexpr uint32_t NERR_GroupNotFound = 2220;
inline constexpr uint32_t NERR_UserNotFound = 2221;
inline constexpr uint32_t NERR_GroupExists = 2223;
inline constexpr uint32_t NERR_UserExists = 2224;
inline constexpr uint32_t NERR_PasswordTooShort = 2245;
inline constexpr uint32_t NERR_InvalidComputer = 2351;
inline constexpr uint32_t NERR_LastAdmin = 2452;

// An error holding a Windows code; its text is the system's message for it
// (e.g. "Element not found.").
Error SysError(uint32_t code);

// The Windows code an error carries along its chain; ERROR_INTERNAL_ERROR when
// it carries none (a failure of the host's own state files).
uint32_t CodeOf(const Error& err);
inline uint32_t CodeOf(const Result<void>& st) { return st ? 0 : CodeOf(st.error()); }
template <typename T>
uint32_t CodeOf(const Result<T>& r) { return r ? 0 : CodeOf(r.error()); }

// The system's message text for a code.
std::string SystemMessage(uint32_t code);

// The payload SysError attaches.
struct WinCode {
  uint32_t code;
};

}  // namespace kx::winsim
