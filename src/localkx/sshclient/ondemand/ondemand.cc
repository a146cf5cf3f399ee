#include "localkx/sshclient/ondemand/ondemand.h"

#include <mutex>

namespace kx::localkx::sshclient::ondemand {

const Error ErrNotAvailable = Error::Sentinel("on-demand user creation is not available in this program");

namespace {
std::mutex mu;
TriggerFunc& Installed() {
  static TriggerFunc fn;
  return fn;
}
}  // namespace

void SetTriggerUserCreation(TriggerFunc fn) {
  std::lock_guard l(mu);
  Installed() = std::move(fn);
}

Result<void> TriggerUserCreation(const Context& ctx, Dialer dialer, const Options& options) {
  TriggerFunc fn;
  {
    std::lock_guard l(mu);
    fn = Installed();
  }
  if (!fn) return ErrNotAvailable;
  return fn(ctx, std::move(dialer), options);
}

}  // namespace kx::localkx::sshclient::ondemand
