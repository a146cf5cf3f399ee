// A JSON value held by a record without the full JSON header in the record's
// header: the value lives behind a pointer, and copies are deep.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace kx {

class JsonValue {
 public:
  JsonValue();  // an empty object
  explicit JsonValue(const nlohmann::json& v);
  JsonValue(const JsonValue& o);
  JsonValue& operator=(const JsonValue& o);
  JsonValue& operator=(const nlohmann::json& v);
  ~JsonValue();

  const nlohmann::json& json() const { return *v_; }
  nlohmann::json& json() { return *v_; }

  bool operator==(const JsonValue& o) const;
  // Where the JSON library is included: `attrs.at("status") == "ACTIVE"`.
  friend bool operator==(const JsonValue& a, const nlohmann::json& b);

 private:
  std::unique_ptr<nlohmann::json> v_;  // never null
};

// Found by the JSON library's get<>() and assignment, e.g. for a map of values.
void to_json(nlohmann::json& j, const JsonValue& v);
void from_json(const nlohmann::json& j, JsonValue& v);

}  // namespace kx
