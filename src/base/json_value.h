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
  ~JsonValue();

  const nlohmann::json& json() const { return *v_; }
  nlohmann::json& json() { return *v_; }

  bool operator==(const JsonValue& o) const;

 private:
  std::unique_ptr<nlohmann::json> v_;  // never null
};

}  // namespace kx
