// Per-application directories: data, configuration, logs and runtime.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kx::appdir {

struct Appdir {
  std::string App;
  std::string Data;
  std::string Config;
  std::string Logs;
  std::string Runtime;
};

// The process-wide record: set once by the program's entry before other
// threads start, only read afterwards.
extern Appdir Current;

// Data and Config: <LocalAppData>/app; Logs: <LocalAppData>/app/Logs;
// Runtime: $TMPDIR/app (the bare app name when TMPDIR is unset).
Appdir New(const std::string& app);

// The per-user base directory: LocalAppDataLow in a Low-integrity process,
// else LOCALAPPDATA, else APPDATA, else "".
std::string LocalAppData();

// $ProgramData/app.
std::string ConfigDir(const std::string& app);

Context WithContext(const Context& ctx, Appdir dirs);
// The record carried in `ctx`, or Current.
Appdir FromContext(const Context& ctx);

// How the host answers what New, LocalAppData and ConfigDir need; the
// Windows host's answers unless a test sets others.
struct HostProbe {
  // The process environment as Windows presents it.
  std::function<std::string(const std::string& name)> getenv;
  // True for a Low-integrity process; an error means "cannot tell".
  std::function<Result<bool>()> is_low_integrity;
  // The LocalAppDataLow known folder, created when missing.
  std::function<Result<std::string>()> local_app_data_low;
};
void SetHostProbe(HostProbe probe);
// Back to the host's answers.
void ResetHostProbe();

}  // namespace kx::appdir
