// One resolved target of a connection: the server and the access methods the
// user has on it. In a list, the last is the target and the others bastions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/sdk/connection_info.h"
#include "client/sdk/search.h"

namespace kx::localkx::resolver {

struct ResolvedServer {
  // The platform's record; meaningful only when HasServer (a name the
  // platform does not know is reached by its host name or address).
  client::sdk::Server Server;
  bool HasServer = false;
  std::string ParsedUsername;  // the input's part before its last "@"
  client::sdk::TargetIdentifier HopTarget;
  std::vector<client::sdk::UserAccessMethod> UserAccessMethods;  // the destination's only
  // The platform's permission to cache the answer; zero for cached answers.
  bool Cacheable = false;
  int64_t MaxCacheTimeSeconds = 0;
};

}  // namespace kx::localkx::resolver
