// A free JSON value held by a model as it was decoded, without json.hpp in
// the header. Copies are deep.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace kx::client::lmx {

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
  std::unique_ptr<nlohmann::json> v_;
};

}  // namespace kx::client::lmx
