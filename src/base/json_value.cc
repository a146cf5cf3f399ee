#include "base/json_value.h"

#include <nlohmann/json.hpp>

namespace kx {

JsonValue::JsonValue() : v_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
JsonValue::JsonValue(const nlohmann::json& v) : v_(std::make_unique<nlohmann::json>(v)) {}
JsonValue::JsonValue(const JsonValue& o) : v_(std::make_unique<nlohmann::json>(*o.v_)) {}
JsonValue& JsonValue::operator=(const JsonValue& o) {
  if (this != &o) v_ = std::make_unique<nlohmann::json>(*o.v_);
  return *this;
}
JsonValue::~JsonValue() = default;
bool JsonValue::operator==(const JsonValue& o) const { return *v_ == *o.v_; }

}  // namespace kx
