// Logon, Credential Manager entries, and mandatory integrity levels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kx::xsys::xwin {

// A token or other kernel handle; 0 is none.
using Handle = uint64_t;

inline constexpr uint32_t LOGON32_LOGON_SERVICE = 5;
inline constexpr uint32_t LOGON32_PROVIDER_DEFAULT = 0;
inline constexpr uint32_t CRED_TYPE_GENERIC = 1;
inline constexpr uint32_t CRED_PERSIST_LOCAL_MACHINE = 2;
inline constexpr uint32_t CRED_PERSIST_ENTERPRISE = 3;
inline constexpr uint32_t SE_GROUP_INTEGRITY = 0x20;
inline constexpr uint32_t TokenIntegrityLevel = 25;
inline constexpr uint32_t SecurityImpersonation = 2;
inline constexpr uint32_t TokenPrimary = 1;

// The relative id of a mandatory-label SID.
class WindowsIntegrityLevel {
 public:
  constexpr WindowsIntegrityLevel(int64_t v = 0) : v_(v) {}  // NOLINT: a number, as on Windows
  constexpr int64_t value() const { return v_; }
  constexpr bool operator==(const WindowsIntegrityLevel&) const = default;
  // "untrusted", "low", ...; any other value is a programming error (aborts).
  std::string String() const;
  // "S-1-16-<value>".
  std::string SIDString() const;

 private:
  int64_t v_;
};

inline constexpr WindowsIntegrityLevel WIL_UNTRUSTED{0};
inline constexpr WindowsIntegrityLevel WIL_LOW{4096};
inline constexpr WindowsIntegrityLevel WIL_MEDIUM{8192};
inline constexpr WindowsIntegrityLevel WIL_MEDIUM_PLUS{8448};
inline constexpr WindowsIntegrityLevel WIL_HIGH{12288};
inline constexpr WindowsIntegrityLevel WIL_SYSTEM{16384};
inline constexpr WindowsIntegrityLevel WIL_PROTECTED{20480};
inline constexpr WindowsIntegrityLevel WIL_SECURE{28672};

// A service logon; an empty password is passed as none. The caller owns the
// token and releases it with CloseHandle.
Result<Handle> LogonUser(std::string_view user, std::string_view domain, std::string_view password);
Result<void> CloseHandle(Handle h);

// Owns a token handle and closes it on every way out.
class UniqueToken {
 public:
  explicit UniqueToken(Handle h = 0) : h_(h) {}
  UniqueToken(UniqueToken&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  UniqueToken& operator=(UniqueToken&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, 0));
    return *this;
  }
  UniqueToken(const UniqueToken&) = delete;
  UniqueToken& operator=(const UniqueToken&) = delete;
  ~UniqueToken() { reset(); }

  Handle get() const { return h_; }
  // Gives the handle up without closing it.
  Handle release() { return std::exchange(h_, 0); }
  void reset(Handle h = 0) {
    if (h_ != 0) (void)CloseHandle(h_);
    h_ = h;
  }

 private:
  Handle h_ = 0;
};

// Passphrase of an SSH key, under "SSH://<path with / for \>".
Result<void> SaveSSHPassword(std::string_view path, std::string_view passphrase);
Result<std::string> GetSSHPassword(std::string_view path);
// The password the RDP client uses for `target` ("TERMSRV/<target>").
Result<void> SaveRDPPassword(std::string_view user, std::string_view password, std::string_view target);
// Removes what SaveRDPPassword stored for `target`; none stored is no error.
Result<void> DeleteRDPPassword(std::string_view target);

Result<WindowsIntegrityLevel> SidToWindowsIntegrityLevel(std::string_view sid);
Result<WindowsIntegrityLevel> GetProcessIntegrityLevel();

}  // namespace kx::xsys::xwin
