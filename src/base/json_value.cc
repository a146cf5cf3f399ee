/*
 * Gives JsonValue value semantics over a heap-held nlohmann::json: every constructor allocates its
 * own tree, copies duplicate the pointee, and the to_json/from_json hooks let the JSON library
 * convert it in and out.
 */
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
JsonValue& JsonValue::operator=(const nlohmann::json& v) {
  *v_ = v;
  return *this;
}
JsonValue::~JsonValue() = default;
bool JsonValue::operator==(const JsonValue& o) const { return *v_ == *o.v_; }
bool operator==(const JsonValue& a, const nlohmann::json& b) { return *a.v_ == b; }

void to_json(nlohmann::json& j, const JsonValue& v) { j = v.json(); }
void from_json(const nlohmann::json& j, JsonValue& v) { v = j; }

}  // namespace kx
