// The forwarding service on the forwarded socket of one SSH connection. On
// the first client it asks the platform for forward-trust tokens and keeps
// them for 2 minutes in a disk cache, sealed with the keyring's secret box;
// on a later hop it passes each request on to the previous hop's service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "client/sdk/client.h"
#include "client_trust_forwarding/client/client.h"
#include "keyring/keyring.h"
#include "lib/log/logger.h"
#include "localkx/state/state.h"
#include "localstore/dcache/dcache.h"

namespace kx::client_trust_forwarding::server {

namespace pb = ::client_trust_forwarding;

class Server {
 public:
  // `platform` asks the platform when there is no previous hop; `team`
  // names the user the tokens are for (may be null); `prev`/`prev_conn` are
  // the previous hop's client and connection, or none.
  Server(log::Entry logger, std::shared_ptr<::kx::client::sdk::ForwardTrustClient> platform,
         std::shared_ptr<Listener> listener, std::string target, std::shared_ptr<const localkx::state::TeamState> team,
         std::optional<client::Client> prev, client::Connection prev_conn);
  ~Server();

  // Serves until the context ends.
  Result<void> Run(const Context& ctx);
  // Closes the listener, then the previous hop's connection.
  void Close();

  Result<pb::TrustForwardResponse> RequestTrustForwardToken(const Context& ctx, const pb::TrustForwardRequest& req);
  Result<pb::TeamInfoResponse> RequestTeamInfo(const Context& ctx, const pb::TeamInfoRequest& req);
  Result<pb::PingResponse> Ping(const Context& ctx, const pb::PingRequest& req);

  // The cache entry name: team id, target and every via element joined by
  // ":", with ":" and "%" inside an element percent-escaped.
  static std::string tokenCacheKey(const std::string& team_id, const std::string& target,
                                   const pb::TrustForwardRequest& req);

 private:
  struct Service;
  std::optional<pb::TrustForwardResponse> readTokenCache(const Context& ctx, const std::string& key);
  void writeTokenCache(const Context& ctx, const std::string& key, const pb::TrustForwardResponse& resp);

  log::Entry l_;
  std::string target_;
  std::optional<client::Client> ctfClient_;
  std::shared_ptr<::kx::client::sdk::ForwardTrustClient> client_;
  std::shared_ptr<Listener> listener_;
  client::Connection cc_;
  std::shared_ptr<const localkx::state::TeamState> teamState_;
  std::shared_ptr<localstore::dcache::Cache> ctfCache_;
  std::shared_ptr<keyring::SecretBox> box_;
};

std::unique_ptr<Server> MakeServer(log::Entry logger, std::shared_ptr<::kx::client::sdk::ForwardTrustClient> platform,
                                   std::shared_ptr<Listener> listener, std::string target,
                                   std::shared_ptr<const localkx::state::TeamState> team,
                                   std::optional<client::Client> prev, client::Connection prev_conn);

}  // namespace kx::client_trust_forwarding::server
