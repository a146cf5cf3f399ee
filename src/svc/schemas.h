// The schemas of the remote-access protocols. Every program that links kx_svc
// has all of them in its generated descriptor pool from start-up, whether or
// not it names any of their types (the generated code is linked whole).
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace kx::svc {

// The file name each schema is registered under ("tunnel.proto", ...).
std::span<const std::string_view> SchemaFiles();

// Builds every schema's descriptor once, so that a broken or missing schema
// shows at start-up; fails naming the first one that is not there.
Result<void> RegisterSchemas();

}  // namespace kx::svc
