// Starting the Windows SSH clients PuTTY and WinSCP with this program's proxy
// command and the pinned host key of its local bridge.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx::localkx::extcmd {

// The first of $ProgramFiles, $ProgramFiles(x86) and $LOCALAPPDATA/Apps
// joined with `parts` that exists; an unset variable leaves the candidate
// relative to the working directory.
Result<std::string> findpath(const std::vector<std::string>& parts);
// The bridge's host key for `target` as one authorized-key line.
Result<std::string> proxyKnownHost(const Context& ctx, const std::string& target);

// One argument as CommandLineToArgvW reads it back.
std::string escapeArg(std::string_view arg);
// `exe` (backslashes as slashes), then "proxycommand", `extra`, "--via <host>"
// per bastion and the target, each escaped.
std::string proxyCommandLine(const std::string& exe, const std::string& target,
                             const std::vector<std::string>& bastions, const std::vector<std::string>& extra);
std::vector<std::string> puttyArgs(const std::string& hostKey, const std::string& proxyLine, const std::string& target);
std::vector<std::string> winscpArgs(const std::string& hostKey, const std::string& proxyLine, const std::string& target);

Result<void> PuTTYCommandWrapper(const Context& ctx, const std::string& target, const std::vector<std::string>& bastions,
                                 const std::vector<std::string>& extra);
Result<void> WinSCPCommandWrapper(const Context& ctx, const std::string& target,
                                  const std::vector<std::string>& bastions, const std::vector<std::string>& extra);

}  // namespace kx::localkx::extcmd
