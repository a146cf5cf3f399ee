/*
 * Answers BitLocker protection queries by calling one export of a support library found beside a
 * test program or under LOCALAPPDATA. The first query, under once_mu, resolves the path, loads the
 * library through the current Loader and looks up the export. It records either the callable or
 * the first error in a sharedDLL that every later query reuses, and only ResetForTesting clears
 * it. Each query then calls the export outside the lock and turns its result code and last system
 * error into a status or an Error.
 */
#include "kxtshared/kxtshared.h"

#include <errno.h>  // program_invocation_name

#include <filesystem>

#include "base/mutex.h"
#include "xsys/xwin/dll.h"
#include "xsys/xwin/syscall.h"

namespace kx::kxtshared {

// A reference rather than a copy, so callers can match a pending error against the very object
// resultCodeError returns.
const Error& errERROR_IO_PENDING = xsys::xwin::kErrIOPending;

namespace {

constexpr const char* kExportName = "GetWindowsBitLockerProtectionStatus";
constexpr const char* kDLLName = "KxtShared.dll";

class hostLibrary final : public Library {
 public:
  explicit hostLibrary(std::string path) : path_(std::move(path)) {}
  // The host loader does no I/O in Load; the DLL is only reached when an export is asked for here,
  // and the returned function adapts the raw proc result into a CallResult.
  Result<BitLockerExport> Proc(const std::string& name) override {
    KX_ASSIGN_OR_RETURN(xsys::xwin::OutProc proc, xsys::xwin::GetDllProc(path_, name));
    return BitLockerExport([proc = std::move(proc)](uint32_t* status) {
      xsys::xwin::ProcResult r = proc(status);
      return CallResult{r.code, r.last_error};
    });
  }

 private:
  std::string path_;
};

class hostLoader final : public Loader {
 public:
  bool Exists(const std::string& path) override { return xsys::xwin::DllExists(path); }
  Result<std::shared_ptr<Library>> Load(const std::string& path) override {
    return std::shared_ptr<Library>(std::make_shared<hostLibrary>(path));
  }
};

struct sharedDLL {
  std::string path;
  std::optional<Error> err;
  std::shared_ptr<Library> dll;
  BitLockerExport procGetWindowsBitLockerProtectionStatus;
};

Mutex once_mu;
std::shared_ptr<const sharedDLL> sd KX_GUARDED_BY(once_mu);  // set once per process
std::shared_ptr<Loader> loader KX_GUARDED_BY(once_mu);

// The program path as the command line gives it.
std::string programPath() { return program_invocation_name ? program_invocation_name : ""; }

Result<std::string> findSharedDLLPath(Loader& l) {
  const char* lad = std::getenv("LOCALAPPDATA");
  std::string path = sharedDLLPath(programPath(), lad ? std::optional<std::string>(lad) : std::nullopt);
  if (!l.Exists(path)) return Error("Unable to find shared dll");
  return path;
}

// The lock is held through the whole load, so concurrent first callers wait and loading runs once
// until a reset. The outcome is handed out as a shared_ptr to const, so a caller keeps using it
// after the lock is released even if a reset replaces sd.
std::shared_ptr<const sharedDLL> getSharedDLL() {
  MutexLock lock(once_mu);
  if (sd) return sd;
  // A reset with a null loader falls back to the host loader here.
  if (!loader) loader = HostLoader();
  auto out = std::make_shared<sharedDLL>();
  Loader& ld = *loader;
  // Each step stops at the first failure and records its error in out; a failed outcome is stored
  // exactly like a successful one and is never retried.
  [&] {
    auto path = findSharedDLLPath(ld);
    if (!path) return void(out->err = path.error());
    out->path = *path;
    auto dll = ld.Load(out->path);
    if (!dll) return void(out->err = dll.error());
    out->dll = *dll;
    auto proc = out->dll->Proc(kExportName);
    if (!proc) return void(out->err = proc.error());
    out->procGetWindowsBitLockerProtectionStatus = std::move(*proc);
  }();
  sd = std::move(out);
  return sd;
}

Result<uint32_t> getWindowsBitLockerProtectionStatus() {
  auto d = getSharedDLL();
  if (d->err) return *d->err;
  uint32_t status = 0;
  // Called without once_mu, so concurrent queries may run the export at the same time.
  CallResult r = d->procGetWindowsBitLockerProtectionStatus(&status);
  if (auto e = resultCodeError(r)) return *e;
  return status;
}

}  // namespace

std::shared_ptr<Loader> HostLoader() { return std::make_shared<hostLoader>(); }

std::string sharedDLLPath(const std::string& program, const std::optional<std::string>& localappdata) {
  namespace fs = std::filesystem;
  // Any program path containing "_test" counts as a test build: "/build/devtasks_test" gives
  // "/build/KxtShared.dll", and LOCALAPPDATA is ignored.
  if (program.find("_test") != std::string::npos) {
    return (fs::path(program).parent_path() / kDLLName).string();
  }
  // Without LOCALAPPDATA the base is empty, so "kxt.exe" gives the relative path
  // "Apps/Kestrix/KxtShared.dll".
  fs::path base = localappdata ? fs::path(*localappdata) : fs::path();
  return (base / "Apps" / "Kestrix" / kDLLName).string();
}

std::optional<Error> resultCodeError(const CallResult& r) {
  // Code 0 means success whatever the last error is; codes 1 to 6 have fixed messages.
  switch (r.code) {
    case 0: return std::nullopt;
    case 1: return Error("Null pointer passed as input");
    case 2: return Error("Initializing COM failed");
    case 3: return Error("Unexpected value for value type");
    case 4: return Error("Error getting the value from the propertystore");
    case 5: return Error("Error getting the propertystore for the item");
    case 6: return Error("Invalid property specified");
    default: break;
  }
  // Any other code is explained by the last error: the shared pending error for ERROR_IO_PENDING,
  // "invalid argument" when none was set (code 7 with last error 0), else the system error, as for
  // code 99 with last error 5.
  switch (r.last_error) {
    case xsys::xwin::ERROR_IO_PENDING: return errERROR_IO_PENDING;
    case 0: return Error("invalid argument");
    default: return xsys::xwin::Errno(r.last_error);
  }
}

Result<bool> GetBitLockerProtectionStatus() {
  KX_ASSIGN_OR_RETURN(uint32_t status, getWindowsBitLockerProtectionStatus());
  return status != 0;
}

void ResetForTesting(std::shared_ptr<Loader> l) {
  MutexLock lock(once_mu);
  sd.reset();
  loader = std::move(l);
}

}  // namespace kx::kxtshared
