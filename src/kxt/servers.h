// Pieces of the listing and resolution commands that hold their rules.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "client/sdk/search.h"

namespace kx::client::lmx {
class Server;
}

namespace kx::kxt {

// Host aliases of generated hop entries begin with it; never resolved.
extern const char* const kSynthesizedHopPrefix;

// By team name, then project name (byte-wise).
void projectSorter(std::vector<client::sdk::Project>& projects);
// By project name, then host name (byte-wise).
void defaultSorter(std::vector<client::sdk::Server>& servers);

// The rJSON document ({"Objects": [...]}, two-space indent, no final line
// feed): one entry per "ssh" or "rdp" service of each server, in order.
std::string renderConnections(const std::vector<client::sdk::Server>& servers, const std::string& teamURL);

// One resolved server on standard output, then an empty line on stderr.
void printServer(const client::sdk::Server& s, SystemTime now);
void printDBInstance(const client::lmx::Server& s, SystemTime now);
// The candidates of an ambiguous name, each with printServer between a heading
// and a hint on standard error; concurrent listings never interleave.
void MultipleServersFound(const std::vector<client::sdk::Server>& servers, SystemTime now);

}  // namespace kx::kxt
