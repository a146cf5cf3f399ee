// The back-off a caller puts into a request's context to have rate-limited
// requests retried, and the profiles enrollment polling uses.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace kx::client::sdk {

class RetryBackOff {
 public:
  virtual ~RetryBackOff() = default;
  // The next delay, advancing the back-off; a negative value means stop.
  virtual Duration NextBackOff() = 0;
  virtual void Reset() = 0;
};

struct BackOffCtx {
  using Type = std::shared_ptr<RetryBackOff>;
};

Context WithBackOff(const Context& ctx, std::shared_ptr<RetryBackOff> backoff);
RetryBackOff* BackOffFromContext(const Context& ctx);

// Exponential back-off: randomization 0.5, multiplier 1.5, never stopping.
std::shared_ptr<RetryBackOff> NewExponentialBackOff(Duration initial, Duration max);
std::shared_ptr<RetryBackOff> ServerAPIBackOff();  // 5 s to 600 s
std::shared_ptr<RetryBackOff> HumanAPIBackOff();   // 0.5 s to 10 s

}  // namespace kx::client::sdk
