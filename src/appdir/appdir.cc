/*
 * Resolves per-application directories from the host's environment and integrity level, through a
 * replaceable HostProbe held under a mutex. Each lookup copies the probe under the lock and calls
 * it after the lock is released, so SetHostProbe and ResetHostProbe can swap the answers at any
 * time. LocalAppData picks the base directory, and New joins the app name onto that base and onto
 * TMPDIR. WithContext and FromContext carry a record through a Context, with Current as the
 * fallback.
 */
#include "appdir/appdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/mutex.h"
#include "xsys/xwin/folders.h"
#include "xsys/xwin/security.h"
#include "xsys/xwin/syscall.h"

namespace kx::appdir {

Appdir Current;

namespace {

// Key type for the Context value; its Type names what the slot holds.
struct appdirKey {
  using Type = Appdir;
};

// The host's real answers, which ResetHostProbe restores.
HostProbe DefaultProbe() {
  HostProbe p;
  p.getenv = [](const std::string& name) { return xsys::xwin::Getenv(name); };
  p.is_low_integrity = []() -> Result<bool> {
    KX_ASSIGN_OR_RETURN(xsys::xwin::WindowsIntegrityLevel level, xsys::xwin::GetProcessIntegrityLevel());
    return level == xsys::xwin::WIL_LOW;
  };
  p.local_app_data_low = []() { return xsys::xwin::KnownFolderPath(xsys::xwin::KnownFolder::LocalAppDataLow); };
  return p;
}

// Guards only the probe itself; the probe's functions run outside the lock.
Mutex probe_mu;
HostProbe probe KX_GUARDED_BY(probe_mu) = DefaultProbe();

// Returns a copy so callers can invoke the functions without holding probe_mu.
HostProbe Probe() {
  MutexLock l(probe_mu);
  return probe;
}

// A probe without getenv falls back to the C runtime environment; an unset variable and an empty
// one both give "".
std::string Env(const char* name) {
  HostProbe p = Probe();
  if (p.getenv) return p.getenv(name);
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An empty base returns the name untouched, so New("kxtd") without LOCALAPPDATA or APPDATA gives
// Data "kxtd". Otherwise the joined path is lexically normalised, folding any "." and ".."
// segments.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return (std::filesystem::path(a) / b).lexically_normal().string();
}

}  // namespace

void SetHostProbe(HostProbe p) {
  MutexLock l(probe_mu);
  probe = std::move(p);
}

void ResetHostProbe() { SetHostProbe(DefaultProbe()); }

std::string LocalAppData() {
  HostProbe p = Probe();
  // A missing integrity check, or one that returns an error, counts as "not low" and falls through
  // to LOCALAPPDATA.
  if (p.is_low_integrity) {
    auto low = p.is_low_integrity();
    if (low && *low) {
      Result<std::string> dir = p.local_app_data_low
                                    ? p.local_app_data_low()
                                    : Result<std::string>(Error("no known-folder lookup"));
      if (dir) return *dir;
      std::fprintf(stderr, "Error retrieving localappdatalow: %s\n", dir.error().Message().c_str());
      // Derives the sibling folder instead: "/u/AppData/Local" becomes
      // "/u/AppData/Local/../LocalLow", which normalises to "/u/AppData/LocalLow".
      return (std::filesystem::path(Env("LOCALAPPDATA")) / ".." / "LocalLow")
          .lexically_normal()
          .string();
    }
  }
  // An empty LOCALAPPDATA counts as unset, so APPDATA is tried next.
  std::string v = Env("LOCALAPPDATA");
  if (!v.empty()) return v;
  return Env("APPDATA");
}

Appdir New(const std::string& app) {
  Appdir d;
  d.App = app;
  // Each look-up asks the host for the process's integrity level: once will do.
  const std::string local = LocalAppData();
  d.Data = Join(local, app);
  d.Config = Join(local, app);
  d.Logs = Join(Join(local, app), "Logs");
  // With TMPDIR unset, Join returns the bare app name.
  d.Runtime = Join(Env("TMPDIR"), app);
  return d;
}

std::string ConfigDir(const std::string& app) { return Join(Env("ProgramData"), app); }

Context WithContext(const Context& ctx, Appdir dirs) {
  return WithValue<appdirKey>(ctx, std::move(dirs));
}

Appdir FromContext(const Context& ctx) {
  // A record stored in the context wins over the process-wide one.
  if (const Appdir* d = ctx.Value<appdirKey>()) return *d;
  return Current;
}

}  // namespace kx::appdir
