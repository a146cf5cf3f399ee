// The program's version text.
#pragma once

#include <string>

namespace kx::version {

// "1.76.0", trimmed; read-only.
const std::string& Version();

}  // namespace kx::version
