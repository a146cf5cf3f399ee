// Starts and watches a helper child of the agent (the broker child): its peer
// information goes into KXT_PEER_INFO, its JSON log lines on standard error
// are re-logged by the agent, and the end of its standard input tells it to
// stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/log/typed.h"
#include "xsys/sandbox/sandbox.h"
#include "xsys/xwin/folders.h"

namespace kx::localkx::peerchild {

using ChildOption = std::function<Result<void>(xsys::sandbox::Command&)>;
using WindowsSandboxOption = std::function<Result<void>(xsys::sandbox::Command&, uint64_t token)>;

// Re-logs one child's standard error, line by line.
class LogRelay {
 public:
  explicit LogRelay(log::typed::Logger l) : l_(std::move(l)) {}
  void Line(std::string_view line);

 private:
  log::typed::Logger l_;
  bool timeWarned_ = false;
};

class Proc {
 public:
  // Prepares; starts nothing. `peer_json` is the peer information's JSON.
  static std::unique_ptr<Proc> NewWithExe(std::string purpose, const Context& ctx, std::string_view peer_json,
                                          std::string exe, std::vector<std::string> args);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Runs the child to its end; once.
  Result<void> Run(const std::vector<ChildOption>& opts);

  const std::vector<std::string>& Env() const { return cmdEnv_; }

 private:
  Proc() = default;
  log::typed::Logger l_;
  std::string purpose_;
  Context ctx_;
  CancelFunc cancel_;
  std::string cmdPath_;
  std::vector<std::string> cmdArgs_;
  std::vector<std::string> cmdEnv_;
};

ChildOption WithSandbox(xsys::sandbox::SandboxArgs args);
WindowsSandboxOption WithFolderInitialized(xsys::xwin::KnownFolder folder);
// LocalService at low integrity, then `opts` on the child's token.
ChildOption WithWindowsLocalServiceSandboxOptions(std::vector<WindowsSandboxOption> opts);

}  // namespace kx::localkx::peerchild
