// String enums of the models: a text with a fixed list of allowed values. Any
// text can be held and is written unchanged; only decoding checks the list.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kx::client::lmx {

// Traits: `static constexpr std::string_view kName` and a `kAllowed` array.
template <typename Traits>
class StringEnum {
 public:
  StringEnum() = default;
  StringEnum(std::string v) : value_(std::move(v)) {}  // NOLINT: a text type
  StringEnum(const char* v) : value_(v) {}             // NOLINT

  const std::string& str() const { return value_; }

  // True when the text equals one of the allowed values, byte for byte.
  bool IsValid() const {
    return std::find(Traits::kAllowed.begin(), Traits::kAllowed.end(), value_) != Traits::kAllowed.end();
  }
  // An owned copy, for optional fields.
  std::optional<StringEnum> Ptr() const { return *this; }

  // A JSON string in the list (null reads as the empty text); otherwise fails
  // with "<text> is not a valid <Name>" and keeps the value it had.
  Result<void> UnmarshalJSON(std::string_view data);
  Result<void> DecodeJSON(const nlohmann::ordered_json& v);

  friend bool operator==(const StringEnum& a, const StringEnum& b) { return a.value_ == b.value_; }
  friend bool operator==(const StringEnum& a, std::string_view b) { return a.value_ == b; }
  friend bool operator==(const StringEnum& a, const std::string& b) { return a.value_ == b; }
  friend bool operator==(const StringEnum& a, const char* b) { return a.value_ == b; }

 private:
  std::string value_;
};

}  // namespace kx::client::lmx
