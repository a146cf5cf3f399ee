// Nullable holders: a value or none, plus a flag that tells "never given"
// apart from "given as null". Models use them for fields whose JSON key may be
// absent, null or set.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "client/lmx/datetime.h"

namespace kx::client::lmx {

template <typename T>
class Nullable {
 public:
  using value_type = T;

  Nullable() = default;

  // The held value, or null when none is held (whatever the flag says).
  const T* Get() const { return value_ ? &*value_ : nullptr; }
  T* Get() { return value_ ? &*value_ : nullptr; }
  // Holds `v` (none for std::nullopt) and marks the holder set.
  void Set(std::optional<T> v) {
    value_ = std::move(v);
    is_set_ = true;
  }
  void Set(const T* v) { Set(v ? std::optional<T>(*v) : std::nullopt); }
  bool IsSet() const { return is_set_; }
  void Unset() {
    value_.reset();
    is_set_ = false;
  }

  // The held value's JSON, or null; the flag plays no part.
  Result<std::string> MarshalJSON() const;
  // Marks the holder set, then decodes: null holds none, anything else a new
  // value. On failure the holder stays marked set.
  Result<void> UnmarshalJSON(std::string_view data);
  Result<void> DecodeJSON(const nlohmann::ordered_json& v);

  bool operator==(const Nullable&) const = default;

 private:
  std::optional<T> value_;
  bool is_set_ = false;
};

using NullableBool = Nullable<bool>;
using NullableInt32 = Nullable<int32_t>;
using NullableInt64 = Nullable<int64_t>;
using NullableString = Nullable<std::string>;
using NullableTime = Nullable<Time>;

// The presence test of optional values: true for nothing at all (nullptr), an
// empty pointer, optional or function, and a fixed array whose elements are
// all zero; false for every other value, zero or empty as it may be. A present
// list, even an empty one, is not nil.
inline bool IsNil(std::nullptr_t) { return true; }
template <typename T>
bool IsNil(T* p) { return p == nullptr; }
template <typename T>
bool IsNil(const std::optional<T>& v) { return !v.has_value(); }
template <typename T, typename D>
bool IsNil(const std::unique_ptr<T, D>& p) { return p == nullptr; }
template <typename T>
bool IsNil(const std::shared_ptr<T>& p) { return p == nullptr; }
template <typename T>
  requires requires(const T& f) { f.target_type(); }
bool IsNil(const T& f) { return !f; }  // std::function
template <typename T, size_t N>
bool IsNil(const std::array<T, N>& a) {
  for (const auto& e : a) {
    if (!(e == T{})) return false;
  }
  return true;
}
template <typename T, size_t N>
bool IsNil(const T (&a)[N]) {
  for (const auto& e : a) {
    if (!(e == T{})) return false;
  }
  return true;
}
template <typename T>
bool IsNil(const T&) { return false; }

}  // namespace kx::client::lmx
