// Loading a DLL by path (LoadLibraryEx with the DLL's own directory searched
// first) and binding one of its exports.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace kx::xsys::xwin {

inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

// What one call of an export gives back: its return value and the thread's
// last error right after the call.
struct ProcResult {
  uintptr_t code = 0;
  uint32_t last_error = 0;
};

// An export that fills one 32-bit value: `proc(&value)`. Safe to call from
// several threads at once.
using OutProc = std::function<ProcResult(uint32_t* out)>;

// Whether a loadable DLL is at `path`.
bool DllExists(std::string_view path);
// The export `name` of the DLL at `path`; ERROR_MOD_NOT_FOUND or
// ERROR_PROC_NOT_FOUND.
Result<OutProc> GetDllProc(std::string_view path, std::string_view name);

}  // namespace kx::xsys::xwin
