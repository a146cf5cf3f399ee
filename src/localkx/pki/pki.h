// The host's own TLS identity (RSA key + self-signed certificate), made once
// and kept as PEM in the local store so the platform can pin it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "localstore/localstore.h"
#include "modes/modes.h"

namespace kx::localkx::pki {

inline constexpr int serverKeySize = 2048;

struct CertKey {
  std::string Key;          // PEM "RSA PRIVATE KEY"
  std::string Certificate;  // PEM "CERTIFICATE"
};

class Loader {
 public:
  Loader(std::shared_ptr<localstore::LocalStore> store, std::string bucket, Clock* clock = &SystemClock())
      : store_(std::move(store)), bucket_(std::move(bucket)), clock_(clock) {}

  // Makes a new pair unless both values of the mode exist.
  Result<void> EnsureCredentials(modes::GatherMode mode);
  // Nothing (and no error) when the bucket or the key is missing.
  Result<std::optional<CertKey>> LoadCredentials(modes::GatherMode mode);

 private:
  std::shared_ptr<localstore::LocalStore> store_;
  std::string bucket_;
  Clock* clock_;
};

// Server mode: bucket "broker_host_credentials"; gateway: "gateway_host_credentials".
Loader New(std::shared_ptr<localstore::LocalStore> store, modes::GatherMode mode);

}  // namespace kx::localkx::pki
