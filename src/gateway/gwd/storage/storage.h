// Session-log files of gateways: a five-byte header ("ZNA", format version,
// 0), then length-prefixed Block records.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace kx::gateway::gwd::storage {

inline constexpr size_t kHeaderSize = 5;
inline constexpr std::array<int, 2> ValidFileFormatVersions = {1, 2};

// The format version the header names.
Result<int> HeaderValid(std::string_view header);

}  // namespace kx::gateway::gwd::storage
