// A free JSON value held by a model as it was decoded, without json.hpp in
// the header. Copies are deep.
#pragma once

#include "base/json_value.h"

namespace kx::client::lmx {

using JsonValue = kx::JsonValue;

}  // namespace kx::client::lmx
