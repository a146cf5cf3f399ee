// JSON forms of the search records. Internal to the package.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/sdk/connection_info.h"
#include "client/sdk/resolve.h"
#include "client/sdk/search.h"

namespace kx::client::sdk::wire {

// Reads `key` of an object into `out`; absent or null leaves `out` as it is.
template <typename T>
Result<void> Field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("json: cannot read {}: {}", key, e.what()));
  }
  return Ok();
}

Result<DateTime> DecodeDateTime(const nlohmann::json& j);
Result<void> DecodeRecord(const nlohmann::json& j, Project& out);
Result<void> DecodeRecord(const nlohmann::json& j, Server& out);
Result<UserAccessMethod> DecodeUserAccessMethod(const nlohmann::json& j);
// The answer of POST /resolve.
Result<void> DecodeResolveAnswer(const nlohmann::json& j, std::vector<ServerResolutionResult>& out);

}  // namespace kx::client::sdk::wire
