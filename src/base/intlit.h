// Integer literals with a base prefix, as settings and configuration files
// write them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kx {

extern const Error kErrIntSyntax;  // "invalid syntax"
extern const Error kErrIntRange;   // "value out of range"

// An optional sign, then decimal digits, or after 0x, 0o, 0b (either case) or
// a leading 0, digits of that base. With `skip_underscores`, every '_' among
// the digits is ignored. Fails with kErrIntSyntax, or kErrIntRange outside int64.
Result<int64_t> ParseIntLiteral(std::string_view s, bool skip_underscores = false);

}  // namespace kx
