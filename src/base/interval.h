// The program's own intervals (periods, first waits, restart and refresh
// delays; never one the platform sends, and no time limit) go through
// ScaledInterval(), so that end-to-end tests can shorten them all by one
// factor. main sets the factor from a debug setting before any task starts;
// it is 1 unless set, and only 0 < f <= 1 is taken. Safe for concurrent use.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace kx {

Result<void> SetIntervalScale(double f);
double IntervalScale();
Duration ScaledInterval(Duration d);
// Reads the factor from the environment variable `name` (unset or empty: 1).
Result<void> SetIntervalScaleFromEnv(const char* name);

}  // namespace kx
