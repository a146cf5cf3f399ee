// Per platform client: the server record name resolution gave for a target
// name, and the user access methods of a server, kept for a few minutes in a
// disk cache so a connection can skip a resolution call. A miss (ErrNotFound,
// or any error) means: ask the platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/connection_info.h"
#include "client/sdk/search.h"

namespace kx::localstore {

class ResolverCache {
 public:
  virtual ~ResolverCache() = default;
  virtual Result<client::sdk::Server> GetServer(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<client::sdk::UserAccessMethod>> GetUserAccessMethods(
      const Context& ctx, const client::sdk::ServerID& server_id) = 0;
  virtual Result<void> SetServer(const Context& ctx, const std::string& name, const client::sdk::Server& server) = 0;
  virtual Result<void> SetUserAccessMethods(const Context& ctx, const client::sdk::ServerID& server_id,
                                            const std::vector<client::sdk::UserAccessMethod>& methods) = 0;
};

// {data}/resolver_cache/<hash of id>, or (KXT_SKIP_RESOLVE_CACHE set, even
// empty) a cache that finds and keeps nothing.
Result<std::shared_ptr<ResolverCache>> NewResolverStore(const Context& ctx, const std::string& id,
                                                        Duration expire_after);

}  // namespace kx::localstore
