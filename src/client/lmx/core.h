// What every model header needs: holders, enums, date-times, free JSON values
// and the zero values that getters hand out for absent fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "client/lmx/datetime.h"
#include "client/lmx/enum.h"
#include "client/lmx/json_value.h"
#include "client/lmx/nullable.h"

namespace kx::client::lmx {

namespace codec {
struct Slot;  // codec.h: where a streamed JSON value goes
}  // namespace codec

// The zero value of T, shared, for getters of absent fields.
template <typename T>
const T& Zero() {
  static const T z{};
  return z;
}

// A secret value as a JWE in JSON serialization. Only ever encoded: it writes
// its payload as one JSON string.
struct EncryptedString {
  std::string Payload;

  Result<std::string> MarshalJSON() const;
  bool operator==(const EncryptedString&) const = default;
};

}  // namespace kx::client::lmx
