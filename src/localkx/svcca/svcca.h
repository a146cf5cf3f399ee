// The platform's X.509 CA certificates for this server, cached in the local
// store so the broker can start with the last known copy when the platform
// can't be reached.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/sdk/client.h"
#include "lib/ossl/ossl.h"
#include "localstore/localstore.h"

namespace kx::localkx::svcca {

class ServiceCA {
 public:
  virtual ~ServiceCA() = default;
  virtual Result<std::vector<ossl::Cert>> Certificates() = 0;
  virtual Result<void> Refresh(const Context& ctx) = 0;
};

inline constexpr const char* kBucket = "broker_ca";
inline constexpr const char* kKey = "cert";

// `client` must outlive the loader.
std::shared_ptr<ServiceCA> NewCachingLoader(std::shared_ptr<localstore::LocalStore> store,
                                            client::sdk::ServerCertsClient* client, std::string bucket = kBucket);

}  // namespace kx::localkx::svcca
