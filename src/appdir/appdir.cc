#include "appdir/appdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace kx::appdir {

Appdir Current;

namespace {

struct appdirKey {
  using Type = Appdir;
};

std::mutex probe_mu;
HostProbe probe;  // guarded by probe_mu

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return (std::filesystem::path(a) / b).lexically_normal().string();
}

}  // namespace

void SetHostProbe(HostProbe p) {
  std::lock_guard l(probe_mu);
  probe = std::move(p);
}

std::string LocalAppData() {
  HostProbe p;
  {
    std::lock_guard l(probe_mu);
    p = probe;
  }
  if (p.is_low_integrity) {
    auto low = p.is_low_integrity();
    if (low && *low) {
      Result<std::string> dir = p.local_app_data_low
                                    ? p.local_app_data_low()
                                    : Result<std::string>(Error("no known-folder lookup"));
      if (dir) return *dir;
      std::fprintf(stderr, "Error retrieving localappdatalow: %s\n", dir.error().Message().c_str());
      return (std::filesystem::path(Env("LOCALAPPDATA")) / ".." / "LocalLow")
          .lexically_normal()
          .string();
    }
  }
  std::string v = Env("LOCALAPPDATA");
  if (!v.empty()) return v;
  return Env("APPDATA");
}

Appdir New(const std::string& app) {
  Appdir d;
  d.App = app;
  d.Data = Join(LocalAppData(), app);
  d.Config = Join(LocalAppData(), app);
  d.Logs = Join(Join(LocalAppData(), app), "Logs");
  d.Runtime = Join(Env("TMPDIR"), app);
  return d;
}

std::string ConfigDir(const std::string& app) { return Join(Env("ProgramData"), app); }

Context WithContext(const Context& ctx, Appdir dirs) {
  return WithValue<appdirKey>(ctx, std::move(dirs));
}

Appdir FromContext(const Context& ctx) {
  if (const Appdir* d = ctx.Value<appdirKey>()) return *d;
  return Current;
}

}  // namespace kx::appdir
