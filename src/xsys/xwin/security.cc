/*
 * Wraps Windows logon, Credential Manager entries and mandatory integrity levels over the winsim
 * simulation. Most entry points first check that their strings convert to UTF-16 and that the
 * matching Advapi32 procedure resolves, and only then call into winsim. SSH passphrases and RDP
 * passwords are stored as generic credentials under derived target names; the RDP password is
 * stored as a NUL-terminated UTF-16LE blob. Integrity levels are parsed from "S-1-16-<n>" SIDs and
 * rounded up to the nearest named level, and the current process's token level is reported the
 * same way.
 */
#include "xsys/xwin/security.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/errorf.h"
#include "base/text.h"
#include "lib/winsim/codes.h"
#include "lib/winsim/credentials.h"
#include "lib/winsim/security.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

namespace {

constexpr LazyProc procLogonUserW("Advapi32.dll", "LogonUserW");
constexpr LazyProc procCredDeleteW("Advapi32.dll", "CredDeleteW");

std::string SSHTarget(std::string_view path) {
  std::string t = "SSH://" + std::string(path);
  for (size_t i = 6; i < t.size(); ++i)
    if (t[i] == '\\') t[i] = '/';
  return t;
}

}  // namespace

// Only the eight exact named values have names. A level from SidToWindowsIntegrityLevel is always
// one of them, but a WindowsIntegrityLevel built from any other number aborts here.
std::string WindowsIntegrityLevel::String() const {
  switch (v_) {
    case 0: return "untrusted";
    case 4096: return "low";
    case 8192: return "medium";
    case 8448: return "medium_plus";
    case 12288: return "high";
    case 16384: return "system";
    case 20480: return "protected";
    case 28672: return "secure";
    default:
      std::fputs("unknown integrity level\n", stderr);
      std::abort();
  }
}

std::string WindowsIntegrityLevel::SIDString() const { return fmt::format("S-1-16-{}", v_); }

Result<Handle> LogonUser(std::string_view user, std::string_view domain, std::string_view password) {
  KX_TRY(UTF16FromString(user));
  KX_TRY(UTF16FromString(domain));
  KX_TRY(UTF16FromString(password));
  KX_TRY(procLogonUserW.Find());
  // The logon type is always LOGON32_LOGON_SERVICE; the UTF-16 conversions above serve only as
  // checks.
  return winsim::LogonUser(user, domain, password, LOGON32_LOGON_SERVICE);
}

Result<void> CloseHandle(Handle h) { return winsim::CloseToken(h); }

Result<void> SaveSSHPassword(std::string_view path, std::string_view passphrase) {
  std::string target = SSHTarget(path);
  KX_TRY(UTF16FromString(target));
  KX_TRY(procCredWriteW.Find());
  winsim::Credential c;
  c.type = CRED_TYPE_GENERIC;
  c.target = target;
  c.blob = std::string(passphrase);
  c.persist = CRED_PERSIST_LOCAL_MACHINE;
  return winsim::Credentials().Write(c);
}

Result<void> DeleteRDPPassword(std::string_view target) {
  KX_TRY(procCredDeleteW.Find());
  // Uses the same target prefix as SaveRDPPassword, so it removes the entry that function wrote.
  auto r = winsim::Credentials().Delete("LegacyGeneric:target=TERMSRV/" + std::string(target), CRED_TYPE_GENERIC);
  // ERROR_NOT_FOUND means nothing was stored, which counts as success; any other failure is
  // returned.
  if (!r && winsim::CodeOf(r.error()) == ERROR_NOT_FOUND) return Ok();
  return r;
}

