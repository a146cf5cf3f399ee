// Log suppression: wraps a field-typed logging core so that each distinct
// message text passes through its own token bucket. Dropped entries are
// counted, and the next entry of that text that passes carries the count.
// The first drop in the process logs one warning and sets Activated().
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "lib/log/typed.h"

namespace kx::logsupp {

// `limit` entries per second refill each bucket of capacity `burst`.
std::shared_ptr<log::typed::Core> New(std::shared_ptr<log::typed::Core> core, double limit, int burst);
// The same with a chosen clock.
std::shared_ptr<log::typed::Core> newN(std::shared_ptr<log::typed::Core> core, double limit, int burst,
                                       std::function<SystemTime()> now);

// True once any suppression core in the process dropped an entry.
bool Activated();

}  // namespace kx::logsupp
