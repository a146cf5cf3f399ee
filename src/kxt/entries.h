// Command entries grouped by area; Commands() merges them into the table.
#pragma once

#include <vector>

#include "kxt/cli.h"

namespace kx::kxt {

// config (+ edit), dash, device-info, autocomplete, support.
std::vector<Command> LocalEntries();
// The secrets group.
std::vector<Command> SecretsEntries();
// list-projects, list-servers(-rjson), resolve, db resolve, ssh-info.
std::vector<Command> ServerEntries();

}  // namespace kx::kxt
