/*
 * Keeps the installed user-creation call in a function-local static guarded by mu.
 * TriggerUserCreation copies the call under the lock and runs it outside the lock, so a slow call
 * never blocks SetTriggerUserCreation.
 */
#include "localkx/sshclient/ondemand/ondemand.h"


#include "base/mutex.h"

namespace kx::localkx::sshclient::ondemand {

const Error ErrNotAvailable = Error::Sentinel("on-demand user creation is not available in this program");

namespace {
Mutex mu;
TriggerFunc& Installed() {
  static TriggerFunc fn;
  return fn;
}
}  // namespace

void SetTriggerUserCreation(TriggerFunc fn) {
  MutexLock l(mu);
  Installed() = std::move(fn);
}

Result<void> TriggerUserCreation(const Context& ctx, Dialer dialer, const Options& options) {
  TriggerFunc fn;
  {
    MutexLock l(mu);
    fn = Installed();
  }
  if (!fn) return ErrNotAvailable;
  return fn(ctx, std::move(dialer), options);
}

}  // namespace kx::localkx::sshclient::ondemand
