#pragma once

namespace kx::modes {

// Who gathers the device record.
enum class GatherMode : int { kUnset = 0, kClient = 1, kServer = 2, kGateway = 3 };

}  // namespace kx::modes