Result<std::string> GetSSHPassword(std::string_view path) {
  std::string target = SSHTarget(path);
  // Conversion, lookup and read run in one lambda so that each of their failures gets the same
  // wrapped message below.
  auto cred = [&]() -> Result<winsim::Credential> {
    KX_TRY(UTF16FromString(target));
    KX_TRY(procCredReadW.Find());
    return winsim::Credentials().Read(target, CRED_TYPE_GENERIC);
  }();
  if (!cred) {
    auto code = ErrnoOf(cred.error());
    // A system error is shown in hex, so code 1168 appears as "0x490". Any other error repeats its
    // message in the parentheses.
    std::string code_text = code ? fmt::format("0x{:x}", *code) : cred.error().Message();
    return Errorf("GetGenericCredential({}) failed: ({}) {}", target, code_text, cred.error().Message());
  }
  return cred->blob;
}

Result<void> SaveRDPPassword(std::string_view user, std::string_view password, std::string_view target) {
  // The converted password is kept because it becomes the stored blob.
  KX_ASSIGN_OR_RETURN(std::u16string wide, UTF16FromString(password));
  KX_TRY(UTF16FromString(user));
  KX_TRY(procCredWriteW.Find());
  // The terminating NUL is part of the blob. "123456789" becomes 10 code units and so 20 bytes,
  // the last two of them zero.
  wide.push_back(u'\0');
  std::string blob;
  for (char16_t u : wide) {
    // Low byte first, giving little-endian UTF-16.
    blob.push_back(static_cast<char>(u & 0xFF));
    blob.push_back(static_cast<char>(u >> 8));
  }
  winsim::Credential c;
  c.type = CRED_TYPE_GENERIC;
  c.target = "LegacyGeneric:target=TERMSRV/" + std::string(target);
  c.blob = blob;
  c.persist = CRED_PERSIST_ENTERPRISE;
  c.user = std::string(user);
  return winsim::Credentials().Write(c);
}

Result<WindowsIntegrityLevel> SidToWindowsIntegrityLevel(std::string_view sid) {
  constexpr std::string_view kPrefix = "S-1-16-";
  if (!sid.starts_with(kPrefix)) return Errorf("SID had wrong prefix for WindowsIntegrityLevel: {}", sid);
  std::string_view rest = sid.substr(kPrefix.size());
  std::string_view digits = rest.starts_with('+') ? rest.substr(1) : rest;  // a leading + is accepted
  int64_t n = 0;
  // std::from_chars accepts a leading '-' but not '+', which is why the '+' is stripped above.
  // "-5" parses as -5.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Stripping '+' from "+-5" leaves "-5", which from_chars would accept; this line rejects that
  // sign pair.
  if (digits.starts_with('-') && rest.starts_with('+')) ec = std::errc::invalid_argument;
  // Trailing text such as "12x" leaves ptr short of the end and is reported as invalid syntax. A
  // number beyond int64_t is reported as out of range.
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return Errorf("parsing {} as a number: {}", Quote(rest),
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  // The levels are listed in increasing order, so n maps to the first level at or above it. For
  // example, 4097 becomes medium (8192), 8193 becomes medium_plus and any negative n becomes
  // untrusted. A value above 28672 matches nothing.
  for (auto l : {WIL_UNTRUSTED, WIL_LOW, WIL_MEDIUM, WIL_MEDIUM_PLUS, WIL_HIGH, WIL_SYSTEM, WIL_PROTECTED, WIL_SECURE})
    if (n <= l.value()) return l;
  return Errorf("Unknown integrity level: ({}) from SID: {}", n, sid);
}

Result<WindowsIntegrityLevel> GetProcessIntegrityLevel() {
  KX_TRY(procOpenProcessToken.Find());
  KX_ASSIGN_OR_RETURN(winsim::TokenHandle handle, winsim::OpenProcessToken());
  // Owning the token here closes it on every return below, including a GetTokenInfo failure.
  UniqueToken token(handle);
  auto info = winsim::GetTokenInfo(token.get());
  if (!info) return info.error();
  // Passing the number through the SID parser rounds it up to a named level, so String() on the
  // result cannot abort.
  return SidToWindowsIntegrityLevel(fmt::format("S-1-16-{}", info->integrity));
}

}  // namespace kx::xsys::xwin
