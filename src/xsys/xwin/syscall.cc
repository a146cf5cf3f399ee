/*
 * Provides the error and text conventions the Windows bindings share. Errno turns a Windows code
 * into an error carrying a WinCode payload, and ErrnoOf and IsErrno read that payload back.
 * LastError picks the error for a procedure's last-error code. LazyProc::Find only asks the
 * simulated host whether the procedure's DLL is present. The UTF-16 helpers convert between UTF-8
 * and UTF-16, joining and splitting surrogate pairs.
 */
#include "xsys/xwin/syscall.h"

#include <mutex>

#include "base/errorf.h"
#include "base/utf8.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/facts.h"
#include "lib/winsim/security.h"

namespace kx::xsys::xwin {

const Error kErrIOPending =
    Error::Sentinel(winsim::SystemMessage(ERROR_IO_PENDING)).WithPayload(winsim::WinCode{ERROR_IO_PENDING});

Error Errno(uint32_t code) { return winsim::SysError(code); }

std::optional<uint32_t> ErrnoOf(const Error& err) {
  // Gives null when the error carries no WinCode payload, as with a host failure or a plain text
  // error.
  if (const auto* c = err.As<winsim::WinCode>()) return c->code;
  return std::nullopt;
}

bool IsErrno(const Error& err, uint32_t code) {
  auto c = ErrnoOf(err);
  return c && *c == code;
}

Error ErrInvalidArgument() { return Errno(ERROR_INVALID_PARAMETER); }

Error LastError(uint32_t code) {
  if (code == ERROR_IO_PENDING) return kErrIOPending;
  // A zero code means the procedure failed without setting one, so it is reported as
  // ERROR_INVALID_PARAMETER.
  if (code == 0) return ErrInvalidArgument();
  return Errno(code);
}

Result<void> LazyProc::Find() const {
  auto present = winsim::Facts().DllPresent(dll_);
  if (!present) return present.error();
  if (!*present) return Errorf("Failed to load {}: {}", dll_, winsim::SystemMessage(126));
  return Ok();
}

Result<std::u16string> UTF16FromString(std::string_view s) {
  // A zero byte is refused outright because the result is used as a zero-terminated string.
  if (s.find('\0') != std::string_view::npos) return ErrInvalidArgument();
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    char32_t r = DecodeRune(s, i, &w);
    i += w;
    // Example: U+1F600 minus 0x10000 is 0xF600; its high ten bits 0x3D give 0xD83D and its low ten
    // bits 0x200 give 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string UTF16ToString(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // A high surrogate joins only with a low one directly after it; any other surrogate unit
    // becomes kRuneError.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      u = kRuneError;
    }
    AppendRune(out, u);
  }
  return out;
}

std::string UTF16PtrToString(const char16_t* p) {
  if (!p) return "";
  size_t n = 0;
  while (n < 0x100000 && p[n] != 0) ++n;
  return UTF16ToString(std::u16string_view(p, n));
}

std::string ANSIPtrToString(const char* p) {
  if (!p) return "";
  size_t n = 0;
  while (n < 0x100000 && p[n] != 0) ++n;
  return std::string(p, n);
}

std::string Getenv(std::string_view name) { return winsim::Getenv(name); }

}  // namespace kx::xsys::xwin
