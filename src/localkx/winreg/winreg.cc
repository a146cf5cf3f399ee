/*
 * Reads and writes per-user registry values through xwin: the RDP certificate thumbprint, trust of
 * a given thumbprint, and registration of the kestrix URL scheme. Registration first locates
 * Kestrix.exe under Apps/Kestrix in LOCALAPPDATA or APPDATA. Failing that, it looks two
 * directories above the running executable, so a missing client writes nothing. Stat turns a
 * missing file into ERROR_FILE_NOT_FOUND, and the lookups test for it to decide whether to log and
 * fail.
 */
#include "localkx/winreg/winreg.h"

#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "base/errorf.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "xsys/xwin/hostfacts.h"
#include "xsys/xwin/syscall.h"

namespace kx::localkx::winreg {

namespace fs = std::filesystem;
namespace xwin = xsys::xwin;

namespace {

Result<void> Set(const StringValueLocation& l, std::string_view value) {
  return xwin::SetStringValue(l.Root, l.Path, l.ValueName, value);
}

// A failed existence check as the system reports it.
Result<void> Stat(const std::string& path) {
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return Errorf("CreateFile {}: {}", path, ec.message());
  if (!exists) return xwin::Errno(xwin::ERROR_FILE_NOT_FOUND).Wrap("CreateFile " + path);
  return Ok();
}

}  // namespace

// Only a not-found override falls back to the default location; any other read error is returned
// as is.
Result<std::string> RDPServerCertFingerprint() {
  auto over = xwin::ReadBinaryValue(xwin::OverriddenRDPCertFinterprintLocation);
  if (!over && xwin::IsErrno(over.error(), xwin::ERROR_FILE_NOT_FOUND))
    return xwin::ReadBinaryValue(xwin::DefaultRDPCertFingerprintLocation);
  return over;
}

Result<void> TrustRDPServerCertFingerprint(const std::string& thumbprint) {
  // A SHA-1 thumbprint is 20 bytes; the device value is written only after the thumbprint write
  // succeeds.
  if (thumbprint.size() != 20) return Error("Invalid fingerprint, should be 20 bytes");
  const auto& t = xwin::TrustedRDPCertFingerprintLocation;
  KX_TRY(xwin::SetBinaryValue(t.Root, t.Path, t.ValueName, thumbprint));
  const auto& d = xwin::RDPLocalDevice;
  return xwin::SetDWordValue(d.Root, d.Path, d.ValueName, 76);
}

Result<void> RegisterURLHandler() {
  // Locating the executable comes first, so a missing client leaves the registry untouched.
  KX_ASSIGN_OR_RETURN(std::string exe, locateKestrix());
  std::string command = fmt::format("\"{}\" \"--url\" \"%1\"", exe);
  KX_TRY(Set(ProtocolHandlerLocation, "URL:kestrix Protocol Handler"));
  KX_TRY(Set(URLProtocolLocation, ""));
  KX_TRY(Set(URLHandlerCommandLocation, command));
  KX_TRY(Set(URLHandlerIconLocation, exe));
  KX_ASSIGN_OR_RETURN(auto v, xwin::GetVersion());
  // Tuples compare member by member: 6.1.7601 is below 6.2.9200 and gets only the four values
  // above, while 10.0.19045 also gets these four.
  if (std::tie(v.MajorVersion, v.MinorVersion, v.BuildNumber) >= std::make_tuple(6u, 2u, 9200u)) {
    KX_TRY(Set(ProtocolHandler2Location, "URL:kestrix Protocol Handler"));
    KX_TRY(Set(URLHandlerCommand2Location, command));
    KX_TRY(Set(URLAssociationsLocation, "KestrixProtocolHandler"));
    KX_TRY(Set(URLHandlerRegisteredApplicationsLocation, "SOFTWARE\\KestrixProtocolHandler\\Capabilities"));
  }
  return Ok();
}

Result<std::string> exePath() {
  std::string base = xwin::Getenv("LOCALAPPDATA");
  if (base.empty()) base = xwin::Getenv("APPDATA");
  std::string candidate = base + "/Apps/Kestrix/Kestrix.exe";
  Result<void> st = Stat(candidate);
  if (!st && xwin::IsErrno(st.error(), xwin::ERROR_FILE_NOT_FOUND)) {
    log::WithField("path", candidate).Warn("Could not find Kestrix.exe at expected path");
    return st.error();
  }
  return candidate;
}

Result<std::string> locateKestrix() {
  auto first = exePath();
  if (first && !first->empty()) return *first;
  KX_ASSIGN_OR_RETURN(std::string me, getMyName());
  // This goes two levels up from the running executable, so /x/y/bin/app gives /x/y/Kestrix.exe.
  std::string candidate = (fs::path(me).parent_path().parent_path() / "Kestrix.exe").lexically_normal().string();
  Result<void> st = Stat(candidate);
  if (st) return candidate;
  log::WithField("path", candidate).Warn("Could not find Kestrix.exe at expected path");
  return st.error();
}

Result<std::string> getMyName() {
  char buf[4096];
  // readlink writes no terminator, so its returned length sizes the string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return xwin::Errno(xwin::ERROR_FILE_NOT_FOUND);
  std::string path(buf, static_cast<size_t>(n));
  Result<void> st = Stat(path);
  if (!st && xwin::IsErrno(st.error(), xwin::ERROR_FILE_NOT_FOUND)) {
    log::WithField("path", path).Warn("Executable not found at path returned by Windows");
    return st.error().Wrap(fmt::format("not found at {}", Quote(path)));
  }
  return path;
}

}  // namespace kx::localkx::winreg
