// The connection commands' entries and the pieces that hold their rules.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kxt/cli.h"
#include "kxt/flag/flag.h"

namespace kx::kxt {

// ssh, proxycommand, ssh-config, putty, winscp (and rdp once it exists).
std::vector<Command> ConnectionEntries();

// Words that hand the caller's settings to a child proxycommand or resolve:
// --config-file, --instance, --team, --account (when set), --print-traffic,
// --log-traffic.
std::vector<std::string> flagsToFlags(const flag::CliContext& c);
// The same four settings, then --via per bastion.
std::vector<std::string> generateFlags(const flag::CliContext& c);

// Bounds proxy commands started through proxy commands: inherited depths up
// to 16 proceed (storing depth + 1; from 16 on the limit variable is set),
// 17 and more fail.
Result<void> proxyCommandLimit();

// The ssh_config block of ssh-config and proxycommand --config, with its
// header line.
Result<std::string> proxyCommandConfigBlock(const std::string& exe, const std::vector<std::string>& matchFlags,
                                            const std::vector<std::string>& proxyFlags, const std::string& header);

}  // namespace kx::kxt
