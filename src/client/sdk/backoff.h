// The back-off a caller puts into a request's context (under
// xbackoff::BackOffCtx) to have rate-limited requests retried.
#pragma once

#include "base/context.h"
#include "xbackoff/xbackoff.h"

namespace kx::client::sdk {

using RetryBackOff = xbackoff::BackOff;

inline Context WithBackOff(const Context& ctx, std::shared_ptr<xbackoff::BackOff> backoff) {
  return WithValue<xbackoff::BackOffCtx>(ctx, std::move(backoff));
}

inline RetryBackOff* BackOffFromContext(const Context& ctx) {
  const auto* b = ctx.Value<xbackoff::BackOffCtx>();
  return b ? b->get() : nullptr;
}

}  // namespace kx::client::sdk
