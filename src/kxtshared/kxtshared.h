// The BitLocker status through the maker's support library KxtShared.dll,
// located and loaded once per process; a failed load is kept and never
// retried. The library and its export are reached through a Loader, by
// default the host's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace kx::kxtshared {

// What one call of the export gives back: its result code and the thread's
// last system error right after the call.
struct CallResult {
  uintptr_t code = 0;
  uint32_t last_error = 0;
};

// GetWindowsBitLockerProtectionStatus(status): fills *status, returns a code.
// Must be safe to call from several threads at once.
using BitLockerExport = std::function<CallResult(uint32_t* status)>;

class Library {
 public:
  virtual ~Library() = default;
  // The export of that name.
  virtual Result<BitLockerExport> Proc(const std::string& name) = 0;
};

class Loader {
 public:
  virtual ~Loader() = default;
  virtual bool Exists(const std::string& path) = 0;
  virtual Result<std::shared_ptr<Library>> Load(const std::string& path) = 0;
};

// The host's loader (LoadLibraryEx and GetProcAddress).
std::shared_ptr<Loader> HostLoader();

// System error 997 (an overlapped operation is still in progress).
extern const Error& errERROR_IO_PENDING;

// True when the export reports a non-zero status; false on every error.
Result<bool> GetBitLockerProtectionStatus();

// Where the library is looked for: <localappdata>/Apps/Kestrix/KxtShared.dll,
// relative to the current directory without LOCALAPPDATA; a test build
// (program path containing "_test") looks beside the program instead.
std::string sharedDLLPath(const std::string& program, const std::optional<std::string>& localappdata);

// The error a result code stands for; none for 0.
std::optional<Error> resultCodeError(const CallResult& r);

// Forgets the process's load outcome and uses `loader` (null: the simulated
// host's) from the next query on. Tests only.
void ResetForTesting(std::shared_ptr<Loader> loader = nullptr);

}  // namespace kx::kxtshared
