// Proxy-variable fields for the start-up log entry.
#pragma once

#include <string>
#include <string_view>

#include "lib/log/logger.h"

namespace kx::loghooks {

// Adds env_http_proxy, env_https_proxy and env_no_proxy (upper-case variable
// first, then lower-case) when set and non-empty, with any password in a
// URL's user information masked. Returns `fields`.
log::Fields& WithProxyEnv(log::Fields& fields);

}  // namespace kx::loghooks
