// Conventions shared by every Windows binding: system errors, procedures
// bound from their DLL on first use, and texts crossing as UTF-16.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::xsys::xwin {

inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;

// The system error with a Windows code; its text is the system's message.
Error Errno(uint32_t code);
// The Windows code of a system error along the chain.
std::optional<uint32_t> ErrnoOf(const Error& err);
// True when `err` is the system error with `code`.
bool IsErrno(const Error& err, uint32_t code);

// The one shared value for ERROR_IO_PENDING.
extern const Error kErrIOPending;
// The invalid-argument system error (a text with a zero character, or a
// failing procedure that left no code).
Error ErrInvalidArgument();

// How a procedure that answers with a success flag fails: its last error.
Error LastError(uint32_t code);

// A system procedure, looked up in its DLL (system directory only) on first
// use and kept for the life of the process. Safe from any thread.
class LazyProc {
 public:
  constexpr LazyProc(const char* dll, const char* name) : dll_(dll), name_(name) {}
  // Fails when the DLL or procedure cannot be found.
  Result<void> Find() const;
  const char* name() const { return name_; }

 private:
  const char* dll_;
  const char* name_;
};

// The procedures more than one file of this package calls.
inline constexpr LazyProc procCredReadW("Advapi32.dll", "CredReadW");
inline constexpr LazyProc procCredWriteW("Advapi32.dll", "CredWriteW");
inline constexpr LazyProc procOpenProcessToken("Advapi32.dll", "OpenProcessToken");

// A text as zero-terminated UTF-16 (the terminator not included in the
// result); a text holding a zero character is refused.
Result<std::u16string> UTF16FromString(std::string_view s);
// Reads up to the first zero unit, at most 1,048,576 units; unpaired
// surrogates become U+FFFD; null gives "".
std::string UTF16PtrToString(const char16_t* p);
// The same with 8-bit characters taken as they are.
std::string ANSIPtrToString(const char* p);
std::string UTF16ToString(std::u16string_view s);

// The environment as the process sees it on this host.
std::string Getenv(std::string_view name);

}  // namespace kx::xsys::xwin
