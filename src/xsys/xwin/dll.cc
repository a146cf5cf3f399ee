#include "xsys/xwin/dll.h"

#include "lib/winsim/codes.h"
#include "lib/winsim/facts.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

namespace {

// The one DLL the host can load by path: the maker's support library.
constexpr std::string_view kBitLockerExport = "GetWindowsBitLockerProtectionStatus";

}  // namespace

bool DllExists(std::string_view) {
  auto f = winsim::Facts().Get();
  return f && f->support_library_present;
}

Result<OutProc> GetDllProc(std::string_view path, std::string_view name) {
  if (!DllExists(path)) return Errno(ERROR_MOD_NOT_FOUND);
  if (name != kBitLockerExport) return Errno(ERROR_PROC_NOT_FOUND);
  // An injected fault on the export is its result code and its last error.
  return OutProc([](uint32_t* status) -> ProcResult {
    auto r = winsim::Facts().BitLockerProtectionStatus();
    if (!r) {
      uint32_t code = winsim::CodeOf(r.error());
      return {code, code};
    }
    *status = *r;
    return {0, 0};
  });
}

}  // namespace kx::xsys::xwin
