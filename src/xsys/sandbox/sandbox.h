// Prepares a child-process command to run under a restricted account and
// integrity level.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace kx::xsys::sandbox {

// Integrity-label SID in text form, e.g. "S-1-16-4096".
using WindowsIntegrityLevel = std::string;

// Process-creation attributes of a command.
struct SysProcAttr {
  uint64_t Token = 0;  // the token the child is created with; 0: the caller's
};

// A child process to start. The token set on it belongs to the command: whoever
// starts the child releases it (xwin::CloseHandle) once the child has been
// created or the start has failed.
struct Command {
  ProcessOptions Options;
  std::optional<SysProcAttr> Attr;
};

using ExtraInitializationFunction = std::function<Result<void>(Command& cmd, uint64_t token)>;

struct SandboxArgs {
  std::string Username;
  std::string Domain;
  std::string Password;
  WindowsIntegrityLevel IntegrityLevel;
  ExtraInitializationFunction ExtraInitialization;
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  virtual Result<void> Setup(Command& cmd, const SandboxArgs& args) = 0;
};

class WindowsSandbox final : public Sandbox {
 public:
  Result<void> Setup(Command& cmd, const SandboxArgs& args) override;
};

// The options to start the command with: its token's account and level
// applied to the child.
Result<ProcessOptions> StartOptions(const Command& cmd);

}  // namespace kx::xsys::sandbox
