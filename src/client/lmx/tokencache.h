// The service-token cache of mode "APIKey": the key pair is exchanged for a
// short-lived token of the configured team, renewed at a random moment of its
// last two minutes so that clients started together don't renew together.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "client/lmx/client.h"
#include "client/lmx/clients.h"

namespace kx::client::lmx {

class authTokenCache {
 public:
  authTokenCache(const Configuration& cfg, const ClientDeps& deps) : cfg_(cfg), deps_(deps) {}

  // The current token, renewed first when due. Holds the lock while a new
  // token is requested, so concurrent callers wait for one renewal.
  Result<std::string> GetToken(const Context& ctx);
  void SetToken(const AuthTokenResponse& token);

 private:
  Result<AuthTokenResponse> createServiceToken(const Context& ctx);

  const Configuration& cfg_;
  const ClientDeps& deps_;
  Mutex mu_;
  std::optional<AuthTokenResponse> token_ KX_GUARDED_BY(mu_);
  SystemTime expires_at_ KX_GUARDED_BY(mu_){};  // token_'s expiry
};

}  // namespace kx::client::lmx
