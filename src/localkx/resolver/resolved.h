// One resolved target of a connection: the server and the access methods the
// user has on it. In a list, the last is the target and the others bastions.
#pragma once

#include <vector>

#include "client/sdk/connection_info.h"
#include "client/sdk/search.h"

namespace kx::localkx::resolver {

struct ResolvedServer {
  client::sdk::Server Server;
  std::vector<client::sdk::UserAccessMethod> UserAccessMethods;
};

}  // namespace kx::localkx::resolver
